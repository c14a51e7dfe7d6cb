// The review permissions of an installer setup against real files: Claude
// settings files in a scratch home, the installer state beside them, and
// Codex homes decided by the built program's `watch codex-policy` run as a
// child.
#include "installer/review_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::installer {
namespace review_permissions_test {

namespace fs = std::filesystem;
using agentfiles::SpelledJSON;

// A terminal that answers from a script and keeps what was shown.
struct ScriptedTerminal {
  // Consumed from the front, one per question, so a terminal built without answers turns any
  // question into an error; the tests use that to prove a run asks nothing.
  std::vector<std::string> answers;
  // A question and its details are pushed together, so the same index in both belongs to one
  // question.
  std::vector<std::string> notes, questions, details;

  // The callbacks capture this, so the script must outlive the returned terminal. Two terminals
  // made from one script share its answers and its records.
  PermissionTerminal terminal() {
    return PermissionTerminal{
        .note = [this](std::string_view text) -> base::Status {
          notes.emplace_back(text);
          return {};
        },
        .ask = [this](std::string_view question, std::string_view, std::string_view detail)
            -> base::Result<std::string> {
          questions.emplace_back(question);
          details.emplace_back(detail);
          // The question is recorded before this check, so one too many shows up in questions as
          // well as failing the step.
          if (answers.empty()) return base::Fail("asked once too often");
          std::string a = answers.front();
          answers.erase(answers.begin());
          return a;
        },
    };
  }
};

// A null list, as Find gives for an absent key, reads as an empty one. Callers that must tell the
// two apart look the key up themselves.
std::vector<std::string> Strings(const SpelledJSON* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const SpelledJSON& e : list->items) out.push_back(e.text);
  return out;
}

// An absent section, an absent allow key and an empty list all come back as an empty vector.
std::vector<std::string> AllowOf(const SpelledJSON& settings, std::string_view section) {
  const SpelledJSON* s = settings.Find(section);
  return s ? Strings(s->Find("allow")) : std::vector<std::string>{};
}

// Pins the exact rule texts. They end up in the user's settings and are matched there as whole
// strings by later runs, so a changed word makes an entry recorded earlier count as no longer
// wanted.
TEST(ClaudeRules, OnePathOrTwoAndTheRefusedOnes) {
  auto one = npmClaudeRules({"/opt/velmor"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->allow, (std::vector<std::string>{
                            "Bash(/opt/velmor watch hypotheses --control *)",
                            "Bash(/opt/velmor watch findings respond --control *)",
                            "Bash(/opt/velmor watch findings ls --control *)",
                            "Bash(/opt/velmor watch results --control *)",
                            "Bash(/opt/velmor watch notice-ack --control *)",
                        }));
  // Fatal on purpose: the checks below index the first element.
  ASSERT_EQ(one->autoMode.size(), 1u);
  EXPECT_TRUE(one->autoMode[0].starts_with(
      "Velmor review collaboration: permit only [\"/opt/velmor\"] invoking watch hypotheses, watch findings "
      "respond, watch findings ls, watch results, or watch notice-ack with an active --control key for the "
      "user's approved Velmor service. "))
      << one->autoMode[0];
  EXPECT_EQ(one->autoMode[0].find('\n'), std::string::npos);

  // Paths go into the text unescaped for HTML.
  auto two = npmClaudeRules({"/a/velmor", "/b/velmor-2026.1.2.3<&>"});
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->allow.size(), 10u);
  // Rules are grouped by path, five each, so index 5 is the first rule of the second path.
  // AnUpdatedReleaseMovesTheRulesAlong slices the list by the same layout.
  EXPECT_EQ(two->allow[5], "Bash(/b/velmor-2026.1.2.3<&> watch hypotheses --control *)");
  // However many paths there are, one auto-mode rule names them all as a JSON array.
  EXPECT_NE(two->autoMode[0].find(R"(permit only ["/a/velmor","/b/velmor-2026.1.2.3<&>"] invoking)"),
            std::string::npos);
  // A text that varied would differ from the recorded entry, and each run would then replace the
  // rule and rewrite the settings.
  EXPECT_EQ(npmClaudeRules({"/opt/velmor"})->autoMode, one->autoMode) << "the text must not vary between runs";

  // The first two are relative, the others absolute with one blank or metacharacter. Each comes
  // after a good path, so a single bad one has to refuse the whole list and not just be dropped
  // from it.
  for (std::string bad : {"velmor", "./velmor", "/a b", "/a\tb", "/a\nb", "/a\rb", "/a*", "/a(", "/a)", "/a?",
                          "/a[", "/a]", "/a{", "/a}", "/a'", "/a\"", "/a`", "/a$", "/a\\"}) {
    auto got = npmClaudeRules({"/fine", bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "Claude reviewer permission requires an absolute CLI path without rule metacharacters");
  }
}

TEST(ClaudeRules, AStableLinkAddsTheResolvedExecutable) {
  testing::TempDir dir;
  testing::WriteFile(dir / "velmor-2026.1.2.3", "", 0755);
  // The link's target is relative, so it has to be resolved against the link's own directory and
  // not the working directory.
  fs::create_symlink("velmor-2026.1.2.3", dir / "velmor");
  // The scratch directory may itself be reached through a link. Without the canonical form the
  // resolved path would differ from the given one, and the plain executable below would yield two
  // paths instead of one.
  const std::string real = fs::canonical(dir.path()).string();
  auto linked = npmExecutablePaths(real + "/velmor");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, (std::vector<std::string>{real + "/velmor", real + "/velmor-2026.1.2.3"}));
  auto plain = npmExecutablePaths(real + "/velmor-2026.1.2.3");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
  // A path that can't be resolved is an error; it is not passed on as given.
  EXPECT_FALSE(npmExecutablePaths(real + "/missing"));
}

