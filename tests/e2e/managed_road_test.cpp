// The road of one managed review through built programs only: a checkout
// with a skill wrapper, a release of the program published by the
// stand-in under a signed catalog, prepare installing and probing it and
// handing over to it, the approval given in the browser, and the task
// driven to "complete" inside that release; then the roads that leave it
// where a step changes: an update policy of "manual", a catalog out of
// reach, a release changed or deleted under the task, and an approval
// without a login.
//
// The program the agent starts is velmor-loopback-releases, which trusts
// the test key's catalog from the stand-in's downloads endpoint; the
// release published is the same executable, stripped as releases ship.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "e2e/bench_state.h"
#include "e2e/setup_page.h"
#include "ferrowick/config_store.h"
#include "ferrowick/response_error.h"
#include "managed/instructions.h"
#include "managed/selection.h"
#include "managed/store.h"
#include "managed/wrapper.h"
#include "standin/accounts.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "standin/workspace_reviews.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "support/release_test_key.h"
#include "support/tempdir.h"
#include "e2e/task_result.h"

namespace velmor::managed_road_e2e {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using e2e::ParsedResult;
using e2e::TextField;

constexpr const char* kProgram = VELMOR_LOOPBACK_RELEASES_BIN;
constexpr const char* kRelease = "2026.12.20.1";
constexpr const char* kNewerRelease = "2026.12.21.1";
// Where a request for the catalog finds nothing listening.
constexpr const char* kUnreachableDownloads = "http://127.0.0.1:9/cli";

// The release archive of the program, made once per test process: the
// executable without debug information, as releases ship.
const std::string& releaseArchive() {
  static const std::string archive = [] {
    testing::TempDir scratch;
    const std::string exe = testing::InstallRelease(scratch.path(), kRelease, kProgram);
    return standin::ReleaseArchive(testing::ReadFile(exe));
  }();
  return archive;
}

// Where the record bench is not of the shape of ours: a member ours lacks,
// one of another JSON type, or members in another order than ours writes
// them. where names the record.
void shapeDiffs(const base::JSON& ours, const base::JSON& bench, const std::string& where,
                std::vector<std::string>& diffs) {
  if (ours.type() != bench.type()) {
    diffs.push_back(fmt::format("{}: {} where the program writes {}", where, bench.type_name(), ours.type_name()));
    return;
  }
  if (!ours.is_object()) return;
  std::size_t last = 0;
  for (const auto& [key, value] : bench.items()) {
    auto at = std::find_if(ours.items().begin(), ours.items().end(), [&](const auto& m) { return m.key() == key; });
    if (at == ours.items().end()) {
      diffs.push_back(fmt::format("{}.{}: not written by the program", where, key));
      continue;
    }
    const auto index = static_cast<std::size_t>(std::distance(ours.items().begin(), at));
    if (index < last) diffs.push_back(fmt::format("{}.{}: out of the program's order", where, key));
    last = std::max(last, index);
    shapeDiffs(at.value(), value, where + "." + key, diffs);
  }
}

class ManagedRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    ASSERT_TRUE(standin::UseCatalogKey(*srv_, testing::kTestReleaseKeyPEM));
    standin::SetManagedSetupFlow(*srv_, {.AwaitBrowser = true});
    env_.WithAPIURL(srv_->BaseURL());
    env_.Set("VELMOR_TEST_DOWNLOADS_URL", standin::DownloadsURL(*srv_));
    env_.Set("VELMOR_RUNTIME_HOME", runtime_.path());
    repo_.write("src/app.c", "int main(void) { return 0; }\n");
    repo_.commitAll("base");
  }

  void publish(const std::string& version) {
    standin::PublishReleaseArchive(*srv_, version, releaseArchive());
  }

  void wrapper(const std::string& policy) {
    auto text = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = policy}, "project");
    ASSERT_TRUE(text) << text.error().message();
    repo_.write(std::string(managed::kAgentsBootstrapPath), *text);
  }

  void login() {
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
  }

  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // The agent's command, started as the program it finds on its path.
  Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt, Vars vars = {}) const {
    return env_.Run(args, {.program = kProgram, .dir = repo_.root(), .stdin_data = std::move(input),
                           .env = std::move(vars)});
  }

  Outcome prepare(std::vector<std::string> args, Vars vars = {}) const {
    args.insert(args.begin(), {"prepare", "--agent", "claude"});
    return run(std::move(args), std::nullopt, std::move(vars));
  }

  Outcome task(const std::string& sub, std::optional<std::string> input = std::nullopt,
               std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"task", sub, handle_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(std::move(args), std::move(input));
  }

  std::string storeRoot() const { return env_.ConfigDir() + "/managed"; }
  managed::Task load() const {
    auto t = managed::Store{.root = storeRoot()}.Load(handle_);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : managed::Task{};
  }
  managed::Selection selection() const {
    auto s = managed::ReadSelection(storeRoot(), repo_.path(std::string(managed::kAgentsBootstrapPath)));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : managed::Selection{};
  }
  std::string releasePath(const std::string& version) const {
    return testing::ReleasePath(runtime_.path(), version);
  }

  // A new coding task up to the browser approval; returns the page.
  std::string prepareToApproval(const std::string& prompt) {
    Outcome o = prepare({"--prompt", prompt, "--allow-updates"});
    EXPECT_EQ(o.status, 0) << o.err;
    base::JSON r = ParsedResult(o);
    EXPECT_EQ(TextField(r, "state"), "approval_required") << o.out << o.err;
    handle_ = TextField(r, "task");
    // Handed over: what the agent runs next is the release's.
    EXPECT_EQ(r["wait_command"][0], releasePath(TextField(r, "release"))) << o.out;
    return TextField(r, "url");
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::TempDir runtime_;
  testing::gitrepo::Repo repo_;
  std::string handle_;
};

