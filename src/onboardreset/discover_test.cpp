/*
 * Runs DiscoverReset against real files in a temporary directory and checks both the plan and what
 * its actions leave on disk. ResetHome fills a home, a managed store and a repository in SetUp,
 * and its tests then apply the plan, change files behind its back, or move directories behind
 * links. ResetAgentFiles starts with no files, for cases that turn on a single settings file. In
 * each test the fixture has to be complete before discovery, since an action is tied to the file
 * as discovery saw it.
 */
#include "onboardreset/discover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfiles/toml_string.h"
#include "base/json.h"
#include "managed/claude_permissions.h"
#include "managed/codex_policy.h"
#include "managed/portable.h"
#include "managed/task.h"
#include "managed/wrapper.h"
#include "support/as_user.h"
#include "support/root.h"
#include "support/tempdir.h"
#include "support/tomllib.h"

namespace velmor::onboardreset {
namespace discover_test {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::TomlLibJSON;
using testing::WriteFile;

// Settings files are written sorted and with a final newline, so that the text left after an edit
// can be compared whole; records use the defaults.
std::string Indented(const base::JSON& v, bool sorted = false, bool newline = false) {
  base::WriteOptions o;
  o.indent = true;
  o.sort_keys = sorted;
  o.newline = newline;
  return base::Write(v, o);
}

// repository_id follows from repo: "/x/r1" gives "/x/r1/.git", and an empty repo leaves it empty
// too. hook_activated stays as NewTask sets it.
std::string TaskRecord(std::string_view handle, bool paused, std::string_view repo, bool portable) {
  managed::Task t = managed::NewTask();
  t.handle = handle;
  t.paused = paused;
  t.repo = repo;
  t.repository_id = repo.empty() ? "" : std::string(repo) + "/.git";
  t.portable_approved = portable;
  return Indented(base::EncodeValue(t));
}

// The braces in this command survive fmt::format because the string is passed as an argument and
// is not part of the format.
const std::string kOwnHook = "velmor watch hook --agent codex 2>/dev/null || printf '{}'";
const std::string kOtherHook = "other-tool check";

// Both Codex homes build their policy block from this one scope, so the edited text is the only
// difference between the recognized block and the refused one.
managed::CodexPolicyScope Scope() {
  return {.account = "acct-1", .repository = "github.com/o/r", .service = "https://api.example", .profile = "default",
          .agent = "codex"};
}

// The policy TOML of a Codex home whose extra_policy holds block.
std::string CodexConfig(std::string_view block) {
  // An empty block gives the file as it should look once the grant is gone; the apply test uses
  // that as its expected beginning. A failed patch marks the test failed and yields an empty
  // string.
  auto patched = managed::PatchCodexAutoReviewString("model = \"o3\"\n", "extra_policy", block);
  EXPECT_TRUE(patched) << patched.error().message();
  return patched.value_or("");
}


// One home holding every kind of thing a reset looks at, and where each
// lies.
class ResetHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp_ / "home";
    state = home + "/.config/velmor";
    managed = state + "/managed";
    repo = tmp_ / "repos/r1";
    repo2 = tmp_ / "repos/r2";
    profileHome = home + "/Library/Application Support/Codex Accounts/profiles/p1/home";
    // This directory gives the profile a program state of its own, which the plan must list as a
    // second "Velmor" entry and a second member of states.
    fs::create_directories(profileHome + "/Library/Application Support/velmor");
    fs::create_directories(repo2);

