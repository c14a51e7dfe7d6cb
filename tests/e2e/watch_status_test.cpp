// watch status and watch revoke through the built executable, for a
// scratch user with a real repository and a watcher of the profile
// running in this process: its lock, process record, heartbeat and
// watching record are the real files, and it stops, as a watcher does,
// when the consent's time moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "e2e/profile_state.h"
#include "ferrowick/config_store.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "sourcesnapshot/manifest.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/registry_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch_status_e2e {
namespace {

using namespace std::chrono_literals;

// Puts a live watcher into a scratch profile and checks what `watch status` and `watch revoke`
// make of it. The test stores a login, a consent and a repository registration, then constructs
// ConsentWatcher, which takes the lock and writes the records that status reports from. Revoke
// changes the consent, the beating thread notices and cleans up, and a second status must find
// nothing running. The consent has to be written before the watcher is built, because the watcher
// remembers the time it finds there.
constexpr const char* kAPI = "http://127.0.0.1:9/api";
// Used twice, as the stored login and, digested, as the account key of the consent, so that both
// stand for one account.
constexpr const char* kToken = "status-e2e-token";
constexpr const char* kSession = "2026-02-03T04:05:06Z";

base::Time Now() { return base::Time::FromSys(std::chrono::system_clock::now()).Local(); }

// Beats every 50 ms until the consent file's time differs from the one it
// started under, then removes its files and lets its lock go.
class ConsentWatcher {
 public:
  // When this returns, the lock is held and the records are on disk, so a status command can
  // follow at once. The thread starts last because it compares against startedUnder_ and rewrites
  // the heartbeat.
  ConsentWatcher(std::string state, std::string consent, std::string repo)
      : state_(std::move(state)), consent_(std::move(consent)) {
    auto lock = publock::TryAcquire(state_, watch::kWatcherLock);
    // Not ASSERT, which returns from the enclosing function and so cannot be used in a
    // constructor.
    EXPECT_TRUE(lock);
    if (lock) lock_ = std::move(*lock);
    watch::Config cfg;
    EXPECT_TRUE(watch::Read(consent_, cfg));
    startedUnder_ = cfg.ConsentedAt;
    EXPECT_TRUE(watch::Write(state_ + "/watch-session.json", std::string(kSession)));
    // The pid is the test's own and stays alive after the watcher has stopped. What tells that the
    // watcher is gone is the removed files and the released lock.
    EXPECT_TRUE(watch::Write(state_ + "/process.json", watch::watchProcess{.pid = ::getpid(), .session = kSession,
                                                                            .managed_session = "E2E",
                                                                            .consented_at = startedUnder_}));
    EXPECT_TRUE(watch::SetWatchRuntime(state_, repo, kSession, "E2E", watch::kStatusWatching));
    EXPECT_TRUE(watch::Write(state_ + "/heartbeat.json", Now()));
    beat_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  bool stopped() const { return stopped_; }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      watch::Config now;
      // A consent that cannot be read ends the watcher just like a changed time, and a stop
      // request leads to the same clean-up below.
      if (!watch::Read(consent_, now) || now.ConsentedAt != startedUnder_) break;
      (void)watch::Write(state_ + "/heartbeat.json", Now());  // a missed beat is the test's failure to see
      std::this_thread::sleep_for(50ms);
    }
    ::unlink((state_ + "/process.json").c_str());
    ::unlink((state_ + "/heartbeat.json").c_str());
    (void)lock_.Close();  // released with the descriptor either way
    // Set after the files are removed and the lock is closed, so true means that the clean-up is
    // through.
    stopped_ = true;
  }

  std::string state_, consent_;
  base::Time startedUnder_;
  publock::Lock lock_;
  std::atomic<bool> stopped_{false};
  // Declared last and so destroyed first: its destructor requests a stop and joins while the
  // members that run uses still exist.
  std::jthread beat_;
};

TEST(WatchStatusE2E, StatusSeesTheWatcherAndRevokeStopsIt) {
  testing::CommandEnv env;
  env.WithAPIURL(kAPI);
  testing::gitrepo::Repo repo;
  repo.write("a.txt", "one\n");
  repo.commitAll();
  const std::string root = std::filesystem::canonical(repo.root()).string();
  ferrowick::ConfigStore store;
  store.Path = env.ConfigDir() + "/config.json";
  ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(kAPI, "default"), {.Token = kToken}));
  const std::string state = e2e::ProfileStateDir(env.ConfigDir(), kAPI);
  const std::string consent = state + "/config.json";
  // The address and the profile name repeat those of the login above. The time is a fixed one in
  // the past, and the watcher stops as soon as revoke has written a different one.
  ASSERT_TRUE(watch::Write(consent, watch::Config{.Version = 1, .AccountKey = sourcesnapshot::Digest(kToken),
                                                   .API = kAPI, .Profile = "default", .Directories = {root},
                                                   .ConsentedAt = base::Time::Unix(1'700'000'000)}));
  ASSERT_TRUE(watch::RegisterRepository(base::Context::Background(), env.Env(), state, root, watch::kSourceExplicit, true,
                                        base::Time{}));

  ConsentWatcher watcher(state, consent, root);
  // The command gets the path as the repository reports it, while the answer is compared with the
  // canonical form.
  auto status = env.Run({"watch", "status", "--json", repo.root()});
  ASSERT_EQ(status.status, 0) << status.err;
  auto parsed = base::Parse(status.out);
  ASSERT_TRUE(parsed) << status.out;
  EXPECT_EQ((*parsed)["repository"], root);
  EXPECT_EQ((*parsed)["approved"], true);
  EXPECT_EQ((*parsed)["running"], true);
  EXPECT_EQ((*parsed)["repository_status"], "Watching");
  EXPECT_EQ((*parsed)["log"], state + "/watch.log");

  // Without a directory argument, revoke takes the repository from the working directory.
  auto revoke = env.Run({"watch", "revoke"}, {.dir = repo.root()});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out,
            "Upload permission revoked for " + root + " and its linked worktrees. The profile's watcher has stopped.\n");
  EXPECT_TRUE(watcher.stopped());

  auto after = env.Run({"watch", "status", "--json", repo.root()});
  ASSERT_EQ(after.status, 0) << after.err;
  auto again = base::Parse(after.out);
  ASSERT_TRUE(again) << after.out;
  EXPECT_EQ((*again)["approved"], false);
  // Revoking leaves the profile paused as well as unapproved.
  EXPECT_EQ((*again)["paused"], true);
  EXPECT_EQ((*again)["running"], false);
  EXPECT_EQ((*again)["repository_status"], "Not running");
}

}  // namespace
}  // namespace velmor::watch_status_e2e