TEST_F(ManagedRoadE2E, PrepareInstallsTheReleaseAndTheTaskCompletesInIt) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  wrapper("stable");
  login();
  publish(kRelease);
  const std::string page = prepareToApproval("Tidy the entry point");
  ASSERT_FALSE(handle_.empty());
  managed::Task t = load();
  EXPECT_EQ(t.release, kRelease);
  EXPECT_EQ(t.runtime_home, runtime_.path());
  EXPECT_EQ(selection().release.version, kRelease);
  // Installed as shipped, beside the global command made from it.
  EXPECT_EQ(testing::ReadFile(releasePath(kRelease)), testing::ReadFile(runtime_ / ".local/bin/velmor"));

  testing::DecideOnSetupPage(*srv_, page, "allow");
  Outcome login = task("login", std::nullopt, {"--wait", "45s"});
  ASSERT_EQ(login.status, 0) << login.err;
  base::JSON r = ParsedResult(login);
  EXPECT_EQ(TextField(r, "state"), "ready") << login.out;
  EXPECT_EQ(r["authenticated"], true);
  EXPECT_EQ(r["upload_approved"], true);
  EXPECT_EQ(TextField(r, "instructions"), managed::ManagedReviewInstructions()) << login.out;

  repo_.write("src/app.c", "int main(void) {\n  // TODO check the arguments\n  return 0;\n}\n");
  Outcome submitted = task("submit");
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  r = ParsedResult(submitted);
  ASSERT_EQ(TextField(r, "state"), "review_pending") << submitted.out;
  const std::string reviewID = TextField(r["review"], "id");
  Outcome status = task("status");
  r = ParsedResult(status);
  ASSERT_EQ(TextField(r, "state"), "responses_required") << status.out;
  const std::string lead = standin::WorkspaceLeadID(reviewID, 0);
  Outcome responded = task(
      "respond", fmt::format(R"([{{"lead_id":"{}","status":"fixed","agrees":true,"reason":"checked now"}}])", lead));
  EXPECT_EQ(TextField(ParsedResult(responded), "state"), "reviewed") << responded.out << responded.err;
  Outcome finished = task("finish");
  EXPECT_EQ(TextField(ParsedResult(finished), "state"), "complete") << finished.out << finished.err;
  EXPECT_EQ(load().stage, "complete");

  // A byte changed in the release: nothing is forwarded to it, and repair
  // keeps it for inspection.
  const std::string exe = releasePath(kRelease);
  const std::string shipped = testing::ReadFile(exe);
  std::ofstream(exe, std::ios::app) << "x";
  for (const char* sub : {"status", "finish"}) {
    Outcome refused = task(sub);
    EXPECT_EQ(refused.status, 1) << sub;
    EXPECT_EQ(refused.out, "") << sub;
    EXPECT_NE(refused.err.find(fmt::format("task release {} is unavailable or modified", kRelease)),
              std::string::npos)
        << sub << ": " << refused.err;
  }
  Outcome kept = task("repair");
  EXPECT_EQ(kept.status, 1) << kept.out;
  EXPECT_NE(kept.err.find("versioned release already exists and failed verification; retain it for inspection"),
            std::string::npos)
      << kept.err;
  EXPECT_EQ(testing::ReadFile(exe), shipped + "x");

  // Deleted, it is installed again from the catalog and runs the task.
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  Outcome repaired = task("repair");
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(TextField(ParsedResult(repaired), "state"), "runtime_repaired") << repaired.out;
  EXPECT_EQ(testing::ReadFile(exe), shipped);
  Outcome after = task("status");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(TextField(ParsedResult(after), "state"), "complete") << after.out;

  // With the catalog out of reach, a new task of the same wrapper goes on
  // with the release already selected and installed, as far as the next
  // readiness decision: Claude's hooks, which this road never installed.
  Outcome offline = prepare({"--prompt", "Another change"}, {{"VELMOR_TEST_DOWNLOADS_URL", kUnreachableDownloads}});
  ASSERT_EQ(offline.status, 0) << offline.err;
  r = ParsedResult(offline);
  EXPECT_EQ(TextField(r, "state"), "setup_decision_required") << offline.out;
  EXPECT_EQ(TextField(r["hook_setup"], "state"), "missing") << offline.out;
  EXPECT_EQ(r["software_ready"], true) << offline.out;
  EXPECT_EQ(managed::Store{.root = storeRoot()}.Load(TextField(r, "task")).value().release, kRelease);
}

