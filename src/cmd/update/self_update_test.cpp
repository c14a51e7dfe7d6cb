// self-update in this process against the stand-in's downloads endpoint:
// releases installed only through the signed catalog, the launcher moved
// forward, the migration rules and the profiles' supervisors.
#include "cmd/update/self_update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "http/http.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "cmd/update/update_fixture.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

namespace fs = std::filesystem;
using update_fixture::Put;

// The line of install.md from which the pin is read; tests put it at the path of a skill inside a
// checkout.
std::string PinFile(const std::string& version) { return "## Select CLI release " + version + "\n"; }

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin::StandIn::Start();
    ASSERT_TRUE(started) << started.error().message();
    srv_ = std::move(*started);
  }

  // Built anew for each run, but the callbacks capture this: counts add up over the runs of a
  // test, and a change to probe_ok_ or offline_ takes effect at the next call.
  selfUpdateDeps Deps() {
    selfUpdateDeps d;
    d.updater.base_url = standin::DownloadsURL(*srv_);
    // Fixed, so the result does not depend on the machine that runs the tests.
    d.updater.os = "linux";
    d.updater.arch = "amd64";
    d.updater.supports = [this](const base::Context&, const selfupdate::Verified& release) -> base::Status {
      // Recorded before the answer is chosen, so failed probes are listed too.
      probed_.push_back(release.status.path);
      if (!probe_ok_) return base::Failf("{} does not answer", release.status.path);
      return base::Ok();
    };
    d.fetchCatalog = [this](const base::Context& ctx) -> base::Result<managed::Catalog> {
      // Counted before the offline check, so a count of 0 proves that the catalog was not even
      // tried.
      ++catalog_fetches_;
      if (offline_) return base::Fail("offline");
      http::Client client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)});
      return managed::FetchCatalog(ctx, client, {standin::DownloadsURL(*srv_), standin::CatalogKey(*srv_)});
    };
    d.superviseProfile = [this](const base::Context&, const std::string& dir, const std::string& api,
                                const std::string& profile, const std::string& exe,
                                const std::string& version) -> base::Status {
      // One line for each call: directory name, API, profile, executable and version. Only the
      // last part of the directory is kept, so the expected text does not need the temporary root.
      supervised_.push_back(fmt::format("{} {} {} {} {}", fs::path(dir).filename().string(), api, profile, exe, version));
      return base::Ok();
    };
    return d;
  }

  // Builds a new command tree each time, so flags set in one run do not carry over to the next.
  // Files in the home and requests on the server do stay, which the tests with several runs rely
  // on.
  testing::Outcome Run(std::vector<std::string> args) {
    auto root = std::make_unique<cli::Command>("velmor");
    root->AddCommand(newSelfUpdateCommandWith(env_.Env(), Deps()));
    args.insert(args.begin(), "self-update");
    return testing::ExecuteRoot(*root, args, env_);
  }

  // The two places a release can land: one directory for each version, and the single global
  // command.
  std::string Release(const std::string& v) const { return env_ / (".local/share/velmor/versions/" + v + "/velmor"); }
  std::string Global() const { return env_ / ".local/bin/velmor"; }

  // A profile's consent record in the configuration root.
  void Profile(const std::string& name, const std::string& json) {
    Put(env_.ConfigDir() + "/watch/" + name + "/config.json", json);
  }

  testing::CommandEnv env_;
  std::unique_ptr<standin::StandIn> srv_;
  std::vector<std::string> probed_;
  std::vector<std::string> supervised_;
  bool probe_ok_ = true;
  bool offline_ = false;
  int catalog_fetches_ = 0;
};

TEST_F(SelfUpdateTest, CheckReadsOnlyAndPrintsTheStatus) {
  auto got = Run({"--version", "2026.11.20.1", "--check"});
  EXPECT_EQ(got.status, 0) << got.err;
  // The path is the global command's, because --side-by-side was not given.
  EXPECT_EQ(got.out, fmt::format(R"({{"state":"missing","path":"{}","managed":false,"required_version":"2026.11.20.1"}})"
                                 "\n",
                                 Global()));
  // Not even the parent directories may appear, since a check must write nothing.
  EXPECT_FALSE(fs::exists(env_ / ".local/bin"));
  EXPECT_FALSE(fs::exists(env_ / ".local/share/velmor"));
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_EQ(catalog_fetches_, 0);
  EXPECT_TRUE(supervised_.empty());
}

TEST_F(SelfUpdateTest, CommandLinesRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for the framework's own message
  };
  // Conflicting flags and extra arguments are refused by the command framework, whose wording is
  // not pinned here. The missing version and the beta version are refused by messages of the
  // program's own.
  const std::vector<Case> cases = {
      {{"--version", "2026.11.20.1", "--check", "--adopt"}, ""},
      {{"--version", "2026.11.20.1", "--check", "--install-launcher"}, ""},
      {{"--check"}, "--version must be the stable version pinned by the skill"},
      {{"--side-by-side", "--version", "2026.11.20.1-beta.4"}, "expected a stable release version YYYY.M.D.N"},
      {{"--version", "2026.11.20.1", "extra"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(got.err, c.error + "\n");
    }
  }
  // Checked once after the loop, so it covers all the cases: none may have reached the server.
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_FALSE(fs::exists(env_ / ".local/share/velmor"));
}

