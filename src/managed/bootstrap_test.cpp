/*
 * Exercises the bootstrap subcommands and the task offers on real files, with a temporary git
 * repository, home and config directory. The clock, the program version and the published earlier
 * wrapper are fixed by the tests, so outcomes do not follow the day or the release. Most tests
 * write wrapper texts made by Earlier or Current, run a verb, then check both the printed JSON and
 * the files left on disk. The last one passes the offered argument lists through bash to a script
 * that records what it receives. The path set with setInvokedAs is not part of the fixture, so
 * tests that depend on it set it themselves.
 */
#include "managed/bootstrap.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "managed/wrapper.h"
#include "runtimeversion/runtimeversion.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace bootstrap_test {

using testing::TempDir;

// Wrappers lie several directories below an empty root, so the parents are made first.
void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, content);
}

// An earlier wrapper the tests publish, so that an untouched older file
// can be offered an upgrade.
constexpr std::string_view kEarlierTemplate =
    "---\nname: velmor-review\ndescription: Review edited source with Velmor and reuse approved setup.\n"
    "metadata:\n{{metadata}}\n---\nEarlier body.\n";
// Earlier must render with the same template, version and range as this entry, or its text would
// not be recognized as an untouched earlier wrapper. Deps hands out a span over this array, so it
// has to outlive every test.
const EarlierBootstrap kHistory[] = {{kEarlierTemplate, "2026.11.9.6", ">=2026.11.8.7"}};

// The two differ in mode and in the last number, so a wrapper rendered with one can be told from a
// wrapper rendered with the other.
const Policy kStable{2, "stable", "", 0};
const Policy kDelayed{2, "delayed", "", 24};

// A function that returns a value cannot use ASSERT, so a failed rendering is recorded and an
// empty text returned.
std::string Earlier(const Policy& policy) {
  auto text = bootstrapText(policy, kEarlierTemplate, "2026.11.9.6", ">=2026.11.8.7");
  EXPECT_TRUE(text);
  return text ? *text : "";
}

std::string Current(const Policy& policy, std::string_view scope) {
  auto text = BootstrapTextForScope(policy, scope);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Counts in UTC, so the local time zone has no influence: At(21, 9) is 23 hours after At(20, 10).
base::Time At(int day, int hour) {
  using namespace std::chrono;
  return base::Time::FromSys(sys_days{year{2026} / 11 / day} + hours{hour});
}

// The error is read only when the expectation fails, as gtest evaluates the streamed message only
// then. A failed run gives a null document, so the caller's checks fail too.
base::JSON Parsed(const base::Result<std::string>& printed) {
  EXPECT_TRUE(printed) << printed.error().message();
  if (!printed) return {};
  auto doc = base::Parse(*printed);
  EXPECT_TRUE(doc);
  return doc ? *doc : base::JSON{};
}

// Keeps the order of the records, which is the agents wrapper before the claude one when both
// exist.
std::vector<std::string> States(const base::JSON& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc["bootstraps"]) out.push_back(b["state"].get<std::string>());
  return out;
}

// A repository whose name needs quoting, a home and a store of its own.
class BootstrapScope : public ::testing::Test {
 protected:
  // Members are initialized in the order declared, so the repository and the directories must stay
  // above the paths and the environment built from them.
  testing::gitrepo::Repo repo;
  TempDir home;
  TempDir config;
  std::string root = repo.root();
  std::string agents = root + "/.agents/skills/velmor-review/SKILL.md";
  std::string claude = root + "/.claude/skills/velmor-review/SKILL.md";
  // Dropping the XDG_ variables keeps a lock of the person running the tests out of reach; with
  // them gone only the lock under the temporary home is looked at.
  base::Environment env = base::Environment::Process()
                              .WithoutPrefix("XDG_")
                              .With("HOME", home.path())
                              .With("VELMOR_CONFIG_DIR", config.path());