TEST_F(ManagedRoadE2E, WithoutTheCatalogAndNoReleaseSelectedNothingIsInstalled) {
  wrapper("stable");
  login();
  env_.Set("VELMOR_TEST_DOWNLOADS_URL", kUnreachableDownloads);
  Outcome o = prepare({"--prompt", "Tidy the entry point", "--allow-updates"});
  ASSERT_EQ(o.status, 0) << o.err;
  base::JSON r = ParsedResult(o);
  EXPECT_EQ(TextField(r, "state"), "software_unavailable") << o.out;
  // The agent is told which host its network policy must let through.
  EXPECT_EQ(TextField(r, "error"),
            "release_check failed contacting host 127.0.0.1; check network policy and retry the same task");
  EXPECT_TRUE(r.contains("network_access")) << o.out;
  handle_ = TextField(r, "task");
  EXPECT_EQ(load().release, "");
  EXPECT_FALSE(fs::exists(runtime_ / ".local/share/velmor/versions"));
}

TEST_F(ManagedRoadE2E, AReleaseThatIsNotTheCatalogsIsUnavailableAndTheResultSaysWhy) {
  standin::PublishReleaseArchive(*srv_, kRelease, releaseArchive(), {.catalog_digest_wrong = true});
  wrapper("stable");
  login();
  Outcome o = prepare({"--prompt", "Tidy the entry point", "--allow-updates"});
  ASSERT_EQ(o.status, 0) << o.err;
  base::JSON r = ParsedResult(o);
  EXPECT_EQ(TextField(r, "state"), "software_unavailable") << o.out;
  EXPECT_EQ(TextField(r, "error"),
            "release_install failed; check service connectivity and retry the same task (release manifest does not "
            "match signed catalog)");
  EXPECT_FALSE(fs::exists(releasePath(kRelease)));
}

