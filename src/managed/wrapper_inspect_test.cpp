/*
 * Checks the inspection of wrappers, the wording of the offer, deferrals and the reading of
 * installer locks against real files in temporary directories. The wrappers are rendered by the
 * same functions the program uses, or written by hand where no rendering may match. Since the
 * program's own history is empty, tests that need an upgradable wrapper pass kHistory to the
 * lower-case functions, and one test goes through the public functions to show the difference. The
 * fixture at the end adds a home and a state directory, so that the order in which lock files are
 * searched can be observed.
 */
#include "managed/wrapper_inspect.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "managed/wrapper.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace wrapper_inspect_test {

using testing::TempDir;

// Creates the parent directories first, because the wrapper and lock paths used here lie several
// levels below the temporary directory.
void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, content);
}

// A published history of two wrappers, standing in for the program's own
// (which is empty): an unversioned legacy text and a versioned one.
constexpr std::string_view kLegacyTemplate =
    "---\nname: velmor-review\ndescription: Review edited source with Velmor and reuse approved setup.\n"
    "metadata:\n{{metadata}}\n---\nLegacy body.\n{{upgrade_prompt_rules}}\n";
// Uses another shared section and another body than the legacy template, so a text rendered from
// one never equals a text rendered from the other.
constexpr std::string_view kVersionedTemplate =
    "---\nname: velmor-review\ndescription: Review edited source with Velmor and reuse approved setup.\n"
    "metadata:\n{{metadata}}\n---\nBody of the ninth.\n{{final_review_rules}}\n";
// The revision and range are part of the rendering: a test must pass the same pair to Rendered for
// its text to be recognised.
const EarlierBootstrap kHistory[] = {
    {kLegacyTemplate, "", ""},
    {kVersionedTemplate, "2026.11.9.6", ">=2026.11.8.7"},
};

// Two policies that render differently, which lets the tests show that recognition depends on the
// policy given.
const Policy kStable{2, "stable", "", 0};
const Policy kPinned{2, "pinned", "2026.11.9.6", 0};