  // The fixed time is the moment from which the deferral test counts its 24 hours.
  BootstrapDeps Deps() const {
    return BootstrapDeps{.cli_version = "2026.11.20.1", .now = [] { return At(20, 10); }, .earlier = kHistory};
  }
  // The repository is passed for personal runs as well, where RunBootstrap does not use it.
  base::Result<std::string> Run(std::string_view verb, bool accept = false, bool personal = false) {
    return RunBootstrap(base::Context::Background(), env,
                        BootstrapRequest{.verb = std::string(verb), .accept = accept, .personal = personal, .repo = root},
                        Deps());
  }
  Task TaskOf(const std::string& wrapper, std::string_view scope) const {
    Task t;
    t.bootstrap.path = wrapper;
    t.bootstrap.scope = std::string(scope);
    // The same version as in Deps, so task offers and subcommands inspect against one release.
    t.release = "2026.11.20.1";
    return t;
  }
};

TEST_F(BootstrapScope, StatusReportsTheWrappersFoundAndWhetherAcceptanceIsAsked) {
  // With no wrapper at all even status is an error, not an empty list.
  auto none = Run("status");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no installed bootstrap in selected scope");

  Put(claude, Current(kStable, kProjectScope));
  base::JSON one = Parsed(Run("status"));
  EXPECT_EQ(one["state"], "bootstrap_status");
  EXPECT_EQ(States(one), std::vector<std::string>{"current"});
  EXPECT_EQ(one["bootstraps"][0]["path"], claude);
  EXPECT_EQ(one["acceptance_required"], false);

  // Same path, now with the older text: status and a plain upgrade see the same record and differ
  // only in whether acceptance is asked.
  Put(claude, Earlier(kStable));
  EXPECT_EQ(Parsed(Run("status"))["acceptance_required"], false);  // status never asks
  // The raw text is checked because a parsed object would not show the order of keys. With
  // "bootstraps" right after "acceptance_required", it also shows that an empty action is left
  // out.
  auto upgrade = Run("upgrade");
  ASSERT_TRUE(upgrade);
  // Keys in byte order; the records keep their own order.
  EXPECT_TRUE(upgrade->starts_with(R"({"acceptance_required":true,"bootstraps":[{"path":)")) << *upgrade;
  EXPECT_NE(upgrade->find(R"(}],"state":"bootstrap_status"})"), std::string::npos);

  // A modified wrapper beside the outdated one must be reconciled first.
  Put(agents, Current(kStable, kProjectScope) + "local note\n");
  // One wrapper offers an upgrade but the other is not replaceable, so acceptance is not asked.
  base::JSON mixed = Parsed(Run("upgrade"));
  EXPECT_EQ(States(mixed), (std::vector<std::string>{"modified", "update_available"}));
  EXPECT_EQ(mixed["acceptance_required"], false);
  // The agents wrapper is examined first and refused, so the claude file must still hold its old
  // text.
  auto refused = Run("upgrade", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot replace modified bootstrap at " + agents + "; reconcile it manually");
  EXPECT_EQ(testing::ReadFile(claude), Earlier(kStable));
}

TEST_F(BootstrapScope, AnAcceptedUpgradeWritesBothWrappersWithTheInstalledPolicy) {
  // Only one wrapper exists, yet both are expected afterwards. The delayed policy is used so that
  // a wrapper written with the stable one would show up as a difference.
  Put(claude, Earlier(kDelayed));
  base::JSON out = Parsed(Run("upgrade", true));
  EXPECT_EQ(out["state"], "bootstrap_upgraded");
  EXPECT_EQ(out["acceptance_required"], false);
  EXPECT_EQ(States(out), (std::vector<std::string>{"current", "current"}));
  EXPECT_EQ(out["bootstraps"][0]["path"], agents);
  EXPECT_EQ(testing::ReadFile(agents), Current(kDelayed, kProjectScope));
  EXPECT_EQ(testing::ReadFile(claude), Current(kDelayed, kProjectScope));
  // Accepting again changes nothing and still reports both.
  EXPECT_EQ(States(Parsed(Run("upgrade", true))), (std::vector<std::string>{"current", "current"}));
}

// What was inspected is what may be replaced: an edit made after the
// inspection stays, and the upgrade asks for a new look.
TEST_F(BootstrapScope, AWrapperEditedAfterItsInspectionIsNotReplaced) {
  Put(claude, Earlier(kStable));
  BootstrapDeps deps = Deps();
  // One added line is enough to make the text match neither the current wrapper nor the earlier
  // one.
  const std::string edited = Earlier(kStable) + "my own line\n";
  // Runs between the inspection and the second read. The record already says "update_available"
  // then, so only the comparison of the new bytes can stop the upgrade.
  deps.inspected = [&](const std::string& path) {
    if (path == claude) Put(claude, edited);
  };
  auto refused = RunBootstrap(base::Context::Background(), env,
                              BootstrapRequest{.verb = "upgrade", .accept = true, .repo = root}, deps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bootstrap changed during inspection; inspect it again");
  EXPECT_EQ(testing::ReadFile(claude), edited);
  // The refusal comes before any write, so the absent wrapper was not created either.
  EXPECT_FALSE(std::filesystem::exists(agents));
}

TEST_F(BootstrapScope, WrappersWithDifferentPoliciesRefuseEverySubcommand) {
  Put(agents, Current(kStable, kProjectScope));
  Put(claude, Current(kDelayed, kProjectScope));
  // Covers the three verbs and the accepted upgrade, as the policies are compared before the verbs
  // part ways.
  for (auto [verb, accept] : {std::pair{"status", false}, {"upgrade", false}, {"upgrade", true}, {"defer", false}}) {
    SCOPED_TRACE(std::string(verb) + (accept ? " --accept" : ""));
    auto r = Run(verb, accept);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bootstrap policies disagree; reconcile them before upgrading");
  }
  // The defer run failed before it opened the store, so no deferral was saved.
  EXPECT_FALSE(std::filesystem::exists(config / "managed/bootstrap-deferrals"));
}

TEST_F(BootstrapScope, AnInstallerManagedPersonalWrapperIsNotReplaced) {
  std::string personal = home / ".agents/skills/velmor-review/SKILL.md";
  std::string earlier = Earlier(kStable);
  Put(personal, earlier);
  // A valid lock needs a positive version and an entry with a non-empty source and sourceType;
  // without one of them the run would end in an error and not in the installer's notice.
  Put(home / ".agents/.skill-lock.json",
      R"({"version":3,"skills":{"velmor-review":{"source":"velmor/skills","sourceType":"github"}}})");
  base::JSON out = Parsed(Run("upgrade", true, true));
  EXPECT_EQ(out["state"], "external_update_required");
  EXPECT_EQ(out["acceptance_required"], false);
  EXPECT_EQ(out["bootstraps"][0]["update_manager"], "skills");
  // The notice stands both in the record and at the top level.
  EXPECT_EQ(out["action"], out["bootstraps"][0]["action"]);
  EXPECT_EQ(testing::ReadFile(personal), earlier);
  // An upgrade that went ahead would have created the claude wrapper too.
  EXPECT_FALSE(std::filesystem::exists(home / ".claude/skills"));
  // Nor is it an offer for the upgrade command.
  EXPECT_EQ(Parsed(Run("upgrade", false, true))["acceptance_required"], false);
}

TEST_F(BootstrapScope, ADeferralSilencesTaskOffersOfTheRepositoryForADay) {
  Put(claude, Earlier(kStable));
  Task task = TaskOf(claude, kProjectScope);
  // The defer run finds its store through VELMOR_CONFIG_DIR, while the offers are given a path.
  // Both must mean the same directory, or the deferral would not be seen.
  std::string store = config / "managed";
  // Shows that there is an offer before the deferral, so the empty list further down is the
  // deferral's doing.
  ASSERT_EQ(managedBootstrapUpdates(env, store, task, At(20, 10), kHistory).size(), 1u);

  base::JSON deferred = Parsed(Run("defer"));
  EXPECT_EQ(deferred["state"], "bootstrap_deferred");
  EXPECT_EQ(States(deferred), std::vector<std::string>{"update_available"});
  // Deferred at At(20, 10): after 23 hours the offer is still silent, and at exactly 24 hours it
  // is back, so the end of the span is not included.
  EXPECT_TRUE(managedBootstrapUpdates(env, store, task, At(21, 9), kHistory).empty());
  EXPECT_EQ(managedBootstrapUpdates(env, store, task, At(21, 10), kHistory).size(), 1u);

  // A linked worktree is the same repository: the deferral holds there.
  std::string linked = repo.tmp() + "/linked";
  // Gives the new worktree a commit to check out. The wrapper is not committed, so it has to be
  // written there separately.
  repo.git({"commit", "-q", "--allow-empty", "-m", "base"});
  repo.git({"worktree", "add", "-q", linked});
  std::string linkedWrapper = linked + "/.claude/skills/velmor-review/SKILL.md";
  Put(linkedWrapper, Earlier(kStable));
  EXPECT_TRUE(managedBootstrapUpdates(env, store, TaskOf(linkedWrapper, kProjectScope), At(21, 9), kHistory).empty());
  // Status still shows the offer.
  EXPECT_EQ(States(Parsed(Run("status"))), std::vector<std::string>{"update_available"});
}

TEST_F(BootstrapScope, TaskOffersSkipCurrentWrappersAndReportTheRest) {
  Put(agents, Current(kStable, kProjectScope) + "local note\n");
  Put(claude, Current(kStable, kProjectScope));
  // The task names the claude wrapper, but both wrappers of the scope are inspected, and the
  // modified agents one is reported. An empty store path means that no deferral is looked up.
  std::vector<BootstrapUpdate> offers = managedBootstrapUpdates(env, "", TaskOf(claude, kProjectScope), At(20, 10));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].state, "modified");
  // Commands are attached only to an available update.
  EXPECT_TRUE(offers[0].defer_command.empty());

  // A wrapper that cannot be read does not fail the result.
  std::filesystem::remove(agents);
  // A FIFO exists, so it is not skipped as missing, but it is no regular file and cannot be
  // inspected. A plain blocking open for reading would wait for a writer.
  ASSERT_EQ(::mkfifo(agents.c_str(), 0600), 0);
  offers = managedBootstrapUpdates(env, "", TaskOf(claude, kProjectScope), At(20, 10));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].path, agents);
  EXPECT_EQ(offers[0].state, "inspection_failed");
  // A literal on purpose of comparison with kBootstrapRevision, so it must be changed whenever
  // that revision changes.
  EXPECT_EQ(offers[0].available, "2026.11.10.3");
  EXPECT_EQ(offers[0].action,
            "Could not inspect this wrapper. Run velmor bootstrap status in its installation scope and reconcile it "
            "manually. The current task can continue.");

  std::filesystem::remove(agents);
  Put(claude, Earlier(kStable));
  // With no known program path there is no command to hand out, so the outdated wrapper is
  // reported as "inspection_failed" instead of being offered.
  runtimeversion::setInvokedAs("");
  offers = managedBootstrapUpdates(env, "", TaskOf(claude, kProjectScope), At(20, 10), kHistory);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].state, "inspection_failed");
  EXPECT_TRUE(offers[0].action.starts_with("Could not locate the maintenance executable."));
  EXPECT_TRUE(offers[0].upgrade_command.empty());
}