// Each row runs one merge on the section "m" and checks the list, the ownership and the changed
// flag together, since a mistake in one can leave the other two looking right.
TEST(ClaudeAllowMerge, BringsOwnedEntriesToTheDesiredOnes) {
  struct Case {
    const char* name;
    std::string settings;
    // The defaults seed the list only where the section is absent in these rows; an empty list
    // that the user wrote stays without them.
    std::vector<std::string> defaults, owned, desired;
    std::vector<std::string> allow;  // the section's allow list afterwards
    std::vector<std::string> ownedNow;
    bool changed;
    // False just for the withdrawal without a section, where creating "m" merely to hold the
    // defaults would alter settings we never touched.
    bool sectionKept = true;
  };
  // Third row traced: the list is [R, U], nothing is owned, and R and S are wanted. R is already
  // there and not ours, so it stays unclaimed; S is appended. The result is [R, U, S] with only S
  // owned, so a later decline would remove S and leave R.
  const std::vector<Case> cases = {
      {"defaults stand in for a missing section", R"({})", {"$defaults"}, {}, {"R"}, {"$defaults", "R"}, {"R"}, true},
      {"an empty list is the base", R"({"m":{"allow":[]}})", {"$defaults"}, {}, {"R"}, {"R"}, {"R"}, true},
      {"the user's entry stays theirs", R"({"m":{"allow":["R","U"]}})", {}, {}, {"R", "S"}, {"R", "U", "S"}, {"S"},
       true},
      {"owned and wanted stays owned", R"({"m":{"allow":["U","R"]}})", {}, {"R"}, {"R"}, {"U", "R"}, {"R"}, false},
      {"an owned entry no longer wanted goes", R"({"m":{"allow":["U","Old","R"]}})", {}, {"Old", "R"}, {"R"},
       {"U", "R"}, {"R"}, true},
      {"a decline leaves the user's entry", R"({"m":{"allow":["R","U"]}})", {}, {"S"}, {}, {"R", "U"}, {}, false},
      {"the last entry's removal drops the key", R"({"m":{"allow":["R"],"x":1.50}})", {}, {"R"}, {}, {}, {}, true},
      {"nothing owned or wanted changes nothing", R"({"m":{"allow":["R"]}})", {}, {}, {}, {"R"}, {}, false},
      {"a withdrawal adds no section", R"({})", {"$defaults"}, {"R"}, {}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = agentfiles::ParseSpelled(c.settings);
    ASSERT_TRUE(settings);
    // The merge edits the parsed value in place, so the checks below read the same object that was
    // passed in.
    auto got = npmMergeClaudeAllow(*settings, "m", c.defaults, c.owned, c.desired);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->owned, c.ownedNow);
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_EQ(AllowOf(*settings, "m"), c.allow);
    EXPECT_EQ(settings->Find("m") != nullptr, c.sectionKept);
    // AllowOf can't tell an empty list from an absent one, so the key is looked up here: a list
    // that ends up empty must be removed, not left behind as [].
    if (const SpelledJSON* m = settings->Find("m"); m && c.allow.empty()) {
      EXPECT_EQ(m->Find("allow"), nullptr);
    }
  }
  // Other members of the section keep their spelling.
  auto kept = agentfiles::ParseSpelled(R"({"m":{"allow":["R"],"x":1.50}})");
  ASSERT_TRUE(npmMergeClaudeAllow(*kept, "m", {}, {"R"}, {}));
  // Going through a floating-point number would turn 1.50 into 1.5. The section itself stays
  // because x is still in it.
  EXPECT_EQ(agentfiles::WriteSpelledSorted(*kept), R"({"m":{"x":1.50}})");
}