    // Codex: hooks.json with another program's group, one of ours, one
    // mixed; config.toml with our Stop hook, trust records and a grant.
    hooksJSON = home + "/.codex/hooks.json";
    // Doubled braces are literal ones for fmt::format. Argument 0 is the other program's command
    // and 1 is ours, so the groups are: 0 other, 1 ours, 2 ours then other. Two handlers are to
    // go, and group 2 must outlive its first one.
    WriteFile(hooksJSON, Indented(base::Parse(fmt::format(R"({{"hooks": {{"PreToolUse": [
        {{"hooks": [{{"type": "command", "command": {0}}}]}},
        {{"hooks": [{{"type": "command", "command": {1}}}]}},
        {{"hooks": [{{"type": "command", "command": {1}}}, {{"type": "command", "command": {0}}}]}}]}}}})",
                                                          base::Write(base::JSON(kOtherHook)),
                                                          base::Write(base::JSON(kOwnHook))))
                                         .value(),
                                     true, true));
    configToml = home + "/.codex/config.toml";
    configKept = CodexConfig(managed::CodexPolicyBlock(true, Scope()));
    // Five things here are ours: the Stop hook, three trust records and the grant inside
    // configKept. A trust key ends in event, group and handler, so "pre_tool_use:2:0" is our
    // handler in the mixed group. The "other" record and the [tui] table with its comment must
    // stay.
    WriteFile(configToml, configKept +
                              "\n# our hooks\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ncommand = " +
                              agentfiles::RenderTomlString(kOwnHook) + "\n\n[hooks.state]\n\"" + hooksJSON + ":pre_tool_use:1:0\" = { trusted = true }\n\"" +
                              hooksJSON + ":pre_tool_use:2:0\" = { trusted = true }\n\"" + configToml +
                              ":stop:0:0\" = { trusted = true }\n\"other\" = { trusted = true }\n\n# tui follows\n"
                              "[tui]\nnotifications = true\n");
    // The skill text comes from the program's own generator, so this copy is recognized as
    // unedited and planned for removal, while the copy with a note added below is kept.
    auto wrapper = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"},
                                                  managed::kPersonalScope);
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    skill = home + "/.codex/skills/velmor-review/SKILL.md";
    WriteFile(skill, *wrapper);
    WriteFile(home + "/.codex/skills/velmor-review/agents/openai.yaml", "policy:\n  allow_implicit_invocation: true\n");
    // The second home's block has a line the user edited.
    std::string edited = managed::CodexPolicyBlock(true, Scope());
    // Goes in front of the block's last character, so the block still ends as it did and only the
    // text before that differs. The block must not be empty, or size() - 1 would wrap around.
    edited.insert(edited.size() - 1, " (edited)");
    WriteFile(home + "/.codex-work/config.toml", CodexConfig(edited));
    // Only another program's handler: nothing to plan.
    WriteFile(home + "/.codex-work/hooks.json",
              R"({"hooks": {"Stop": [{"hooks": [{"command": "velmor watch status"}]}]}})");
    // The expected plan has no entry under this name: a link to a home that is already listed must
    // not bring its files in a second time.
    fs::create_directory_symlink(home + "/.codex-work", home + "/.codex-link");

    // Claude: our rule and hook, and a skill wrapper the user edited.
    claudeSettings = home + "/.claude/settings.json";
    // The raw string needs the delimiter J because the text "Bash(ls)" contains a parenthesis
    // followed by a quote, which would end a plain raw string. One rule and one hook make the two
    // removals the plan reports.
    WriteFile(claudeSettings,
              Indented(base::Parse(fmt::format(R"J({{"permissions": {{"allow": [{0}, "Bash(ls)"]}},
                  "hooks": {{"Stop": [{{"hooks": [{{"type": "command", "command": {1}}}]}}]}}, "model": "opus"}})J",
                                               base::Write(base::JSON(managed::kClaudeReviewRules[0])),
                                               base::Write(base::JSON(kOwnHook))))
                           .value(),
                       true, true));
    WriteFile(home + "/.claude/skills/velmor-review/SKILL.md", *wrapper + "My own note.\n");

    // A second start marker before the only end marker leaves the extent of our text unclear, so
    // this file must be reported and not edited.
    WriteFile(home + "/AGENTS.md",
              "a\n<!-- velmor-review:start -->\nx\n<!-- velmor-review:start -->\n<!-- velmor-review:end -->\n");
    // A well-formed pair with user text on both sides, to show that exactly the marked part goes.
    WriteFile(home + "/CLAUDE.md", "keep\n<!-- velmor-review:start -->\nours\n<!-- velmor-review:end -->\nafter\n");

    // The managed store.
    managed::ClaudePermissionReceipt here{claudeSettings, {std::string(managed::kClaudeReviewRules[0])}, {}};
    // This one names a settings file outside the home, so it becomes a manual entry that quotes
    // the recorded rule and the receipt's path.
    managed::ClaudePermissionReceipt there{"/elsewhere/.claude/settings.json", {"Bash(velmor prepare *)"}, {}};
    WriteFile(managed + "/claude-permissions/r1.json", Indented(base::EncodeValue(here)));
    WriteFile(managed + "/claude-permissions/r2.json", Indented(base::EncodeValue(there)));
    taskA = managed + "/tasks/" + std::string(48, 'a') + ".json";
    taskC = managed + "/tasks/" + std::string(48, 'c') + ".json";
    taskD = managed + "/tasks/" + std::string(48, 'd') + ".json";
    WriteFile(taskA, TaskRecord(std::string(48, 'a'), false, repo, false));
    // Already paused and without approval, so this record must not appear in the plan.
    WriteFile(managed + "/tasks/" + std::string(48, 'b') + ".json", TaskRecord(std::string(48, 'b'), true, "", false));
    // Paused, but still approved for portable use: the plan has to include it for the sake of that
    // flag alone.
    WriteFile(taskC, TaskRecord(std::string(48, 'c'), true, repo, true));
    // Cut off after the opening brace, so it cannot be parsed and must become a problem instead of
    // being skipped.
    WriteFile(taskD, "{");
    WriteFile(managed + "/consents/a.json", R"({"Approved": true, "api": "x"})");
    // Planned although Approved is already false, whereas the selection below with authorized
    // false gives no entry.
    WriteFile(managed + "/integration-consents/b.json", R"({"Approved": false})");
    // Valid JSON but an array, which covers the refusal of a grant record that is not an object.
    WriteFile(managed + "/update-authorizations/bad.json", "[]");
    WriteFile(managed + "/selections/c.json", R"({"authorized": false})");
    WriteFile(managed + "/sessions/s.json", "{}");

    // One watch profile with its consent, a checkout and an onboarding record.
    watchDir = state + "/watch/default";
    WriteFile(watchDir + "/config.json", Indented(base::Parse(R"({"version": 1, "directories": [")" + repo2 + R"("]})").value()));
    // The same repository is also named by two task records, yet its grant, instructions and hooks
    // must each be planned once.
    WriteFile(watchDir + "/checkouts/x.json", R"({"path": ")" + repo + R"("})");
    WriteFile(watchDir + "/onboarding/o.json", "{}");

    // The repository: a portable grant and repository-level Claude hooks.
    managed::PortableSetup portable;
    // The grant has two flags, grant.Approved and authorized, and the token beside them. Revoking
    // must clear both flags and leave the token in place.
    portable.schema = 1;
    portable.auth.token = "keep-me";
    portable.grant.Approved = true;
    portable.authorized = true;
    portablePath = repo + "/.git/velmor/portable/p.json";
    WriteFile(portablePath, Indented(base::EncodeValue(portable)));
    WriteFile(repo + "/AGENTS.md", "<!-- velmor-review:start -->\nours\n<!-- velmor-review:end -->\n");
    repoClaude = repo + "/.claude/settings.json";
    // Another form of our command than kOwnHook, and it must be recognized as well; "velmor watch
    // status" in the second Codex home must not be.
    WriteFile(repoClaude, R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "velmor agent-hook"}]}]}})");
  }

  // Only these two variables are given, so the settings of whoever runs the tests cannot leak in.
  // CODEX_HOME names the .codex directory that also lies under HOME, and the plan must still list
  // it once.
  base::Environment Env() const {
    return base::Environment::FromEntries({"HOME=" + home, "CODEX_HOME=" + home + "/.codex"});
  }

  TempDir tmp_;
  std::string home, state, managed, repo, repo2, profileHome, hooksJSON, configToml, configKept, skill,
      claudeSettings, taskA, taskC, taskD, watchDir, portablePath, repoClaude;
};