// The argument lists an agent is handed run as they are, through a shell,
// however awkward the paths.
TEST(BootstrapCommandLines, RunThroughAShellWithTheirArgumentsIntact) {
  // The spaces and single quotes in these names are what a careless join into a shell line would
  // break.
  TempDir dir;
  std::string bin = dir / "it's a bin";
  std::string root = dir / "my 'quoted' repo";
  std::string home = dir / "home of 'me'";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root);
  testing::gitrepo::gitIn(root, {"init", "-q"});
  std::string exe = bin + "/velmor";
  std::string record = dir / "argv";
  // Writes each argument on its own line to the file named by RECORD, so an argument that the
  // shell split would show as extra lines.
  testing::WriteFile(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n", 0755);
  runtimeversion::setInvokedAs(exe);

  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'.
  auto quote = [](const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  base::Environment env = base::Environment::Process().WithoutPrefix("XDG_").With("HOME", home);
  // An ASSERT in a lambda leaves only the lambda, so after a failed run the test itself goes on.
  auto runs = [&](const std::vector<std::string>& line, const base::Environment& shellEnv) {
    std::string shell;
    for (const std::string& word : line) shell += (shell.empty() ? "" : " ") + quote(word);
    base::Command run{.argv = {"bash", "-c", shell}};
    run.env = shellEnv.With("RECORD", record).Entries();
    ASSERT_TRUE(base::Run(base::Context::Background(), run));
    std::string expected;
    // Starts at 1 because the program's own path is not among the arguments the script sees.
    for (std::size_t i = 1; i < line.size(); ++i) expected += line[i] + "\n";
    EXPECT_EQ(testing::ReadFile(record), expected);
  };
  // No lock exists yet, so the personal wrapper gets an upgrade command of its own in this loop.
  // The lock has to be written after it.
  for (std::string_view scope : {kProjectScope, kPersonalScope}) {
    SCOPED_TRACE(scope);
    std::string base = scope == kProjectScope ? root : home;
    std::string wrapper = base + "/.agents/skills/velmor-review/SKILL.md";
    Put(wrapper, Earlier(kStable));
    Task task;
    task.bootstrap = {.path = wrapper, .scope = std::string(scope)};
    task.release = "2026.11.20.1";
    auto offers = managedBootstrapUpdates(env, "", task, At(20, 10), kHistory);
    ASSERT_EQ(offers.size(), 1u);
    const BootstrapUpdate& offer = offers[0];
    std::vector<std::string> scopeArgs =
        scope == kProjectScope ? std::vector<std::string>{"--repo", root} : std::vector<std::string>{"--personal"};
    std::vector<std::string> defer{exe, "bootstrap", "defer"};
    std::vector<std::string> upgrade{exe, "bootstrap", "upgrade", "--accept"};
    defer.insert(defer.end(), scopeArgs.begin(), scopeArgs.end());
    upgrade.insert(upgrade.end(), scopeArgs.begin(), scopeArgs.end());
    EXPECT_EQ(offer.defer_command, defer);
    EXPECT_EQ(offer.upgrade_command, upgrade);
    EXPECT_NE(offer.action.find(scope == kProjectScope ? "this repository’s" : "your personal"), std::string::npos);
    EXPECT_TRUE(offer.action.ends_with(" The task keeps its release and update policy.")) << offer.action;

    // The program is the recording script, so neither command changes the wrapper or stores a
    // deferral.
    runs(offer.defer_command, env);
    runs(offer.upgrade_command, env);
  }

  // A personal wrapper the skills installer owns: only the deferral is
  // ours to hand out, and the installer's own command found on PATH.
  Put(home + "/.agents/.skill-lock.json",
      R"({"version":3,"skills":{"velmor-review":{"source":"velmor/skills","sourceType":"github"}}})");
  // The installer's command starts with a bare npx, so a copy of the recording script under that
  // name, first on PATH, receives it.
  testing::WriteFile(bin + "/npx", testing::ReadFile(exe), 0755);
  Task task;
  task.bootstrap = {.path = home + "/.agents/skills/velmor-review/SKILL.md", .scope = std::string(kPersonalScope)};
  task.release = "2026.11.20.1";
  auto offers = managedBootstrapUpdates(env, "", task, At(20, 10), kHistory);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].update_manager, "skills");
  EXPECT_EQ(offers[0].defer_command, (std::vector<std::string>{exe, "bootstrap", "defer", "--personal"}));
  EXPECT_TRUE(offers[0].upgrade_command.empty());
  EXPECT_TRUE(offers[0].action.starts_with("Display this notice verbatim")) << offers[0].action;
  runs(offers[0].defer_command, env);
  runs(offers[0].manual_update_command, env.With("PATH", bin + ":" + env.Get("PATH")));
  // Clears the path of the script, which lies in the temporary directory, so that it is not left
  // set for tests that run later.
  runtimeversion::setInvokedAs("");
}

}  // namespace bootstrap_test
}  // namespace velmor::managed