TEST(ClaudeAllowMerge, RefusesSettingsOfTheWrongShape) {
  struct Case {
    std::string settings, err;
  };
  // One row for each level that can be wrong: the section is no object, the list is no array, an
  // entry is no string. The second row needs the j delimiter because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {R"({"permissions":[]})", "invalid Claude permissions settings"},
      {R"j({"permissions":{"allow":"Bash(*)"}})j", "invalid Claude permissions allow rules"},
      {R"({"permissions":{"allow":["R",7]}})", "invalid Claude permissions allow rule"},
  };
  for (const Case& c : cases) {
    auto settings = agentfiles::ParseSpelled(c.settings);
    ASSERT_TRUE(settings);
    // Checked even when there is nothing to merge.
    auto got = npmMergeClaudeAllow(*settings, "permissions", {}, {}, {});
    ASSERT_FALSE(got) << c.settings;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// Runs claudePermission on a scratch settings file and reads the outcome back from disk. SetUp
// creates neither the settings file nor the manager directory, so tests can also check what a run
// creates, or leaves uncreated, on its own.
class ClaudePermission : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical so that the executable's path is already its resolved path. Otherwise a run would
    // write rules for two paths, and rules_, built for one, would not match.
    root_ = fs::canonical(tmp_.path()).string();
    in_.managerHome = root_ + "/manager";
    in_.executable = root_ + "/bin/velmor";
    // The file has to exist, because resolving the paths of a missing executable fails.
    testing::WriteFile(root_ + "/bin/velmor", "", 0755);
    settings_ = root_ + "/claude/settings.json";
    fs::create_directories(root_ + "/claude");
    rules_ = *npmClaudeRules({in_.executable});
  }

  base::Status Run(ScriptedTerminal& t) {
    return claudePermission(base::Context::Background(), settings_, in_, t.terminal());
  }
  // For runs that must not ask: the terminal has no answers, so a question makes the run fail.
  base::Status Run() {
    ScriptedTerminal none;
    return Run(none);
  }
  SpelledJSON Settings() {
    auto parsed = agentfiles::ParseSpelled(testing::ReadFile(settings_));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : SpelledJSON();
  }
  // Reads the state from disk as a later run would. A state without the key decodes to the empty
  // record.
  npmClaudePermission Record() {
    auto state = base::Parse(testing::ReadFile(in_.managerHome + "/state.json"));
    EXPECT_TRUE(state);
    auto rec = DecodeClaudePermission(state->value("claudeReviewPermission", base::JSON()));
    EXPECT_TRUE(rec);
    return rec ? *rec : npmClaudePermission();
  }

  testing::TempDir tmp_;
  std::string root_, settings_;
  ReviewPermissionInputs in_;
  ClaudeRules rules_;
};