TEST_F(ResetHome, PlansEveryRemovalInOrderAndTheEditsLeaveOnlyWhatIsNotOurs) {
  std::vector<std::string> stopped;
  // The stub only records which directory it was asked to stop, so no real watcher is needed.
  Plan plan = DiscoverReset(home, Env(), [&](const base::Context&, const std::string& dir) {
    stopped.push_back(dir);
    return base::Ok();
  });

  const std::string found(kStatusFound), manual(kStatusManual);
  const std::string otherState = profileHome + "/Library/Application Support/velmor";
  // One column serves both outcomes: it is the detail of a found entry and the error of a manual
  // one. A "*" accepts whatever text the JSON parser reports.
  struct Want {
    std::string kind, path, detail_or_error;
  } want[] = {
      {"Velmor", state, "all saved profiles; credentials preserved"},
      {"Claude permissions", "/elsewhere/.claude/settings.json",
       "settings path does not match the current home; manually review and remove the recorded Velmor rules "
       "[\"Bash(velmor prepare *)\"] (ownership receipt: " +
           managed + "/claude-permissions/r2.json)"},
      {"portable grant", portablePath, "revoke portable permissions; preserve credential"},
      {"task", taskA, "pause task and clear activation"},
      {"task", taskC, "pause task and clear activation"},
      {"task", taskD, "*"},
      {"consents", managed + "/consents/a.json", "revoke saved permission"},
      {"integration-consents", managed + "/integration-consents/b.json", "revoke saved permission"},
      {"update-authorizations", managed + "/update-authorizations/bad.json", "grant record is not a JSON object"},
      {"sessions", managed + "/sessions/s.json", "remove Velmor file"},
      {"watch consent", watchDir + "/config.json", "remove Velmor file"},
      {"onboarding state", watchDir + "/onboarding/o.json", "remove Velmor file"},
      {"watcher", watchDir, "stop background watcher"},
      {"Velmor", otherState, "all saved profiles; credentials preserved"},
      {"Claude", home + "/.claude", "installation discovered; credentials preserved"},
      {"hooks", claudeSettings, "remove 2 Velmor hooks and owned command rules"},
      {"Codex", home + "/.codex", "installation discovered; credentials preserved"},
      {"skill", skill, "remove Velmor file"},
      {"skill", home + "/.codex/skills/velmor-review/agents/openai.yaml", "remove Velmor file"},
      {"hooks", hooksJSON, "remove 2 Velmor hooks and owned command rules"},
      {"Codex settings", configToml, "remove 5 Velmor hooks, trust records and reviewer grants"},
      {"Codex", home + "/.codex-work", "installation discovered; credentials preserved"},
      {"reviewer policy", home + "/.codex-work/config.toml", "unrecognized Velmor policy requires manual cleanup"},
      {"Codex", profileHome, "installation discovered; credentials preserved"},
      {"instructions", home + "/AGENTS.md", "malformed Velmor instruction markers"},
      {"instructions", home + "/CLAUDE.md", "remove marked Velmor instructions"},
      {"skill", home + "/.claude/skills/velmor-review/SKILL.md",
       "custom Velmor skill preserved; remove manually if desired"},
      {"instructions", repo + "/AGENTS.md", "remove marked Velmor instructions"},
      {"Claude", repo + "/.claude", "installation discovered; credentials preserved"},
      {"hooks", repoClaude, "remove 1 Velmor hooks and owned command rules"},
  };
  // The whole plan as text, printed on failure, because one missing entry shifts the ones after
  // it.
  std::string listed;
  for (const Entry& e : plan.entries) listed += e.kind + " " + e.path + " " + e.detail + e.error + "\n";
  // Has to stop the test on a mismatch, since the loop below indexes both lists up to the size of
  // want.
  ASSERT_EQ(plan.entries.size(), std::size(want)) << listed;
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Entry& e = plan.entries[i];
    const Want& w = want[i];
    EXPECT_EQ(e.kind, w.kind) << i << "\n" << listed;
    EXPECT_EQ(e.path, w.path) << i;
    // A manual entry must carry no action, so that running the plan cannot touch what it only
    // reports.
    if (e.status == manual) {
      EXPECT_TRUE(e.detail.empty());
      EXPECT_FALSE(e.apply);
      if (w.detail_or_error != "*") {
        EXPECT_EQ(e.error, w.detail_or_error) << i;
      }
    } else {
      EXPECT_EQ(e.status, found) << i;
      EXPECT_EQ(e.detail, w.detail_or_error) << i;
    }
  }
  EXPECT_EQ(plan.states, (std::set<std::string>{state, otherState}));

  // Apply: watchers first as the run does, then the rest.
  base::Context ctx = base::Context::Background();
  for (Entry& e : plan.entries) {
    if (e.apply) {
      auto ok = e.apply(ctx);
      EXPECT_TRUE(ok) << e.kind << " " << e.path << ": " << (ok ? "" : ok.error().message());
    }
  }
  EXPECT_EQ(stopped, std::vector<std::string>{watchDir});

  // config.toml: every byte that was not ours stays (the comment above the
  // next table too), the rest of the hooks table (the other trust record)
  // comes back at the end.
  std::string config = ReadFile(configToml);
  // The grant leaves extra_policy in the file with an empty value, so the kept part is compared
  // with a file patched with an empty block.
  std::string emptied = CodexConfig("");
  EXPECT_TRUE(config.starts_with(emptied + "\n# our hooks\n\n# tui follows\n[tui]\nnotifications = true\n\n[hooks")) << config;
  // The prefix check ends at "[hooks", so the remainder is checked by value after parsing the file
  // as TOML.
  auto decoded = base::Parse(TomlLibJSON(configToml));
  ASSERT_TRUE(decoded) << config;
  EXPECT_EQ((*decoded)["hooks"], base::Parse(R"({"state": {"other": {"trusted": true}}})").value());
  EXPECT_EQ((*decoded)["auto_review"]["extra_policy"], "");

  auto hooks = base::Parse(ReadFile(hooksJSON)).value();
  // Three groups become two: group 1 held only our handler and goes entirely, while the mixed
  // group moves up to index 1 with the other program's command.
  EXPECT_EQ(hooks["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(hooks["hooks"]["PreToolUse"][1]["hooks"][0]["command"], kOtherHook);
  // The Stop list goes with its last handler, but the "hooks" object stays, empty. In the allow
  // list only our rule is gone.
  EXPECT_EQ(ReadFile(claudeSettings), "{\n  \"hooks\": {},\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n"
                                      "      \"Bash(ls)\"\n    ]\n  }\n}\n");
  // The newline before the start marker and the one after the end marker both stay, which leaves
  // the empty line.
  EXPECT_EQ(ReadFile(home + "/CLAUDE.md"), "keep\n\nafter\n");
  EXPECT_FALSE(fs::exists(skill));
  // Edited by the user, so it must still be there after the plan has run.
  EXPECT_TRUE(fs::exists(home + "/.claude/skills/velmor-review/SKILL.md"));
  EXPECT_FALSE(fs::exists(watchDir + "/config.json"));

  managed::Task a;
  ASSERT_TRUE(base::Unmarshal(ReadFile(taskA), a));
  EXPECT_TRUE(a.paused);
  managed::Task c;
  ASSERT_TRUE(base::Unmarshal(ReadFile(taskC), c));
  EXPECT_FALSE(c.portable_approved);
  managed::PortableSetup p;
  ASSERT_TRUE(base::Unmarshal(ReadFile(portablePath), p));
  EXPECT_FALSE(p.grant.Approved);
  EXPECT_FALSE(p.authorized);
  EXPECT_EQ(p.auth.token, "keep-me");
  // A revoked consent is not deleted: the record is rewritten with its source and a revocation id
  // that must pass as a valid handle.
  auto revoked = base::Parse(ReadFile(managed + "/integration-consents/b.json")).value();
  EXPECT_EQ(revoked["source"], "onboarding_reset");
  EXPECT_TRUE(managed::ValidHandle(revoked["revocation_id"].get<std::string>()));

  // A second discovery finds only what stays by design.
  Plan again = DiscoverReset(home, Env(), {});
  // Entries without an action are skipped, as the manual problems and found installations remain.
  // The integration consent may be offered again because its record is still on disk.
  for (const Entry& e : again.entries) {
    if (!e.apply) continue;
    EXPECT_TRUE(e.kind == "watcher" || e.kind == "integration-consents") << e.kind << " " << e.path;
  }
}

TEST_F(ResetHome, AChangeSinceDiscoveryFailsItsEntryAndKeepsTheFile) {
  Plan plan = DiscoverReset(home, Env(), {});
  WriteFile(hooksJSON, "{}\n");
  WriteFile(home + "/.codex/skills/velmor-review/agents/openai.yaml", "policy: {}\n");
  // Removed and written again from the same arguments, so the task is still running and its fields
  // give nothing away. The pause has to notice the new file by its identity, which also keeps it
  // from reporting the task as already done.
  fs::remove(taskA);
  WriteFile(taskA, TaskRecord(std::string(48, 'a'), false, repo, false));
  base::Context ctx = base::Context::Background();
  for (Entry& e : plan.entries) {
    if (!e.apply) continue;
    auto ok = e.apply(ctx);
    // The edits of settings and tasks name the file in their error, while the removal of a skill
    // file gives the same message without a path.
    if (e.path == hooksJSON || e.path == taskA) {
      ASSERT_FALSE(ok) << e.path;
      EXPECT_EQ(ok.error().message(), "file changed during reset: " + e.path);
    } else if (e.path.ends_with("openai.yaml")) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), "file changed during reset");
    }
  }
  // Failing is not enough: the content written after discovery must be untouched as well.
  EXPECT_EQ(ReadFile(hooksJSON), "{}\n");
  EXPECT_TRUE(fs::exists(home + "/.codex/skills/velmor-review/agents/openai.yaml"));
}