TEST_F(SelfUpdateTest, SideBySideInstallsOnlyThroughTheSignedCatalog) {
  // The release's content is a plain string, so its hash and the installed files can be compared
  // directly.
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  auto got = Run({"--side-by-side", "--version", "2026.11.20.2"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, fmt::format(R"({{"state":"ready","path":"{}","managed":true,"version":"2026.11.20.2",)"
                                 R"("required_version":"2026.11.20.2","sha256":"{}","launcher_version":"2026.11.20.2"}})"
                                 "\n",
                                 Release("2026.11.20.2"), base::Sha256Hex("release two")));
  EXPECT_EQ(testing::ReadFile(Release("2026.11.20.2")), "release two");
  // No global command before: it became the launcher, after the release
  // answered the probe.
  EXPECT_EQ(testing::ReadFile(Global()), "release two");
  // Exactly one probe, of the versioned file: the missing global command is not probed, and
  // without profiles there are no pins to probe.
  EXPECT_EQ(probed_, std::vector<std::string>{Release("2026.11.20.2")});

  // A ready release needs neither the catalog nor the downloads.
  srv_->ClearRequests();
  // Any attempt to fetch the catalog would now fail the run, so success shows that the ready state
  // was enough.
  offline_ = true;
  got = Run({"--side-by-side", "--version", "2026.11.20.2"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(srv_->Requests().empty());
  // Still 1 from the first run: the second added none.
  EXPECT_EQ(catalog_fetches_, 1);
}

TEST_F(SelfUpdateTest, ReleasesTheCatalogDoesNotVouchForAreRefused) {
  standin::PublishRelease(*srv_, "2026.11.20.2", "absent", {.absent_from_catalog = true});
  standin::PublishRelease(*srv_, "2026.11.20.3", "withdrawn", {.withdrawn = true});
  // This release is listed and not withdrawn, so it passes the catalog lookup and fails only when
  // its manifest is compared with the listed digest.
  standin::PublishRelease(*srv_, "2026.11.20.4", "other digest", {.catalog_digest_wrong = true});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--side-by-side", "--version", "2026.11.20.2"}, "release 2026.11.20.2 is not in the signed release catalog"},
      {{"--version", "2026.11.20.2"}, "release 2026.11.20.2 is not in the signed release catalog"},
      {{"--side-by-side", "--version", "2026.11.20.3"},
       "release 2026.11.20.3 was withdrawn from the signed release catalog"},
      {{"--side-by-side", "--version", "2026.11.20.4"}, "release manifest does not match signed catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.error + "\n");
  }
  EXPECT_FALSE(fs::exists(Release("2026.11.20.2")));
  EXPECT_FALSE(fs::exists(Release("2026.11.20.3")));
  EXPECT_FALSE(fs::exists(Release("2026.11.20.4")));
  // Neither mode may leave a global command behind, because the launcher step is not reached after
  // a failed install.
  EXPECT_FALSE(fs::exists(Global()));
  // Absent and withdrawn releases were never asked for.
  for (const auto& r : srv_->Requests()) {
    // The catalog lookup fails before Apply runs. Release 2026.11.20.4 is left out here, because
    // its refusal comes from Apply, after the lookup succeeded.
    EXPECT_FALSE(r.Path.starts_with("/cli/releases/2026.11.20.2/")) << r.Path;
    EXPECT_FALSE(r.Path.starts_with("/cli/releases/2026.11.20.3/")) << r.Path;
  }
}

TEST_F(SelfUpdateTest, RefusalsOfApplyNeedNoCatalog) {
  // A file without a valid installation behind it: the target exists but is not ready, so
  // applyDownloads returns false.
  Put(Release("2026.11.20.2"), "edited", 0755);
  offline_ = true;
  auto got = Run({"--side-by-side", "--version", "2026.11.20.2"});
  EXPECT_EQ(got.err, "versioned release already exists and failed verification; retain it for inspection\n");
  // An unmanaged global command without --adopt takes the other path to a refusal without a
  // download.
  Put(Global(), "someone's", 0755);
  got = Run({"--version", "2026.11.20.2"});
  EXPECT_EQ(got.err, "installation is not managed; obtain approval and use --adopt\n");
  // Had either run asked for the catalog, its error would have been "offline" and this count above
  // 0.
  EXPECT_EQ(catalog_fetches_, 0);
}

TEST_F(SelfUpdateTest, LauncherMovesToTheNewestReadyRelease) {
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  standin::PublishRelease(*srv_, "2026.11.20.3", "release three");
  // Installs the newer release first, so the launcher already stands at 2026.11.20.3 when the
  // older one is requested.
  ASSERT_EQ(Run({"--side-by-side", "--version", "2026.11.20.3"}).status, 0);
  auto got = Run({"--side-by-side", "--version", "2026.11.20.2"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The printed version is the requested release, while launcher_version shows that the launcher
  // did not go back.
  EXPECT_NE(got.out.find(R"("version":"2026.11.20.2")"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(R"("launcher_version":"2026.11.20.3")"), std::string::npos) << got.out;
  EXPECT_EQ(testing::ReadFile(Global()), "release three");
}

TEST_F(SelfUpdateTest, ALegacyCheckoutStopsTheLauncherButNotTheRelease) {
  const std::string repo = env_ / "repo";
  // The checkout exists but holds no skill file, so its pin is empty and counts as legacy setup.
  fs::create_directories(repo);
  Profile("p1", fmt::format(R"({{"api_url":"https://x","profile":"default","directories":["{}"]}})", repo));
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  auto got = Run({"--side-by-side", "--version", "2026.11.20.2"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, fmt::format("release installed; launcher update failed: {} has legacy setup without a CLI pin; "
                                 "update its skill before migrating the shared launcher\n",
                                 repo));
  // The release was installed before the launcher step failed, and it stays.
  EXPECT_EQ(testing::ReadFile(Release("2026.11.20.2")), "release two");
  EXPECT_FALSE(fs::exists(Global()));
  // The command returns at the launcher failure, before any supervisor is touched.
  EXPECT_TRUE(supervised_.empty());
}

TEST_F(SelfUpdateTest, MigrationNeedsEveryApprovedCheckoutPinnedToAReadyRelease) {
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  // With no profiles yet this run succeeds and leaves 2026.11.20.2 ready for the cases below.
  ASSERT_EQ(Run({"--side-by-side", "--version", "2026.11.20.2"}).status, 0);
  const std::string pinned = env_ / "pinned";
  // One pin lies under .claude and the other under .agents, so both skill locations are read.
  Put(pinned + "/.claude/skills/velmor-review/references/install.md", PinFile("2026.11.20.2"));
  const std::string other = env_ / "other";
  // Pins a release that is never published or installed, so its state cannot be ready.
  Put(other + "/.agents/skills/velmor-review/references/install.md", PinFile("2026.11.20.5"));

  struct Case {
    std::string name;
    std::string config;
    bool probe;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all repositories", R"({"all_repositories":true})", true,
       "migrate legacy all-repository approval to explicit repositories before installing the versioned launcher"},
      {"release not installed", fmt::format(R"({{"directories":["{}","{}"]}})", pinned, other), true,
       fmt::format("install the pinned release 2026.11.20.5 for {} before migrating the shared launcher", other)},
      {"probe fails", fmt::format(R"({{"directories":["{}"]}})", pinned), false,
       Release("2026.11.20.2") + " does not answer"},
      {"all pinned", fmt::format(R"({{"directories":["{}"]}})", pinned), true, ""},
      {"unreadable", "{", true, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's profile, so that each case is judged by its own configuration
    // alone.
    fs::remove_all(env_.ConfigDir() + "/watch");
    Profile("p1", c.config);
    // Set after the release was installed, so the failing probe affects only the validation.
    probe_ok_ = c.probe;
    auto st = validateLauncherMigration(env_.Env(), Deps(), env_.Home());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      if (c.error != "*") {
        EXPECT_EQ(st.error().message(), c.error);
      }
    }
  }
  // No watch directory at all: nothing to migrate.
  fs::remove_all(env_.ConfigDir() + "/watch");
  EXPECT_TRUE(validateLauncherMigration(env_.Env(), Deps(), env_.Home()));
}

TEST_F(SelfUpdateTest, EveryProfileSupervisorRunsFromTheInstalledCommand) {
  // Cut-off JSON: this profile fails, and it comes before b, so b shows that the loop goes on.
  Profile("a", "{");
  Profile("b", R"({"api_url":"https://api.example","profile":"work"})");
  // Neither of these two may count as a profile: c is a directory without config.json, and stray
  // is not a directory.
  Put(env_.ConfigDir() + "/watch/c/notes.txt", "no consent here");
  Put(env_.ConfigDir() + "/watch/stray", "a file");
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  auto got = Run({"--version", "2026.11.20.2"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("launcher installed; watcher reconciliation failed: profile a: ")) << got.err;
  // The status is printed only after every step succeeded, so a failed reconciliation leaves the
  // output empty.
  EXPECT_EQ(got.out, "");
  // Only b reaches the supervisor callback, with the global command's path and the version just
  // installed.
  EXPECT_EQ(supervised_, std::vector<std::string>{fmt::format("b https://api.example work {} 2026.11.20.2", Global())});
  // The failed profile does not undo the installation.
  EXPECT_EQ(testing::ReadFile(Global()), "release two");
}

}  // namespace
}  // namespace velmor::cmd