TEST_F(ClaudePermission, AllowKeepsTheUsersEntriesAndASecondRunChangesNothing) {
  // The user already has the second of our rules, and the mode is wider than 0600, so that both
  // the ownership and the tightening of the mode become visible below.
  testing::WriteFile(settings_,
                     R"j({"model":"x","cleanupPeriodDays":30.0,"permissions":{"allow":["Bash(ls)",")j" +
                         rules_.allow[1] + R"j("],"deny":["Bash(rm *)"]}})j",
                     0640);
  in_.claudeDecision = "allow";
  ASSERT_TRUE(Run());

  SpelledJSON s = Settings();
  // The user's two entries keep their places, and the four rules not yet present follow in rule
  // order: 0, 2, 3, 4.
  std::vector<std::string> allow = {"Bash(ls)", rules_.allow[1], rules_.allow[0], rules_.allow[2], rules_.allow[3],
                                    rules_.allow[4]};
  EXPECT_EQ(AllowOf(s, "permissions"), allow);
  // There was no autoMode section, so "$defaults" is put before our rule; a list holding our rule
  // alone would leave the defaults out.
  EXPECT_EQ(AllowOf(s, "autoMode"), (std::vector<std::string>{"$defaults", rules_.autoMode[0]}));
  EXPECT_EQ(s.Find("cleanupPeriodDays")->text, "30.0");
  EXPECT_EQ(Strings(s.Find("permissions")->Find("deny")), std::vector<std::string>{"Bash(rm *)"});
  struct stat st{};
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "settings are private whatever their mode was";

  // The rule the user had written is not claimed.
  npmClaudePermission rec = Record();
  EXPECT_EQ(rec.decision, "allow");
  EXPECT_EQ(rec.file, settings_);
  EXPECT_EQ(rec.ownedRules, (std::vector<std::string>{rules_.allow[0], rules_.allow[2], rules_.allow[3],
                                                      rules_.allow[4]}));
  EXPECT_EQ(rec.ownedAutoRules, rules_.autoMode);

  const std::string before = testing::ReadFile(settings_);
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  // Replacing a file by renaming a new one over it changes the inode even when the bytes are
  // equal, so comparing contents alone would miss a needless rewrite.
  const ino_t inode = st.st_ino;
  ASSERT_TRUE(Run());
  EXPECT_EQ(testing::ReadFile(settings_), before);
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "an unchanged file is not rewritten";
  EXPECT_EQ(Record(), rec);

  // A decline takes out exactly what we added.
  in_.claudeDecision = "decline";
  ASSERT_TRUE(Run());
  s = Settings();
  // Rules 0, 2, 3 and 4 were recorded as ours and go. Rule 1 has the same form but was never
  // recorded, so it stays.
  EXPECT_EQ(AllowOf(s, "permissions"), (std::vector<std::string>{"Bash(ls)", rules_.allow[1]}));
  // The defaults we put first stand for the agent's own: they stay.
  EXPECT_EQ(AllowOf(s, "autoMode"), std::vector<std::string>{"$defaults"});
  // Both owned lists are empty after the decline, so a further run finds nothing left to withdraw.
  EXPECT_EQ(Record(), (npmClaudePermission{.decision = "decline", .file = settings_}));
}

TEST_F(ClaudePermission, ALinkedSettingsFileKeepsItsLink) {
  fs::create_directories(root_ + "/dotfiles");
  testing::WriteFile(root_ + "/dotfiles/settings.json", R"({"permissions":{}})", 0644);
  // Renaming a new file over this path would replace the link with a regular file and leave the
  // one in dotfiles stale. The write has to land on the link's target.
  fs::create_symlink("../dotfiles/settings.json", settings_);
  in_.claudeDecision = "allow";
  ASSERT_TRUE(Run());
  EXPECT_TRUE(fs::is_symlink(settings_));
  EXPECT_EQ(AllowOf(Settings(), "permissions"), rules_.allow);
  struct stat st{};
  // stat follows the link, so this is the mode of the target, which started at 0644.
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ClaudePermission, AnUpdatedReleaseMovesTheRulesAlong) {
  // The stable command links to a versioned release; an update relinks it.
  testing::WriteFile(root_ + "/bin/velmor-1", "", 0755);
  testing::WriteFile(root_ + "/bin/velmor-2", "", 0755);
  // SetUp put a regular file here, and create_symlink fails on an existing path.
  fs::remove(in_.executable);
  fs::create_symlink("velmor-1", in_.executable);
  testing::WriteFile(settings_, R"j({"permissions":{"allow":["Bash(ls)"]}})j");
  in_.claudeDecision = "allow";
  ASSERT_TRUE(Run());
  // Ten rules: five for the stable path, then five for velmor-1.
  auto first = *npmClaudeRules({in_.executable, root_ + "/bin/velmor-1"});
  EXPECT_EQ(first.allow.size(), 10u);
  std::vector<std::string> want = {"Bash(ls)"};
  want.insert(want.end(), first.allow.begin(), first.allow.end());
  EXPECT_EQ(AllowOf(Settings(), "permissions"), want);

  fs::remove(in_.executable);
  fs::create_symlink("velmor-2", in_.executable);
  in_.claudeDecision.clear();  // the saved allow applies again
  ASSERT_TRUE(Run());
  auto second = *npmClaudeRules({in_.executable, root_ + "/bin/velmor-2"});
  want = {"Bash(ls)"};
  // The stable path's five rules are wanted by both releases and keep their places. The five for
  // velmor-1 go, and the five for velmor-2 are appended, which leaves eleven entries with the
  // user's own.
  want.insert(want.end(), first.allow.begin(), first.allow.begin() + 5);
  want.insert(want.end(), second.allow.begin() + 5, second.allow.end());
  EXPECT_EQ(AllowOf(Settings(), "permissions"), want);
  // The auto-mode text names both paths, so a new release changes the whole string: the old rule
  // must be replaced, not joined by a second one.
  EXPECT_EQ(AllowOf(Settings(), "autoMode"), (std::vector<std::string>{"$defaults", second.autoMode[0]}));
  EXPECT_EQ(Record().ownedRules, second.allow);
  EXPECT_EQ(Record().ownedAutoRules, second.autoMode);
}