TEST_F(ResetHome, ALinkedStateDirectoryIsReportedAndNeverEntered) {
  fs::create_directories(tmp_ / "elsewhere");
  // The real directory moves away and a link takes its place, so the records could still be
  // reached through the old path if discovery followed it.
  fs::rename(state, tmp_ / "elsewhere/velmor");
  fs::create_directory_symlink(tmp_ / "elsewhere/velmor", state);
  Plan plan = DiscoverReset(home, Env(), {});
  // Stops here on an empty plan, because the next lines read the first entry.
  ASSERT_FALSE(plan.entries.empty());
  EXPECT_EQ(plan.entries[0].kind, "Velmor");
  EXPECT_EQ(plan.entries[0].error, "not a regular directory: " + state);
  EXPECT_FALSE(plan.states.contains(state));
  // The slash matters: the entry that reports the link has exactly the path state and is allowed,
  // and a path below it is not.
  for (const Entry& e : plan.entries) EXPECT_FALSE(e.path.starts_with(state + "/")) << e.path;
}

// Records behind a link stay unknown: the reset must not report itself
// complete while they keep their grants.
TEST_F(ResetHome, ALinkedRecordDirectoryIsReportedAndNeverListed) {
  fs::rename(managed + "/tasks", tmp_ / "tasks");
  fs::create_directory_symlink(tmp_ / "tasks", managed + "/tasks");
  Plan plan = DiscoverReset(home, Env(), {});
  bool reported = false;
  for (const Entry& e : plan.entries) {
    // Kind and detail are joined without a space, so the text to avoid begins with "taskpause".
    EXPECT_NE(e.kind + e.detail, "taskpause task and clear activation") << e.path;
    if (e.kind == "task" && e.path == managed + "/tasks") {
      reported = true;
      EXPECT_EQ(e.error, "not a regular directory: " + managed + "/tasks");
    }
  }
  // Without this the test would pass if the linked directory were silently left out of the plan.
  EXPECT_TRUE(reported);
}