// A failed rendering is reported and yields an empty text, so the caller runs on. The streamed
// message is evaluated only when the expectation fails, which is why error() may be used there.
std::string Rendered(const Policy& policy, std::string_view tmpl, std::string_view revision, std::string_view range) {
  auto text = bootstrapText(policy, tmpl, revision, range);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

std::string Current(const Policy& policy, std::string_view scope) {
  auto text = BootstrapTextForScope(policy, scope);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// A wrapper with protocol 2 and the stable policy but a body no template has, so it can be read
// yet equals no rendering. The metadata argument needs its own two-space indent and no final line
// end, as it is placed between the policy line and the closing dashes.
std::string Hand(std::string_view metadata) {
  return "---\nname: velmor-review\ndescription: d\nmetadata:\n  velmor-protocol: \"2\"\n"
         "  velmor-update-policy: stable\n" +
         std::string(metadata) + "\n---\nEdited by hand.\n";
}

// Runs each wrapper through the classification with kHistory. The expected cli_range is the
// offered one, except where the wrapper's own range excludes the running release.
TEST(InspectBootstrapTest, ClassifiesInstalledWrappers) {
  std::string changed = Current(kStable, kProjectScope);
  // Flips the lowest bit of the last byte but one. The length and the front matter stay the same,
  // so only the exact comparison can notice the change.
  changed[changed.size() - 2] ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::string_view scope;
    std::string_view running;
    const char* state;
    const char* installed;
    const char* cli_range;
    std::optional<bool> compatible;
    // Text the action must contain; an empty string means that the action itself must be empty.
    const char* action_has;
  };
  const std::vector<Case> cases = {
      {"current project", Current(kStable, kProjectScope), kProjectScope, "2026.11.20.1", "current", "2026.11.10.3",
       ">=2026.11.10.3", true, ""},
      {"current personal", Current(kPinned, kPersonalScope), kPersonalScope, "2026.11.20.1", "current",
       "2026.11.10.3", ">=2026.11.10.3", true, ""},
      {"one byte changed", changed, kProjectScope, "2026.11.20.1", "modified", "2026.11.10.3", ">=2026.11.10.3", true,
       "modified content alone is not an upgrade offer"},
      {"earlier pinned", Rendered(kPinned, kVersionedTemplate, "2026.11.9.6", ">=2026.11.8.7"), kProjectScope,
       "2026.11.20.1", "update_available", "2026.11.9.6", ">=2026.11.10.3", true, "this repository’s skill files"},
      {"legacy personal", Rendered(kStable, kLegacyTemplate, "", ""), kPersonalScope,
       "2026.11.20.1", "update_available", "", ">=2026.11.10.3", std::nullopt, "your personal skill files"},
      {"earlier, release too old for the offer", Rendered(kStable, kVersionedTemplate, "2026.11.9.6", ">=2026.11.8.7"),
       kProjectScope, "2026.11.9.1", "incompatible", "2026.11.9.6", ">=2026.11.10.3", false,
       "Use a CLI matching the offered skill's velmor-cli-range"},
      {"earlier under a development build", Rendered(kStable, kVersionedTemplate, "2026.11.9.6", ">=2026.11.8.7"),
       kProjectScope, "2026.12.16.1-dev", "update_available", "2026.11.9.6", ">=2026.11.10.3", std::nullopt,
       "velmor bootstrap upgrade with the same scope"},
      {"newer revision", Hand("  velmor-bootstrap-version: 2026.11.12.1\n  velmor-cli-range: \">=2026.11.10.1\""),
       kProjectScope, "2026.11.20.1", "newer", "2026.11.12.1", ">=2026.11.10.3", true, ""},
      {"range excludes the release", Hand("  velmor-bootstrap-version: 2026.11.10.3\n  velmor-cli-range: \">=2027.1.1.1\""),
       kProjectScope, "2026.11.20.1", "incompatible", "2026.11.10.3", ">=2027.1.1.1", false,
       "matching the wrapper's velmor-cli-range"},
      {"range checked only for releases",
       Hand("  velmor-bootstrap-version: 2026.11.10.3\n  velmor-cli-range: \">=2027.1.1.1\""), kProjectScope,
       "2026.12.16.1-dev", "modified", "2026.11.10.3", ">=2026.11.10.3", std::nullopt, "Preserve local edits"},
  };
  // The cases come in pairs that differ in little. The same earlier text is offered an upgrade
  // under 2026.12.16.1-dev but is incompatible under 2026.11.9.1, and the same hand-written range
  // is refused by a stable release but ignored by a development build, where the wrapper ends as
  // modified.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "SKILL.md";
    Put(path, c.text);
    BootstrapUpdate u;
    // Every state, incompatible included, is a successful inspection; only a read, range or
    // rendering error would end the test here.
    ASSERT_TRUE(inspectBootstrap(path, c.scope, c.running, kHistory, u));
    EXPECT_EQ(u.path, path);
    EXPECT_EQ(u.scope, c.scope);
    EXPECT_EQ(u.state, c.state);
    // Ties the flag to the state in both directions, so no other state may carry an offer.
    EXPECT_EQ(u.upgrade_available, u.state == "update_available");
    EXPECT_EQ(u.installed, c.installed);
    EXPECT_EQ(u.available, "2026.11.10.3");
    EXPECT_EQ(u.cli_range, c.cli_range);
    // Unset and false are different answers: unset means that no range was checked, as for the
    // legacy wrapper or a development build.
    EXPECT_EQ(u.compatible, c.compatible);
    if (*c.action_has == '\0') {
      EXPECT_EQ(u.action, "");
    } else {
      EXPECT_NE(u.action.find(c.action_has), std::string::npos) << u.action;
    }
  }
}

// Puts the same earlier text before the public functions and before those given kHistory, so the
// history alone decides whether it is known.
TEST(InspectBootstrapTest, OnlyThePublishedHistoryIsOfferedAnUpgrade) {
  TempDir dir;
  std::string path = dir / "SKILL.md";
  std::string earlier = Rendered(kPinned, kVersionedTemplate, "2026.11.9.6", ">=2026.11.8.7");
  Put(path, earlier);
  // The program has published no earlier wrapper: the same text is a
  // local edit to it.
  BootstrapUpdate u;
  // The text has an older revision and a range the release satisfies, so the missing history entry
  // is all that keeps it from being offered.
  ASSERT_TRUE(InspectBootstrap(path, kProjectScope, "2026.11.20.1", u));
  EXPECT_EQ(u.state, "modified");
  EXPECT_FALSE(RecognizedBootstrap(earlier, kPinned));
  // Either scope's rendering is recognised, because recognition is not told where the wrapper was
  // installed.
  EXPECT_TRUE(RecognizedBootstrap(Current(kPinned, kPersonalScope), kPinned));
  EXPECT_TRUE(RecognizedBootstrap(Current(kPinned, kProjectScope), kPinned));
  // Recognition renders with the installed policy: the same text under
  // another policy is not ours.
  EXPECT_FALSE(RecognizedBootstrap(Current(kPinned, kProjectScope), kStable));
  EXPECT_TRUE(recognizedBootstrap(earlier, kPinned, kHistory));
  // The earlier text was rendered with the pinned policy, so rendering the history with the stable
  // one gives other bytes.
  EXPECT_FALSE(recognizedBootstrap(earlier, kStable, kHistory));
}

