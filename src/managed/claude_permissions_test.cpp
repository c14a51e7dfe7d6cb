/*
 * Drives the review-rule installer and its inspection and proposal calls against a real settings
 * file in a temporary directory, comparing returned reports, bytes on disk, modes and directory
 * listings. Two scope tests need no files; the others share a fixture that places the managed
 * store and the Claude directory side by side under one temporary root and freezes the store's
 * clock. Data runs from a consent to its scope and policy text, from there into the settings file,
 * and on to a receipt naming what was added. The later tests make the deny rules, the lock, the
 * receipt or the writers fail, and check what is left on disk.
 */
#include "managed/claude_permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "agentfiles/guarded_file.h"
#include "publock/publock.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace claude_permissions_test {

using testing::TempDir;

// The agent stays unset, which is the shape of a repository consent. For a consent covering every
// repository, callers pass an empty repository and then set agent and all_repositories themselves.
ConsentEvidence Evidence(std::string repository = "/work/a/.git") {
  ConsentEvidence e;
  e.account = "acct_1";
  e.repository = std::move(repository);
  e.service = "https://api.example.test";
  e.profile = "default";
  return e;
}

std::vector<std::string> Strings(const base::JSON& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Order matters to callers: they compare whole vectors, so rules installed or reported in another
// sequence than the constant's would fail.
std::vector<std::string> SixRules() { return {kClaudeReviewRules.begin(), kClaudeReviewRules.end()}; }

// Every file beside the settings (backups show up here).
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in an unspecified order, so comparing lists needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

class ClaudePermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.root = tmp / "managed";
    // A fixed time makes the backup's file name predictable, down to the nanoseconds.
    store.now = [] { return base::Time::Unix(1795000215, 123456789); };
    ASSERT_TRUE(store.Init());
    // The directory is only named here, not created, so a test that writes nothing begins without
    // a settings file.
    dir = tmp / "claude";
    settings = dir + "/settings.json";
    // Both variables are set so that the config directory is seen to win over the home directory.
    env = base::Environment().With("CLAUDE_CONFIG_DIR", dir).With("HOME", tmp.path());
  }

  void WriteSettings(std::string_view text) {
    // Several tests remove the directory between cases, so it is made again on demand.
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(base::WriteFileAtomic(settings, text));
  }

  std::string SettingsBytes() {
    // A failed read yields a marker that no test expects as content, so a comparison reports a
    // mismatch instead of dereferencing an error.
    auto s = base::ReadFile(settings);
    return s ? *s : std::string("<missing>");
  }

  // The api, profile and handle reappear as arguments in the proposed commands, while the agent is
  // part of the key a decision is stored under.
  Task ClaudeTask() {
    Task t;
    t.handle = std::string(48, 'a');
    t.api = "https://api.example.test";
    t.profile = "default";
    t.agent = "claude";
    return t;
  }

  base::Status Install(const ConsentEvidence* evidence) { return InstallClaudePermissions(store, env, evidence); }

  TempDir tmp;
  Store store;
  std::string dir;
  std::string settings;
  base::Environment env;
};

TEST(ClaudeSetupScope, ScopeTextAndPolicyShape) {
  ConsentEvidence e = Evidence();
  e.account = "a<b>&c";
  e.agent = "claude";
  e.all_repositories = true;
  e.repository.clear();
  // Set only to show that it stays out: the exact comparison below has no key for it.
  e.credential_directory = "/never/in/scope";
  EXPECT_EQ(ManagedSetupScope(e),
            R"({"Account":"a\u003cb\u003e\u0026c","Repository":"","Service":"https://api.example.test",)"
            R"("Profile":"default","Agent":"claude","AllRepositories":true})");

  std::string policy = ClaudeClassifierPolicy(e);
  std::size_t first = policy.find('\n');
  std::size_t second = policy.find('\n', first + 1);
  // This one check covers both searches. Had the first found nothing, first + 1 would wrap from
  // npos to 0 and the second search would find nothing either.
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(policy.substr(0, first), "Velmor review authorization");
  EXPECT_EQ(policy.substr(first + 1, second - first - 1), ManagedSetupScope(e));
  std::string rules = policy.substr(second + 1);
  // Pins the length of the fixed paragraph, so a wording change that alters its size must be made
  // here as well; one of equal length would pass.
  EXPECT_EQ(rules.size(), 1000u);
  EXPECT_EQ(rules.find('\n'), std::string::npos);
  EXPECT_FALSE(policy.ends_with("\n"));
}