TEST_F(ManagedRoadE2E, ManualPolicyOnlyOffersANewerReleaseUntilUpdatesAreAllowed) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  wrapper("manual");
  login();
  publish(kRelease);
  Outcome asked = prepare({"--prompt", "First change"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(TextField(ParsedResult(asked), "state"), "update_permission_required") << asked.out;
  EXPECT_FALSE(fs::exists(releasePath(kRelease)));
  prepareToApproval("First change");
  EXPECT_EQ(load().release, kRelease);

  publish(kNewerRelease);
  Outcome offered = prepare({"--prompt", "Second change"});
  ASSERT_EQ(offered.status, 0) << offered.err;
  base::JSON r = ParsedResult(offered);
  EXPECT_EQ(TextField(r, "state"), "approval_required") << offered.out;
  EXPECT_EQ(TextField(r, "update_available"), kNewerRelease) << offered.out;
  handle_ = TextField(r, "task");
  EXPECT_EQ(load().release, kRelease);
  EXPECT_EQ(selection().release.version, kRelease);
  EXPECT_FALSE(fs::exists(releasePath(kNewerRelease)));

  prepareToApproval("Third change");
  EXPECT_EQ(load().release, kNewerRelease);
  managed::Selection moved = selection();
  EXPECT_EQ(moved.release.version, kNewerRelease);
  EXPECT_EQ(moved.previous.version, kRelease);
  EXPECT_TRUE(fs::exists(releasePath(kNewerRelease)));
}

TEST_F(ManagedRoadE2E, WithoutALoginTheInstallationTokenIsApprovedAnonymously) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  wrapper("stable");
  publish(kRelease);
  standin::SetManagedSetupFlow(*srv_, {.Anonymous = true, .AwaitBrowser = true});
  const std::string page = prepareToApproval("Tidy the entry point");
  // The same request, now allowed without an account, before the user
  // decides.
  Outcome upgraded = task("login", std::nullopt, {"--wait", "0s"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  base::JSON r = ParsedResult(upgraded);
  EXPECT_EQ(TextField(r, "state"), "approval_required") << upgraded.out;
  EXPECT_EQ(r["authenticated"], false);
  EXPECT_EQ(TextField(r, "url"), page);

  testing::DecideOnSetupPage(*srv_, page, "allow");
  Outcome done = task("login", std::nullopt, {"--wait", "45s"});
  ASSERT_EQ(done.status, 0) << done.err;
  r = ParsedResult(done);
  EXPECT_EQ(TextField(r, "state"), "ready") << done.out;
  EXPECT_EQ(r["authenticated"], true);
  EXPECT_TRUE(TextField(r, "instructions").starts_with("This task uses an installation capability token;")) << done.out;
  ferrowick::ConfigStore store;
  store.Path = env_.ConfigDir() + "/config.json";
  auto stored = store.StoredAuthE(ferrowick::AuthKey(srv_->BaseURL(), "default"));
  ASSERT_TRUE(stored && stored->found);
  EXPECT_TRUE(ferrowick::IsAnonymousToken(stored->auth.Token));
  EXPECT_TRUE(load().account_id.starts_with("anonymous:")) << load().account_id;
}

// The benchmarks that drive task commands install their releases and
// save their tasks by hand (bench/bench_state.py, bench/managed_task.py):
// the release's installation record is the one installing it wrote, and
// a task record has the members prepare writes for a ready task, of the
// same types and in the same order.
TEST_F(ManagedRoadE2E, TheBenchmarksReleaseAndTaskRecordsAreWhatPrepareWrites) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  wrapper("stable");
  login();
  publish(kRelease);
  const std::string page = prepareToApproval("Tidy the entry point");
  testing::DecideOnSetupPage(*srv_, page, "allow");
  Outcome ready = task("login", std::nullopt, {"--wait", "45s"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  ASSERT_EQ(load().stage, "ready");

  auto prepared = base::Parse(testing::ReadFile(storeRoot() + "/tasks/" + handle_ + ".json"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::string repo = fs::canonical(repo_.root()).string();
  Outcome bench = e2e::BenchState(env_, {"task", repo, srv_->BaseURL(), kRelease, runtime_.path()});
  ASSERT_EQ(bench.status, 0) << bench.err;
  auto benchTask = base::Parse(bench.out);
  ASSERT_TRUE(benchTask) << bench.out;
  std::vector<std::string> diffs;
  shapeDiffs(*prepared, *benchTask, "task", diffs);
  // The account and the installation's adoption are the first task
  // command's to write once the consent is recorded, and every benchmark
  // records it with `task consent --allow` before it measures.
  for (const auto& [key, value] : prepared->items()) {
    if (!benchTask->contains(key) && key != "account_id" && key != "installation_id" &&
        key != "installation_attempt_id") {
      diffs.push_back("task." + key + ": not written by the bench");
    }
  }
  EXPECT_EQ(diffs, std::vector<std::string>{}) << "prepare: " << prepared->dump() << "\nbench: " << bench.out;

  const std::string exe = releasePath(kRelease);
  const std::string record = fs::path(exe).parent_path() / "installation.json";
  const std::string installed = testing::ReadFile(record);
  const auto mode = fs::status(record).permissions();
  Outcome rewritten = e2e::BenchState(env_, {"installation", exe, kRelease});
  ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  EXPECT_EQ(testing::ReadFile(record), installed);
  EXPECT_EQ(fs::status(record).permissions(), mode);

  // The global command's, which installing the first release made too.
  const std::string globalRecord = runtime_ / ".local/share/velmor/installation.json";
  const std::string global = testing::ReadFile(globalRecord);
  const auto globalMode = fs::status(globalRecord).permissions();
  rewritten = e2e::BenchState(env_, {"installation", runtime_ / ".local/bin/velmor", kRelease, globalRecord});
  ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  EXPECT_EQ(testing::ReadFile(globalRecord), global);
  EXPECT_EQ(fs::status(globalRecord).permissions(), globalMode);
}

}  // namespace
}  // namespace velmor::managed_road_e2e