// The caller needs to know which wrapper failed, so path, scope and offered revision must be
// present although no state was reached.
TEST(InspectBootstrapTest, ReadFailuresComeWithThePartialRecord) {
  TempDir dir;
  BootstrapUpdate u;
  auto missing = InspectBootstrap(dir / "none/SKILL.md", kPersonalScope, "2026.11.20.1", u);
  ASSERT_FALSE(missing);
  // The not-exist error has to arrive unwrapped, since callers use it to tell a missing wrapper
  // from a broken one.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(u.path, dir / "none/SKILL.md");
  EXPECT_EQ(u.scope, "personal");
  EXPECT_EQ(u.state, "");
  EXPECT_EQ(u.available, "2026.11.10.3");

  // A FIFO in the wrapper's place is refused without waiting for a writer.
  std::string fifo = dir / "SKILL.md";
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a plain
  // open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(InspectBootstrap(fifo, kProjectScope, "2026.11.20.1", u));
  EXPECT_EQ(u.state, "");
}

// Checks what both scopes share in the loop and then what differs, including how the guidance is
// joined to the question.
TEST(BootstrapUpgradeOfferTest, WordsTheQuestionForTheScope) {
  std::string personal = BootstrapUpgradeOffer(kPersonalScope);
  std::string project = BootstrapUpgradeOffer(kProjectScope);
  for (const std::string& offer : {personal, project}) {
    EXPECT_TRUE(offer.starts_with("## Skill upgrade decisions\n\n")) << offer;
    EXPECT_NE(offer.find("Present choices in this order: ‘Update skill (recommended)’, ‘Maybe later’."),
              std::string::npos);
  }
  EXPECT_NE(personal.find("‘A new version of the Velmor skill is available. Update your personal skill files now? "
                          "Your current version still works.’"),
            std::string::npos);
  // The leading space is part of the check: personal guidance continues the line, while the
  // project guidance further down must follow a blank line.
  EXPECT_TRUE(personal.ends_with(" Apply an accepted personal update locally without creating a pull request."));
  // The personal guidance itself ends in "creating a pull request.", so the search includes "for",
  // which belongs to the project question.
  EXPECT_EQ(personal.find("pull request for"), std::string::npos);
  EXPECT_NE(project.find("Update this repository’s skill files now, using a skill-only pull request for committed "
                         "files? Your current version still works.’"),
            std::string::npos);
  EXPECT_NE(project.find("\n\nBefore applying an accepted update, check which skill files exist in Git HEAD."),
            std::string::npos);
}