// Agent files in a home of their own, as the user set them up.
class ResetAgentFiles : public ::testing::Test {
 protected:
  void SetUp() override { home = tmp_ / "home"; }
  // CODEX_HOME is left unset here, unlike in ResetHome, so agent homes are found from HOME alone.
  base::Environment Env() const { return base::Environment::FromEntries({"HOME=" + home}); }
  std::string Listed(const Plan& plan) const {
    std::string out;
    for (const Entry& e : plan.entries) out += e.kind + " " + e.path + " " + e.detail + e.error + "\n";
    return out;
  }

  TempDir tmp_;
  std::string home;
};

// Only our handlers leave a settings file: every number keeps the spelling
// it was written with.
TEST_F(ResetAgentFiles, NumbersKeepTheirSpelling) {
  const std::string settings = home + "/.claude/settings.json";
  // Each number would change if it passed through a double: the long one loses digits, 1e-400
  // becomes 0, and 1.50 and 1e3 lose their form.
  WriteFile(settings, R"({"big": 123456789012345678901234567890, "tiny": 1e-400, "price": 1.50, "k": 1e3,
    "hooks": {"Stop": [{"hooks": [{"command": )" + base::Write(base::JSON(kOwnHook)) + R"(, "timeout": 30.0}]},
                       {"hooks": [{"command": "other", "timeout": 1.50}]}]}})");
  Plan plan = DiscoverReset(home, Env(), {});
  int applied = 0;
  for (Entry& e : plan.entries) {
    // With one well-formed settings file in the home, an entry with an error means that discovery
    // refused something it should have read.
    EXPECT_TRUE(e.error.empty()) << Listed(plan);
    if (e.path != settings || !e.apply) continue;
    ASSERT_TRUE(e.apply(base::Context::Background()));
    ++applied;
  }
  // Guards the comparison below: exactly one entry must have edited the settings file.
  EXPECT_EQ(applied, 1) << Listed(plan);
  // Keys come out sorted and indented, and our group is gone with its timeout of 30.0, but the
  // numbers that remain are spelled as in the input.
  EXPECT_EQ(ReadFile(settings), R"({
  "big": 123456789012345678901234567890,
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "other",
            "timeout": 1.50
          }
        ]
      }
    ]
  },
  "k": 1e3,
  "price": 1.50,
  "tiny": 1e-400
}
)");
}