TEST_F(ClaudePermission, PromptAnswersAndTheirRecords) {
  in_.interactive = true;
  // "Not now" saves nothing and the question comes again.
  ScriptedTerminal later{.answers = {""}};
  ASSERT_TRUE(Run(later));
  ASSERT_EQ(later.questions, std::vector<std::string>{"Allow Claude Code to handle Velmor reviews?"});
  EXPECT_EQ(later.notes, std::vector<std::string>{
                             "Claude can read results, submit assessments and finding decisions, and acknowledge "
                             "advisories you’ve seen. This applies only to active Velmor reviews.\n"});
  // The user is shown the exact entries that an allow would add, one per line, with the auto-mode
  // rule last.
  EXPECT_EQ(later.details[0], base::Join(rules_.allow, "\n") + "\n" + rules_.autoMode[0]);
  EXPECT_FALSE(fs::exists(settings_));
  EXPECT_FALSE(fs::exists(in_.managerHome + "/state.json"));

  // "Don't ask again" is remembered without touching the settings.
  ScriptedTerminal never{.answers = {"decline"}};
  ASSERT_TRUE(Run(never));
  EXPECT_EQ(never.questions.size(), 1u);
  EXPECT_FALSE(fs::exists(settings_));
  EXPECT_EQ(Record(), (npmClaudePermission{.decision = "decline", .file = settings_}));
  ScriptedTerminal quiet;
  // Asking is still allowed here, so the silence comes from the saved decline and not from the
  // inputs.
  ASSERT_TRUE(Run(quiet));
  EXPECT_TRUE(quiet.questions.empty()) << "a decline is asked for once";

  // The flag decides over the saved decline; a missing file is created.
  in_.claudeDecision = "allow";
  // The same terminal without answers is used again, which also shows that the flag settles the
  // matter without a question.
  ASSERT_TRUE(Run(quiet));
  EXPECT_EQ(AllowOf(Settings(), "permissions"), rules_.allow);
  // Both locks sit beside the file they guard and must be gone after a run; one left behind would
  // make the next run fail.
  for (const char* lock : {"/claude/settings.json.lock", "/manager/state.json.lock"}) {
    EXPECT_FALSE(fs::exists(root_ + lock)) << lock;
  }
}