// Takes one deferral made on 20 November at 10:00 and varies the time, the revision and the
// identity in turn.
TEST(BootstrapDeferralTest, HoldsForADayAndOnlyForTheDeferredRevision) {
  TempDir dir;
  Store store{.root = dir.path()};
  // A time in November 2026, counted in UTC because sys_days is; the stored text compared below
  // therefore does not depend on the machine's time zone.
  auto at = [](int day, int hour, int minute) {
    using namespace std::chrono;
    return base::Time::FromSys(sys_days{year{2026} / 11 / day} + hours{hour} + minutes{minute});
  };
  // Before anything is written the record is missing, which counts as no deferral.
  EXPECT_FALSE(BootstrapDeferred(store, "project:/repo/.git", "2026.11.10.3", at(20, 10, 0)));
  ASSERT_TRUE(DeferBootstrap(store, "project:/repo/.git", "2026.11.10.3", at(20, 10, 0)));
  // One minute short of 24 hours still holds; the next line is exactly 24 hours and no longer
  // does.
  EXPECT_TRUE(BootstrapDeferred(store, "project:/repo/.git", "2026.11.10.3", at(21, 9, 59)));
  EXPECT_FALSE(BootstrapDeferred(store, "project:/repo/.git", "2026.11.10.3", at(21, 10, 0)));
  // An hour after the deferral it would still hold, so only the other revision makes this false.
  // The line after it does the same with another identity, whose digest names another file.
  EXPECT_FALSE(BootstrapDeferred(store, "project:/repo/.git", "2026.11.11.1", at(20, 11, 0)));
  EXPECT_FALSE(BootstrapDeferred(store, "personal:/home/u", "2026.11.10.3", at(20, 11, 0)));

  // One record per identity, named by its digest; a damaged one defers
  // nothing.
  auto names = std::filesystem::directory_iterator(dir / "bootstrap-deferrals");
  // Just one deferral was written, so the first entry of the directory is its record.
  std::string record = names->path().string();
  // 64 hex digits of the SHA-256 digest and the five characters of ".json".
  EXPECT_EQ(names->path().filename().string().size(), 64 + 5);
  // The expected text stops after the seconds, leaving open how the zone is written.
  EXPECT_NE(testing::ReadFile(record).find(R"("version":"2026.11.10.3","until":"2026-11-21T10:00:00)"),
            std::string::npos);
  // Cuts the JSON off after a key. The time asked for below lies within the deferral, so the false
  // answer comes from the damage and not from expiry.
  testing::WriteFile(record, "{\"version\":");
  EXPECT_FALSE(BootstrapDeferred(store, "project:/repo/.git", "2026.11.10.3", at(20, 11, 0)));
}

// Separates three outcomes: no entry, a valid entry, and a lock that cannot be relied on, which
// must be an error and not a plain false.
TEST(SkillsLockTest, AnswersForEachShapeOfLockFile) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool has;
    // The start of the expected message, which must be followed directly by the path; nullptr
    // means that the call succeeds and has is compared.
    const char* error;
  };
  const Case cases[] = {
      {"missing", nullptr, false, nullptr},
      {"not JSON", "{", false, "inspect skills installer lock "},
      {"version zero", R"({"version":0,"skills":{}})", false, "invalid skills installer lock at "},
      {"version not a number", R"({"version":"3","skills":{}})", false, "invalid skills installer lock at "},
      {"no skills", R"({"version":3})", false, "invalid skills installer lock at "},
      {"skills not an object", R"({"version":3,"skills":[]})", false, "invalid skills installer lock at "},
      {"other skills only", R"({"version":3,"skills":{"other":{"source":"a/b","sourceType":"github"}}})", false,
       nullptr},
      {"valid entry",
       R"({"version":3,"extra":1,"skills":{"velmor-review":{"source":"velmor/skills","sourceType":"github","x":2}}})",
       true, nullptr},
      {"empty source", R"({"version":3,"skills":{"velmor-review":{"source":"","sourceType":"github"}}})", false,
       "invalid velmor-review entry in skills installer lock at "},
      {"no source type", R"({"version":3,"skills":{"velmor-review":{"source":"velmor/skills"}}})", false,
       "invalid velmor-review entry in skills installer lock at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so "missing" finds nothing even though the directory is
    // shared.
    std::string path = dir / (std::string(c.name) + ".json");
    if (c.content != nullptr) testing::WriteFile(path, c.content);
    auto has = SkillsLockHasBootstrap(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(has);
      EXPECT_TRUE(has.error().message().starts_with(std::string(c.error) + path)) << has.error().message();
      // A failed result holds no value, so the checks below are left out for it.
      continue;
    }
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.has);
  }
  // As with the wrapper, a FIFO must be refused without waiting for a writer.
  std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(SkillsLockHasBootstrap(fifo));
}

// Keeps the home directory and the XDG state directory apart, so a test can place a lock in either
// one and see which is used.
class ManagedInspection : public ::testing::Test {
 protected:
  TempDir home;
  TempDir state;
  // Built from home, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string wrapper = home / ".agents/skills/velmor-review/SKILL.md";
  static constexpr const char* kLock = R"({"version":3,"skills":{"velmor-review":{"source":"s","sourceType":"github"}}})";

  // Inspects with a fresh record and a release that satisfies the offered range, so a legacy
  // wrapper comes out as update_available and not as incompatible.
  BootstrapUpdate Inspect(const base::Environment& env, std::string_view scope = kPersonalScope) {
    BootstrapUpdate u;
    auto st = inspectManagedBootstrap(wrapper, scope, "2026.11.20.1", home.path(), env, kHistory, u);
    EXPECT_TRUE(st) << st.error().message();
    return u;
  }
};