TEST(ClaudeSetupScope, RecognisesOnlyPoliciesWeGenerateForClaude) {
  ConsentEvidence claudeWide = Evidence("");
  claudeWide.agent = "claude";
  claudeWide.all_repositories = true;
  ConsentEvidence repository = Evidence();  // a repository consent names no agent
  ConsentEvidence codex = Evidence("");
  codex.agent = "codex";
  codex.all_repositories = true;
  std::string generated = ClaudeClassifierPolicy(claudeWide);
  std::string edited = generated;
  // Changes a character near the end, leaving the title and scope valid, so only a comparison that
  // includes the rules paragraph can reject it.
  edited[edited.size() - 2] = 'X';

  // The rejected texts fail at different points: a well-formed policy for another agent, a changed
  // or extended tail, a title with nothing after it, and a broken scope line in front of the
  // genuine paragraph, which rfind cuts out of the generated text.
  struct Case {
    const char* name;
    std::string text;
    bool recognised;
  } cases[] = {
      {"claude-wide", generated, true},
      {"repository consent", ClaudeClassifierPolicy(repository), true},
      {"codex scope", ClaudeClassifierPolicy(codex), false},
      {"one character changed", edited, false},
      {"trailing newline", generated + "\n", false},
      {"title only", "Velmor review authorization", false},
      {"scope not JSON", "Velmor review authorization\n{\n" + generated.substr(generated.rfind('\n') + 1), false},
      {"user text", "Allow git status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RecognizedClaudeClassifierPolicy(c.text), c.recognised) << c.name;
}

TEST_F(ClaudePermissionsTest, SettingsPath) {
  EXPECT_EQ(*ClaudePermissionPath(env), settings);
  // An empty CLAUDE_CONFIG_DIR counts as unset and falls back to the home directory, rather than
  // giving a path of "/settings.json".
  EXPECT_EQ(*ClaudePermissionPath(env.With("CLAUDE_CONFIG_DIR", "")), tmp / ".claude/settings.json");
}

TEST_F(ClaudePermissionsTest, InspectionStatesAndReadErrors) {
  std::string all = base::Write(base::JSON{{"permissions", {{"allow", SixRules()}}}});
  // An absent content means no file and an empty string means a file of zero bytes; both are
  // "missing" without an error. The "five rules" case holds one rule and lacks the other five.
  // "null" and "[]" parse as JSON but are refused because the top level must be an object.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string state;
    std::string error;
  } cases[] = {
      {"no file", std::nullopt, "missing", ""},
      {"empty file", "", "missing", ""},
      {"five rules", R"j({"permissions":{"allow":["Bash(velmor preflight *)"]}})j", "missing", ""},
      {"all six", all, "configured", ""},
      {"null", "null", "unreadable", "invalid Claude settings JSON"},
      {"array", "[]", "unreadable", "invalid Claude settings JSON"},
      {"permissions string", R"({"permissions":"x"})", "unreadable", "invalid Claude permissions object"},
      {"allow object", R"({"permissions":{"allow":{}}})", "unreadable", "invalid Claude allow rules"},
      {"allow number", R"j({"permissions":{"allow":["Bash(ls)",7]}})j", "unreadable", "invalid Claude allow rule"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file; without this the case with no content would inspect a
    // leftover.
    std::filesystem::remove_all(dir);
    if (c.content) WriteSettings(*c.content);
    ClaudePermissions p = InspectClaudePermissions(env, nullptr);
    EXPECT_EQ(p.state, c.state) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
    EXPECT_EQ(p.config_path, settings) << c.name;
    EXPECT_EQ(p.rules, SixRules()) << c.name;
    // The count is the same even for unreadable settings: the changes describe what an install
    // would do, not what this file lacks. A consent adds a fourth entry, as checked below.
    EXPECT_EQ(p.changes.size(), 3u) << c.name;
    EXPECT_EQ(p.activation, "unverified") << c.name;
    EXPECT_TRUE(p.classifier_policy.empty()) << c.name;
  }

  // With a consent its policy must be there too.
  WriteSettings(all);
  // The file is the one reported as "configured" without a consent, so the state can only change
  // because of the absent policy.
  ConsentEvidence e = Evidence();
  ClaudePermissions p = InspectClaudePermissions(env, &e);
  EXPECT_EQ(p.state, "missing");
  EXPECT_EQ(p.changes.size(), 4u);
  EXPECT_EQ(p.classifier_policy, ClaudeClassifierPolicy(e));
}

TEST_F(ClaudePermissionsTest, LinksAndFifosAtTheSettingsAreRefused) {
  std::string real = tmp / "real";
  std::filesystem::create_directories(real);
  // The target is valid settings, so a refusal can only come from the link in front of it.
  ASSERT_TRUE(base::WriteFileAtomic(real + "/settings.json", "{}"));
  std::filesystem::create_directory_symlink(real, dir);
  ClaudePermissions p = InspectClaudePermissions(env, nullptr);
  EXPECT_EQ(p.state, "unreadable");
  EXPECT_EQ(p.error, "refusing symlinked Claude settings: " + dir);

  // Removes the link itself and not its target, which the second half links to again, this time at
  // the file.
  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(real + "/settings.json", settings);
  p = InspectClaudePermissions(env, nullptr);
  EXPECT_EQ(p.error, "refusing symlinked Claude settings: " + settings);
  ConsentEvidence e = Evidence();
  EXPECT_FALSE(Install(&e));
  // The refused install must not have written through the link either.
  EXPECT_EQ(*base::ReadFile(real + "/settings.json"), "{}");

  // A FIFO at the path is refused at once instead of waiting for a writer.
  std::filesystem::remove(settings);
  // Nothing ever opens the other end, so an open that waited for a writer would hang the test
  // here.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  p = InspectClaudePermissions(env, nullptr);
  EXPECT_EQ(p.state, "unreadable");
  EXPECT_EQ(p.error, settings + " is not a regular file");
  EXPECT_FALSE(Install(&e));
}

TEST_F(ClaudePermissionsTest, DenyRulesThatCoverReviewCommands) {
  // A rule without a star covers only a complete command line: "velmor task submit example-task"
  // counts, the bare "velmor task submit" does not. Only the star is special, so the dot in
  // "velmor.*" must occur literally. The tool name is case-sensitive and must be Bash.
  struct Case {
    std::string rule;
    bool covers;
  } cases[] = {
      {"Bash", true},
      {"Bash(velmor task:*)", true},
      {"Bash(velmor prepare --agent claude --repo .)", true},
      {"Bash(velmor*)", true},
      {"Bash(*finish example-task)", true},
      {"Bash(velmor task submit example-task", true},  // no closing parenthesis to drop
      {"Bash(git status)", false},
      {"Bash(velmor task [a-z]*)", false},  // brackets stand for themselves
      {"Bash(velmor.*)", false},
      {"Bash(velmor task submit)", false},
      {"Read(velmor task:*)", false},
      {"bash", false},
      // Many stars against a line that cannot match: a backtracking
      // matcher would take exponential time here.
      {"Bash(" + std::string(200, '*') + "velmor" + std::string(200, '*') + "z)", false},
  };
  for (const auto& c : cases) {
    // The number must be skipped and the repeated rule reported once. A number in the allow list,
    // by contrast, makes the settings unreadable.
    base::JSON doc = {{"permissions", {{"deny", base::JSON::array({7, c.rule, c.rule})}}}};
    WriteSettings(base::Write(doc));
    ClaudePermissions p = InspectClaudePermissions(env, nullptr);
    if (c.covers) {
      EXPECT_EQ(p.state, "denied") << c.rule;
      EXPECT_EQ(p.denied_rules, std::vector<std::string>{c.rule}) << c.rule;
      EXPECT_TRUE(p.action.starts_with("Explicit Claude deny rules cover Velmor review commands.")) << c.rule;
    } else {
      // Not denied, yet still "missing", since these settings contain no allow rules.
      EXPECT_EQ(p.state, "missing") << c.rule;
      EXPECT_TRUE(p.denied_rules.empty()) << c.rule;
    }
  }
}

TEST_F(ClaudePermissionsTest, ProposalDecisionsFollowTheScope) {
  ConsentEvidence e = Evidence();
  Task task = ClaudeTask();
  // Without the running program's path nothing can be offered to run.
  ClaudePermissions p = ProposedClaudePermissions(store, env, e, task);
  EXPECT_EQ(p.state, "missing");
  EXPECT_EQ(p.decision, "pending");
  EXPECT_EQ(p.error, "cannot find executable path");
  EXPECT_TRUE(p.install_command.empty());

  runtimeversion::setInvokedAs("/opt/velmor/bin/velmor");
  p = ProposedClaudePermissions(store, env, e, task);
  // The invoked path is process-wide state, so it is cleared at once to keep it from leaking into
  // later calls and tests.
  runtimeversion::setInvokedAs("");
  EXPECT_TRUE(p.error.empty());
  // This variable hides the namespace of the same name, but base::ReadFile below still resolves,
  // because lookup of a name before :: ignores variables. The global flags must come ahead of the
  // subcommand.
  std::vector<std::string> base = {"/opt/velmor/bin/velmor", "--api-url", task.api, "--profile", "default",
                                   "task", "claude-permissions", task.handle};
  std::vector<std::string> install = base, decline = base;
  install.push_back("--allow");
  decline.push_back("--decline");
  EXPECT_EQ(p.install_command, install);
  EXPECT_EQ(p.decline_command, decline);
  EXPECT_TRUE(p.action.starts_with("Claude review-command permissions are missing."));

  auto path = ClaudePermissionDecisionPath(store, env, e, task);
  ASSERT_TRUE(path);
  ASSERT_TRUE(RecordClaudePermissionDecline(*path));
  // The decision is stored as a JSON string, so the quotes are part of the file's bytes.
  EXPECT_EQ(*base::ReadFile(*path), "\"declined\"");
  p = ProposedClaudePermissions(store, env, e, task);
  EXPECT_EQ(p.decision, "declined");
  EXPECT_TRUE(p.install_command.empty());
  EXPECT_TRUE(p.decline_command.empty());

  // Another repository, another scope: the offer is back.
  ConsentEvidence other = Evidence("/work/b/.git");
  // The repository is part of the scope and the scope is part of the digest in the decision path,
  // so the earlier decline is not found.
  EXPECT_EQ(ProposedClaudePermissions(store, env, other, task).decision, "pending");
  // Anything but the declined text is no decision.
  ASSERT_TRUE(watch::Write(*path, std::string("maybe")));
  EXPECT_EQ(ProposedClaudePermissions(store, env, e, task).decision, "pending");

  // Once everything is in place there is nothing left to decide, so the report drops the decision
  // and the commands.
  ASSERT_TRUE(Install(&e));
  p = ProposedClaudePermissions(store, env, e, task);
  EXPECT_EQ(p.state, "configured");
  EXPECT_TRUE(p.decision.empty());
  EXPECT_TRUE(p.install_command.empty());
}

TEST_F(ClaudePermissionsTest, InstallCreatesMissingSettingsAndRecordsOwnership) {
  ConsentEvidence e = Evidence();
  ASSERT_TRUE(Install(&e));

  auto doc = base::Parse(SettingsBytes());
  ASSERT_TRUE(doc);
  EXPECT_EQ(Strings((*doc)["permissions"]["allow"]), SixRules());
  // A newly created list starts with "$defaults" ahead of our policy; a list that already exists
  // does not get it.
  EXPECT_EQ(Strings((*doc)["autoMode"]["allow"]),
            (std::vector<std::string>{"$defaults", ClaudeClassifierPolicy(e)}));
  EXPECT_TRUE(SettingsBytes().ends_with("}\n"));
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"settings.json"});  // no backup of nothing
  // The mask drops the file type bits and keeps the permission bits. A file we create is private
  // to its owner.
  EXPECT_EQ(base::Lstat(settings)->st_mode & 07777, 0600u);

  ClaudePermissionReceipt receipt;
  ASSERT_TRUE(watch::Read(ClaudePermissionReceiptPath(store.root, settings), receipt));
  EXPECT_EQ(receipt.config_path, settings);
  EXPECT_EQ(receipt.added, SixRules());
  EXPECT_EQ(receipt.added_policies, std::vector<std::string>{ClaudeClassifierPolicy(e)});
  EXPECT_EQ(InspectClaudePermissions(env, &e).state, "configured");
}