// A user's reset does not take over a file of root's in their home: it
// is a problem of the plan, and stays as it is.
TEST_F(ResetAgentFiles, AFileOfAnotherUserIsAProblemAndStays) {
  // Giving directories to another user and then acting as that user both take root.
  VELMOR_NEED_ROOT();
  const std::string settings = home + "/.claude/settings.json";
  const std::string text = R"({"hooks": {"Stop": [{"hooks": [{"command": )" + base::Write(base::JSON(kOwnHook)) + "}]}]}}";
  WriteFile(settings, text, 0644);
  // The other user must be able to pass through the temporary directory to reach the home at all.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Only the directories change hands. The settings file stays with root and is readable through
  // mode 0644, so the refusal comes from its owner and not from a failed read.
  for (const std::string& d : {home, home + "/.claude"}) ASSERT_EQ(::chown(d.c_str(), testing::kNobody, testing::kNobody), 0);
  Plan plan;
  {
    // Lives only for this block, so discovery runs as the other user and the checks after it do
    // not.
    testing::AsUser nobody;
    plan = DiscoverReset(home, Env(), {});
  }
  bool refused = false;
  for (const Entry& e : plan.entries) {
    if (e.path != settings) continue;
    EXPECT_EQ(e.kind, "hooks");
    EXPECT_EQ(e.status, kStatusManual);
    EXPECT_FALSE(e.apply);
    EXPECT_EQ(e.error, "refusing to replace " + settings +
                           ": it belongs to uid 0 gid 0, not to the user running velmor (uid 65534)");
    refused = true;
  }
  // The loop skips other paths, so a plan without this file would pass unnoticed without this
  // check.
  EXPECT_TRUE(refused) << Listed(plan);
  EXPECT_EQ(ReadFile(settings), text);
}

// A dotfile manager's linked agent home: the one file that is there is
// refused, names that are not there are not reported.
TEST_F(ResetAgentFiles, ALinkedAgentHomeReportsOnlyTheFilesItHolds) {
  WriteFile(tmp_ / "dotfiles/claude/settings.json",
            R"({"hooks": {"Stop": [{"hooks": [{"command": )" + base::Write(base::JSON(kOwnHook)) + "}]}]}}");
  // The home must exist before the link can be made in it; the file above lies in a different
  // tree.
  fs::create_directories(home);
  fs::create_directory_symlink(tmp_ / "dotfiles/claude", home + "/.claude");
  Plan plan = DiscoverReset(home, Env(), {});
  std::vector<std::string> problems;
  for (const Entry& e : plan.entries) {
    if (e.status == kStatusManual) problems.push_back(e.path + ": " + e.error);
  }
  // Comparing the whole list shows that absent files, such as a skill under the linked directory,
  // add no problems. The error names the link itself, while the entry's path names the file behind
  // it.
  EXPECT_EQ(problems, std::vector<std::string>{home + "/.claude/settings.json: refusing symlink: " + home + "/.claude"})
      << Listed(plan);
}

}  // namespace discover_test
}  // namespace velmor::onboardreset
