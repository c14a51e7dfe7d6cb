// Test fixture: a scratch user with a login for one profile, a real
// repository, the profile's watch directories and the means to give the
// profile a consent and the agents' hook handlers, and to run commands
// through the program's tree. The stand-in watcher of watcher_fixture.h is
// what startManagedWatch starts here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmd/watch/setup.h"
#include "cmd/watch/watcher_fixture.h"
#include "ferrowick/config_store.h"
#include "hooks/hook_file.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd::profile_fixture {

inline constexpr const char* kAPI = "http://127.0.0.1:9/api";
inline constexpr const char* kToken = "watch-profile-token";

class WatchProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeversion::setInvokedAs(testing::TestExecutable());
    env_.WithAPIURL(kAPI).Set("VELMOR_TEST_CHILD", "managed-watcher");
    repo_.write("a.txt", "one\n");
    repo_.commitAll();
    root_ = std::filesystem::canonical(repo_.root()).string();
    ferrowick::ConfigStore store;
    store.Path = env_.ConfigDir() + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(kAPI, "default"), {.Token = kToken}));
    Locate();
  }
  void TearDown() override {
    if (watch::runningWatch(state_).running) (void)watch::stopWatcher(base::Context::Background(), state_);
    runtimeversion::setInvokedAs("");
  }

  // Runs as the side-by-side release of that version from here on.
  void AsRuntime(const std::string& version) {
    runtimeversion::setInvokedAs(env_.Home() + "/.local/share/velmor/versions/" + version + "/velmor");
    Locate();
  }
  // The directories of the running executable.
  void Locate() {
    auto where = watch::watchPaths(env_.Env(), kAPI, "default");
    ASSERT_TRUE(where);
    state_ = where->state;
    consent_ = where->consent;
  }

  watch::Config Consent(std::vector<std::string> dirs, std::vector<std::string> ids = {},
                        base::Time at = base::Time::Unix(1'700'000'000)) {
    watch::Config cfg{.Version = 1, .AccountKey = sourcesnapshot::Digest(kToken), .API = kAPI, .Profile = "default",
                      .Directories = std::move(dirs), .RepositoryIDs = std::move(ids), .ConsentedAt = at};
    EXPECT_TRUE(watch::Write(consent_, cfg));
    return cfg;
  }
  watch::Config ReadConsent() {
    watch::Config cfg;
    EXPECT_TRUE(watch::Read(consent_, cfg));
    return cfg;
  }

  // The handler setup installs for the agent.
  void InstallHook(const std::string& agent) {
    auto line = watchHookCommand(env_.Env(), kAPI, "default", state_);
    ASSERT_TRUE(line) << line.error().message();
    auto consent = watch::consentPaths(env_.Env(), kAPI, "default");
    ASSERT_TRUE(hooks::Install(hooks::HookFile(env_.Home(), agent, env_.Env()), installedHookLine(*line, agent),
                               hookOwnerMarker(consent->dir), false));
  }

  testing::Outcome Run(std::vector<std::string> args) {
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, args, env_);
  }

  watch::watchProcess Record() {
    watch::watchProcess p;
    EXPECT_TRUE(watch::Read(state_ + "/process.json", p));
    return p;
  }

  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string root_, state_, consent_;
};

}  // namespace velmor::cmd::profile_fixture