TEST_F(ClaudePermissionsTest, InstallKeepsTheUsersSettingsAndBacksThemUp) {
  // The j delimiter on the middle piece is needed because its rules contain )" and would end a
  // plain raw literal early.
  const std::string before =
      R"({"model":"opus","env":{"A":"<&>"},"cleanupPeriodDays":30,"ratio":1.50,"big":123456789012345678901234567890,)"
      R"j("permissions":{"allow":["Bash(velmor prepare *)","Bash(ls)"],"defaultMode":"plan"},)j"
      R"("autoMode":{"allow":["Allow make test"]}})";
  WriteSettings(before);
  ::chmod(settings.c_str(), 0640);
  ConsentEvidence e = Evidence();
  ASSERT_TRUE(Install(&e));

  auto doc = base::Parse(SettingsBytes());
  ASSERT_TRUE(doc);
  // The user's entries keep their places and the five absent rules follow, seven in total. The
  // prepare rule was already there, so it is neither repeated nor listed as added, and a reset
  // will leave it alone.
  std::vector<std::string> allow = {"Bash(velmor prepare *)", "Bash(ls)"};
  std::vector<std::string> added;
  for (const auto& r : SixRules()) {
    if (r != "Bash(velmor prepare *)") {
      allow.push_back(r);
      added.push_back(r);
    }
  }
  EXPECT_EQ(Strings((*doc)["permissions"]["allow"]), allow);
  EXPECT_EQ((*doc)["permissions"]["defaultMode"], "plan");
  EXPECT_EQ((*doc)["env"]["A"], "<&>");
  EXPECT_EQ((*doc)["ratio"], 1.5);
  EXPECT_EQ((*doc)["cleanupPeriodDays"], 30);
  // Every number keeps the spelling it was written with.
  EXPECT_NE(SettingsBytes().find("\"ratio\": 1.50\n"), std::string::npos) << SettingsBytes();
  // Thirty digits fit neither a 64-bit integer nor a double's precision, so this passes only if
  // the number's text is carried through.
  EXPECT_NE(SettingsBytes().find("\"big\": 123456789012345678901234567890,"), std::string::npos);
  // No "$defaults" forced into a list the user already keeps.
  EXPECT_EQ(Strings((*doc)["autoMode"]["allow"]),
            (std::vector<std::string>{"Allow make test", ClaudeClassifierPolicy(e)}));
  // Sorted keys, two-space indentation, HTML-safe.
  EXPECT_NE(SettingsBytes().find("  \"autoMode\": {"), std::string::npos);
  EXPECT_LT(SettingsBytes().find("\"autoMode\""), SettingsBytes().find("\"cleanupPeriodDays\""));
  EXPECT_NE(SettingsBytes().find("\\u003c\\u0026\\u003e"), std::string::npos);
  // An existing file keeps its own mode, whereas the backup below is 0600 whatever the original
  // had.
  EXPECT_EQ(base::Lstat(settings)->st_mode & 07777, 0640u);

  // The suffix is the store's clock in UTC: 1795000215 is 20775 days plus 40215 seconds, which is
  // 11:10:15 on 18 November 2026, followed by the nanoseconds.
  const std::string backup = "settings.json.before-velmor-permissions-20261118T111015.123456789";
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"settings.json", backup}));
  EXPECT_EQ(*base::ReadFile(dir + "/" + backup), before);
  EXPECT_EQ(base::Lstat(dir + "/" + backup)->st_mode & 07777, 0600u);

  ClaudePermissionReceipt receipt;
  ASSERT_TRUE(watch::Read(ClaudePermissionReceiptPath(store.root, settings), receipt));
  EXPECT_EQ(receipt.added, added);

  // In place already: nothing is written, not even a backup or receipt.
  const std::string after = SettingsBytes();
  // Moves the clock on so that an unwanted second backup would get a new name and show up in the
  // listing, instead of replacing the first one unseen.
  store.now = [] { return base::Time::Unix(1795000300); };
  // With the receipt gone, its absence afterwards proves that the install did not write one.
  ASSERT_TRUE(std::filesystem::remove(ClaudePermissionReceiptPath(store.root, settings)));
  ASSERT_TRUE(Install(&e));
  EXPECT_EQ(SettingsBytes(), after);
  EXPECT_EQ(Listing(dir).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(ClaudePermissionReceiptPath(store.root, settings)));
}