// Follows one wrapper while lock files appear, move and disappear. The steps build on each other:
// each relies on the files the earlier ones left.
TEST_F(ManagedInspection, APersonalWrapperTheInstallerListsIsItsToUpdate) {
  Put(wrapper, Rendered(kStable, kLegacyTemplate, "", ""));
  base::Environment noState;
  base::Environment withState = base::Environment().With("XDG_STATE_HOME", state.path());

  // XDG_STATE_HOME is set but neither place has a lock yet, so the wrapper has no manager.
  BootstrapUpdate plain = Inspect(withState);
  EXPECT_EQ(plain.state, "update_available");
  EXPECT_EQ(plain.update_manager, "");

  // Under XDG_STATE_HOME the lock lies in skills/, under the home directory in .agents/.
  Put(state / "skills/.skill-lock.json", kLock);
  BootstrapUpdate listed = Inspect(withState);
  // The manager does not change the classification; it adds the manual command and changes the
  // action.
  EXPECT_EQ(listed.state, "update_available");
  EXPECT_EQ(listed.update_manager, "skills");
  EXPECT_EQ(listed.manual_update_command,
            (std::vector<std::string>{"npx", "skills", "update", "velmor-review", "--global"}));
  EXPECT_TRUE(listed.action.starts_with(
      "Display this notice verbatim in your reply, including the complete command: \"Your personal Velmor skill is "
      "managed by npx skills. To check for and install its update, run `npx skills update velmor-review --global` "
      "yourself.\""))
      << listed.action;
  // The lock was found where the user's own npx run would look, so no advice about the environment
  // is needed.
  EXPECT_EQ(listed.action.find("XDG_STATE_HOME unset"), std::string::npos);
  // Repository wrappers are never the installer's.
  EXPECT_EQ(Inspect(withState, kProjectScope).update_manager, "");

  // Found only in the home directory's lock while XDG_STATE_HOME points
  // elsewhere: the user must run npx against that same lock.
  std::filesystem::remove(state / "skills/.skill-lock.json");
  Put(home / ".agents/.skill-lock.json", kLock);
  EXPECT_NE(Inspect(withState).action.find(" Tell the user to run the command with XDG_STATE_HOME unset"),
            std::string::npos);
  // The same home lock with XDG_STATE_HOME not set at all: there is nothing to unset, so the
  // advice must be absent.
  BootstrapUpdate homeOnly = Inspect(noState);
  EXPECT_EQ(homeOnly.update_manager, "skills");
  EXPECT_EQ(homeOnly.action.find("XDG_STATE_HOME unset"), std::string::npos);

  // A modified wrapper keeps its own note in front of the notice.
  Put(wrapper, "---\nname: velmor-review\nmetadata:\n  velmor-protocol: \"2\"\n  velmor-update-policy: stable\n---\n");
  // The home lock written above is still in place, which is why the notice appears here as well.
  BootstrapUpdate modified = Inspect(noState);
  EXPECT_EQ(modified.state, "modified");
  EXPECT_TRUE(modified.action.starts_with("Local skill content differs.")) << modified.action;
  EXPECT_NE(modified.action.find(" Display this notice verbatim"), std::string::npos);
}

// A lock that exists but is invalid stops the search with an error instead of passing it on to the
// next place.
TEST_F(ManagedInspection, ABadLockEndsTheInspection) {
  // A current wrapper inspects without error, so the failure can only come from the lock.
  Put(wrapper, Current(kStable, kPersonalScope));
  Put(state / "skills/.skill-lock.json", R"({"version":1})");
  // This lock is valid and names the wrapper; were the bad one skipped, the inspection would
  // succeed.
  Put(home / ".agents/.skill-lock.json", kLock);
  BootstrapUpdate u;
  // The empty version checks no range, which leaves the lock as the only thing under test.
  auto st = inspectManagedBootstrap(wrapper, kPersonalScope, "", home.path(),
                                    base::Environment().With("XDG_STATE_HOME", state.path()), kHistory, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid skills installer lock at " + (state / "skills/.skill-lock.json"));
}

}  // namespace wrapper_inspect_test
}  // namespace velmor::managed