TEST_F(ClaudePermission, RefusesWhatItMustNotOverwrite) {
  in_.interactive = true;
  // A parallel run decided while we asked.
  ScriptedTerminal racing{.answers = {"allow"}};
  // Both terminals draw on the same script, so the replacement below can pass the question on
  // after changing the state.
  auto ask = racing.terminal().ask;
  PermissionTerminal t = racing.terminal();
  // The write falls between the run's first look at the state, when there was none, and its own
  // update after the answer. The run must notice that the decision changed and give up, rather
  // than overwrite the decline with its allow.
  t.ask = [&](std::string_view q, std::string_view l, std::string_view d) {
    testing::WriteFile(in_.managerHome + "/state.json",
                       R"({"version":1,"claudeReviewPermission":{"decision":"decline","file":")" + settings_ +
                           R"(","ownedRules":[],"ownedAutoRules":[]}})");
    return ask(q, l, d);
  };
  fs::create_directories(in_.managerHome);
  auto raced = claudePermission(base::Context::Background(), settings_, in_, t);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "Claude reviewer permission changed during setup; retry to use the latest choice");
  EXPECT_FALSE(fs::exists(settings_));

  // A held lock fails at once; settings of the wrong shape change nothing.
  in_.claudeDecision = "allow";
  // An existing directory at the lock's path stands for another holder.
  fs::create_directories(settings_ + ".lock");
  auto locked = Run();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("lock " + settings_ + ": ")) << locked.error().message();
  fs::remove(settings_ + ".lock");

  // Only autoMode is malformed; permissions is absent and could be merged. The unchanged bytes
  // below show that nothing is written unless both sections are valid.
  const std::string bad = R"({"autoMode":{"allow":{}}})";
  testing::WriteFile(settings_, bad);
  auto shaped = Run();
  ASSERT_FALSE(shaped);
  EXPECT_EQ(shaped.error().message(), "invalid Claude autoMode allow rules");
  EXPECT_EQ(testing::ReadFile(settings_), bad);

  testing::WriteFile(settings_, "[]");
  auto notObject = Run();
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message(), "invalid settings at " + settings_);
}

TEST(CodexProposal, TheWordAfterTheFirstProposalFlag) {
  EXPECT_EQ(npmCodexProposal({"/v", "watch", "--proposal", "abc", "--proposal", "def"}), "abc");
  // A flag at the very end has no word after it and must not be read past the list.
  EXPECT_EQ(npmCodexProposal({"/v", "--proposal"}), "");
  EXPECT_EQ(npmCodexProposal({}), "");
}

// watch codex-policy of the built program, run for Codex homes of a
// scratch home whose installer state approves uploads everywhere with an
// anonymous token, so no service is asked.
class CodexPermissions : public ::testing::Test {
 protected:
  // The same string is the state's service, the key of its identity and grant, and the URL handed
  // to the child, so the approval applies to the service being asked about.
  static constexpr const char* kService = "http://127.0.0.1:9/api";

  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    in_.managerHome = root_ + "/manager";
    in_.executable = testing::VelmorBinary();
    in_.apiURL = kService;
    // HOME and the XDG directories all point into the scratch root, which keeps the child away
    // from the files of whoever runs the tests.
    std::vector<std::string> env = {"HOME=" + root_, "PATH=/usr/bin:/bin",
                                    "XDG_CONFIG_HOME=" + root_ + "/xdg/config",
                                    "XDG_DATA_HOME=" + root_ + "/xdg/data",
                                    "XDG_CACHE_HOME=" + root_ + "/xdg/cache",
                                    "XDG_STATE_HOME=" + root_ + "/xdg/state",
                                    // The user's own Codex home, which no call may touch.
                                    "CODEX_HOME=" + root_ + "/user-codex"};
    in_.env = base::Environment::FromEntries(env);
    for (const char* d : {"/manager", "/user-codex", "/codex-a", "/codex-b"}) fs::create_directories(root_ + d);
    // The hooks files are never created: a Codex home is taken from the directory part of its
    // path.
    hooks_ = {root_ + "/codex-a/hooks.json", root_ + "/codex-b/hooks.json"};
    State(true);
  }

  // Writes the whole state anew, so whatever an earlier step recorded in it is dropped as well.
  void State(bool granted) {
    const std::string token = std::string(build::kAnonymousTokenPrefix) + std::string(43, 'A');
    std::string grants =
        granted ? std::string(R"([{"scope":"global","api":")") + kService + R"(","approvedAt":"2026-01-02T03:04:05Z"}])"
                : "[]";
    testing::WriteFile(in_.managerHome + "/state.json",
                       std::string(R"({"version":1,"api":")") + kService + R"(","identities":{")" + kService +
                           R"(":")" + token + R"("},"credentialDirs":{")" + kService + R"(":")" + root_ +
                           R"(/creds"},"grants":)" + grants + R"(,"launcher":{"kept": 1.0}})");
  }

  // Read from disk at each Decide, so a second call sees the policies the first one recorded.
  watch::agentHookState Typed() {
    auto state = watch::readAgentHookState(in_.managerHome);
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : watch::agentHookState();
  }

  base::Status Decide(ScriptedTerminal& t) {
    return npmCodexPermissions(base::Context::Background(), hooks_, Typed(), in_, t.terminal());
  }

  testing::TempDir tmp_;
  std::string root_;
  std::vector<std::string> hooks_;
  ReviewPermissionInputs in_;
};