TEST_F(ClaudePermissionsTest, InstallRefusalsChangeNothing) {
  ConsentEvidence e = Evidence();
  // The denied case is well-formed and still refused: an install never overrides a user's deny
  // rule. The other three stop on settings whose shape cannot be extended without discarding
  // something the user wrote.
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"denied", R"j({"permissions":{"deny":["Bash(velmor task:*)"]}})j",
       "Claude deny rules block Velmor review commands; preserve the user's denial"},
      {"autoMode string", R"({"autoMode":"on"})", "invalid Claude autoMode settings"},
      {"autoMode allow string", R"({"autoMode":{"allow":"x"}})", "invalid Claude autoMode allow list"},
      {"bad JSON", "{", "invalid Claude settings JSON"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    WriteSettings(c.content);
    auto st = Install(&e);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(SettingsBytes(), c.content) << c.name;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"settings.json"}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(ClaudePermissionReceiptPath(store.root, settings))) << c.name;
  }

  // Another settings file's receipt at this one's place.
  std::filesystem::remove_all(dir);
  // The receipt's name is the digest of our settings path, but its content names another file. The
  // install must stop before creating any settings, because it could not record ownership there.
  ASSERT_TRUE(watch::Write(ClaudePermissionReceiptPath(store.root, settings),
                           ClaudePermissionReceipt{.config_path = "/elsewhere/settings.json"}));
  auto st = Install(&e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Claude permission receipt path mismatch");
  EXPECT_FALSE(std::filesystem::exists(settings));

  // A second installer holding the file's lock: refused at once.
  ASSERT_TRUE(std::filesystem::remove(ClaudePermissionReceiptPath(store.root, settings)));
  // The lock name must be the one the installer derives from the settings path. The holder lives
  // until the end of the test, so the install below meets a taken lock.
  auto held = publock::TryAcquire(store.root, "claude-permissions-" + sourcesnapshot::Digest(settings));
  ASSERT_TRUE(held);
  st = Install(&e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(publock::Busy(st.error())) << st.error().message();
}

TEST_F(ClaudePermissionsTest, FailedWritesRestoreAndCleanUp) {
  const std::string before = R"({"model":"opus"})";
  ConsentEvidence e = Evidence();
  auto receiptFails = [](const std::string&, const ClaudePermissionReceipt&) -> base::Status {
    return base::Fail("disk full");
  };

  // The receipt cannot be saved: the settings go back and the backup with them.
  WriteSettings(before);
  // The real settings writer is used, so the new settings do reach the disk before the receipt
  // fails and there is something to roll back.
  auto st = InstallClaudePermissionsWithWriters(store, env, agentfiles::ResetWriteFile, receiptFails, &e);
  ASSERT_FALSE(st);
  // The message carries the rollback's own outcome too; <nil> means that it succeeded.
  EXPECT_EQ(st.error().message(), "save Claude permission ownership: disk full (rollback: <nil>)");
  EXPECT_EQ(SettingsBytes(), before);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"settings.json"});

  // An editor got there first: its edit stays, and so does the backup of
  // what we read, since the file no longer matches it.
  auto editor = [&](const std::string& path, std::string_view, std::string_view, mode_t) -> base::Status {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a status.
    EXPECT_TRUE(base::WriteFileAtomic(path, R"({"model":"haiku"})"));
    return base::Fail("file changed during reset: " + path);
  };
  // This writer would succeed, so the missing receipt at the end shows that a failed settings
  // write ends the install before ownership is recorded.
  auto receiptOk = [](const std::string& path, const ClaudePermissionReceipt& r) { return watch::Write(path, r); };
  st = InstallClaudePermissionsWithWriters(store, env, editor, receiptOk, &e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file changed during reset: " + settings);
  EXPECT_EQ(SettingsBytes(), R"({"model":"haiku"})");
  // The two entries are the editor's settings and the backup of the earlier bytes, which now exist
  // nowhere else.
  EXPECT_EQ(Listing(dir).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(ClaudePermissionReceiptPath(store.root, settings)));
}

}  // namespace claude_permissions_test
}  // namespace velmor::managed