TEST_F(CodexPermissions, EachHomeIsAskedWithItsOwnCodexHome) {
  // Not interactive and no flag: inspected, nothing decided.
  ScriptedTerminal none;
  const std::string state = testing::ReadFile(in_.managerHome + "/state.json");
  ASSERT_TRUE(Decide(none));
  EXPECT_TRUE(none.questions.empty());
  EXPECT_EQ(testing::ReadFile(in_.managerHome + "/state.json"), state);

  in_.interactive = true;
  // Answers are used in the order of hooks_: codex-a is allowed, codex-b declined.
  ScriptedTerminal t{.answers = {"allow", "decline"}};
  ASSERT_TRUE(Decide(t));
  ASSERT_EQ(t.notes.size(), 2u);
  EXPECT_EQ(t.notes[0],
            "Codex can submit assessments and finding decisions within your saved Velmor upload approval. "
            "Settings: " +
                root_ + "/codex-a/config.toml\n");
  EXPECT_NE(t.notes[1].find(root_ + "/codex-b/config.toml"), std::string::npos);
  EXPECT_EQ(t.questions[0], "Allow Codex to handle Velmor reviews?");

  // The allowed policy is in its own home only, and recorded.
  const std::string config = root_ + "/codex-a/config.toml";
  ASSERT_TRUE(fs::exists(config));
  EXPECT_FALSE(fs::exists(root_ + "/codex-b/config.toml"));
  EXPECT_FALSE(fs::exists(root_ + "/user-codex/config.toml"));
  // A separate TOML parser reads the policy back, so the check doesn't rest on the program's own
  // reading of its file. The empty end keeps print from adding a newline to the compared text.
  auto py = base::Run(base::Context::Background(),
                      {.argv = {"python3", "-c",
                                "import sys,tomllib;print(tomllib.load(open(sys.argv[1],'rb'))['auto_review']"
                                "['extra_policy'],end='')",
                                config},
                       .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(py) << py.error().message();
  auto saved = base::Parse(testing::ReadFile(in_.managerHome + "/state.json"));
  ASSERT_TRUE(saved);
  // The record must hold the configured text exactly, and codex-a alone: the declined home leaves
  // no entry.
  EXPECT_EQ((*saved)["codexPolicies"],
            base::JSON::parse(R"([{"configPath":")" + config + R"(","extraPolicy":)" + base::Write(py->stdout_data) + "}]"));
  // The text put in the configuration is the text that was shown with the question.
  EXPECT_NE(t.details[0].find(py->stdout_data), std::string::npos);
  EXPECT_NE(testing::ReadFile(in_.managerHome + "/state.json").find(R"("launcher": {"kept": 1.0})"),
            std::string::npos)
      << "the launcher's keys stay as written";

  // The allowed policy is configured and the declined one kept declined:
  // nothing is asked or changed again.
  const std::string configured = testing::ReadFile(config);
  const std::string recorded = testing::ReadFile(in_.managerHome + "/state.json");
  ScriptedTerminal again;
  ASSERT_TRUE(Decide(again));
  EXPECT_TRUE(again.questions.empty());
  EXPECT_EQ(testing::ReadFile(config), configured);
  EXPECT_EQ(testing::ReadFile(in_.managerHome + "/state.json"), recorded);
}

TEST_F(CodexPermissions, TheFlagDecidesOnlyTheMatchingProposal) {
  // An empty decision only inspects, which is how the digest for codex-b is obtained.
  auto inspected = npmCodexPolicyCall(base::Context::Background(), hooks_[1], "", "", in_);
  ASSERT_TRUE(inspected) << inspected.error().message();
  ASSERT_EQ(inspected->policies.size(), 1u);
  EXPECT_EQ(inspected->activation, "unverified");
  EXPECT_EQ(inspected->policies[0].configPath, root_ + "/codex-b/config.toml");
  const std::string digest = npmCodexProposal(inspected->policies[0].installCommand);
  ASSERT_EQ(digest.size(), 64u);

  in_.codexDecision = "allow";
  // It has the length of a digest but matches neither home, and the run must then fail instead of
  // silently deciding nothing.
  in_.proposal = std::string(64, '0');
  ScriptedTerminal none;
  auto stale = Decide(none);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "a matching reviewed proposal is required; display the current proposal and pass its "
            "--reviewer-policy-proposal digest");

  in_.proposal = digest;
  // The digest came from codex-b, so that home is configured and codex-a is passed over. One match
  // is enough for the run to succeed.
  ASSERT_TRUE(Decide(none));
  EXPECT_TRUE(none.questions.empty());
  EXPECT_TRUE(fs::exists(root_ + "/codex-b/config.toml"));
  EXPECT_FALSE(fs::exists(root_ + "/codex-a/config.toml"));

  State(false);
  auto unapproved = Decide(none);
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(unapproved.error().message(), "upload consent is required before deciding a reviewer policy");
  in_.codexDecision.clear();
  EXPECT_TRUE(Decide(none)) << "without the flag an unapproved installation is passed over";
}

// A shell script takes the executable's place, so the arguments, the environment and each kind of
// failure can be checked apart from the real command.
TEST(CodexPolicyCall, FailuresNameTheHooksFile) {
  testing::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  const std::string stub = root + "/velmor";
  // Records what it was started with, then answers as its arguments ask.
  testing::WriteFile(stub,
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                     "env | grep -c '^CODEX_HOME=' > \"$0.count\"\n"
                     "printf '%s' \"$CODEX_HOME\" > \"$0.home\"\n"
                     "case \"$MODE\" in\n"
                     "  fail) echo '  no approval here  ' >&2; exit 3;;\n"
                     "  quiet) exit 4;;\n"
                     "  garbage) echo 'not json';;\n"
                     "  *) echo '{\"activation\":\"unverified\",\"policies\":[]}';;\n"
                     "esac\n",
                     0755);
  ReviewPermissionInputs in{.managerHome = root + "/manager", .executable = stub, .apiURL = "http://127.0.0.1:9"};
  auto call = [&](std::string mode, std::string_view decision = "", std::string_view proposal = "") {
    // CODEX_HOME is given twice, on both sides of MODE, so the replacement must leave a single
    // entry and not merely change one of them.
    in.env = base::Environment::FromEntries(
        {"PATH=/usr/bin:/bin", "CODEX_HOME=/first", "MODE=" + mode, "CODEX_HOME=/second"});
    // The home's name contains a space, which must reach the child unsplit.
    return npmCodexPolicyCall(base::Context::Background(), root + "/codex home/hooks.json", decision, proposal, in);
  };

  auto ok = call("ok", "allow", "abc");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(testing::ReadFile(stub + ".args"), "--api-url\nhttp://127.0.0.1:9\nwatch\ncodex-policy\n--manager-home\n" +
                                                   root + "/manager\n--decision\nallow\n--proposal\nabc\n");
  EXPECT_EQ(testing::ReadFile(stub + ".count"), "1\n") << "CODEX_HOME is replaced, not appended";
  EXPECT_EQ(testing::ReadFile(stub + ".home"), root + "/codex home");

  const std::string prefix = "inspect or apply Codex reviewer policy for " + root + "/codex home/hooks.json: ";
  auto failed = call("fail");
  ASSERT_FALSE(failed);
  // The child's error output becomes the reason, with the blanks around it trimmed.
  EXPECT_EQ(failed.error().message(), prefix + "no approval here");
  auto quiet = call("quiet");
  ASSERT_FALSE(quiet);
  // With nothing on the error output, the exit status is named instead, so the message never ends
  // at the prefix.
  EXPECT_EQ(quiet.error().message(), prefix + "exit status 4");
  // Here the child exits with 0, so success also depends on its output being a readable report.
  EXPECT_FALSE(call("garbage"));
  // The lambda holds the inputs by reference, so its next call uses this path.
  in.executable = root + "/missing";
  auto missing = call("ok");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(prefix)) << missing.error().message();
  EXPECT_GT(missing.error().message().size(), prefix.size()) << "the start failure is named";
}

}  // namespace review_permissions_test
}  // namespace velmor::installer
