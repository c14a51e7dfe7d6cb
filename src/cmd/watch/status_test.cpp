// watch status and watch revoke run through the command tree for a
// scratch user, with real repositories and a stand-in watcher process.
#include "cmd/watch/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/watch/background_watch.h"
#include "cmd/watch/profile_fixture.h"
#include "git/root.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd {
namespace status_test {

using watcher_fixture::FastLimits;
using watcher_fixture::Now;

using profile_fixture::kAPI;

class WatchStatus : public profile_fixture::WatchProfile {
 protected:
  // Uses the same state directory, service and profile that StatusJSON expects, so the commands
  // under test find this watcher.
  base::Status StartWatcher() {
    return startManagedWatch(base::Context::Background(), env_.Env(),
                             {.state = state_, .workingDirectory = root_, .api = kAPI, .profile = "default"});
  }

  // Builds the complete expected line, so key order and the final newline are tested too. The
  // claude hook and all_changes are fixed at false. Paths go in without JSON escaping, which holds
  // as long as they contain no quotes or backslashes.
  std::string StatusJSON(bool approved, bool paused, bool codex, bool running, const std::string& status) {
    return std::string("{\"api_url\":\"") + kAPI + "\",\"profile\":\"default\",\"repository\":\"" + root_ +
           "\",\"approved\":" + (approved ? "true" : "false") + ",\"paused\":" + (paused ? "true" : "false") +
           ",\"hooks_installed\":{\"claude\":false,\"codex\":" + (codex ? "true" : "false") +
           "},\"hook_trust\":\"user_managed\",\"running\":" + (running ? "true" : "false") +
           ",\"all_changes\":false,\"repository_status\":\"" + status + "\",\"log\":\"" + state_ + "/watch.log\"}\n";
  }
};

TEST_F(WatchStatus, NeverSetUpReadsAsNothingAndCreatesNothing) {
  // The trailing "/." makes the argument differ from the root, so the expected output proves that
  // the resolved root is reported.
  auto got = Run({"watch", "status", "--json", root_ + "/."});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, StatusJSON(false, false, false, false, "Not running"));
  // Inspecting must not leave a state directory behind.
  EXPECT_FALSE(std::filesystem::exists(state_));
}

TEST_F(WatchStatus, RunningWatcherShowsWatchingThenRevokeStopsIt) {
  // Each step feeds one part of the expected status: the consent gives approved, the hook gives
  // hooks_installed, and the registration lets the lookup by path find the repository and report
  // "Watching".
  Consent({root_});
  InstallHook("codex");
  ASSERT_TRUE(watch::RegisterRepository(base::Context::Background(), env_.Env(), state_, root_, watch::kSourceExplicit,
                                        true, base::Time{}));
  ASSERT_TRUE(StartWatcher());

  auto json = Run({"watch", "status", "--json", root_});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, StatusJSON(true, false, true, true, "Watching"));
  auto text = Run({"watch", "status", root_});
  EXPECT_EQ(text.out, "Repository: " + root_ + "\nService: " + kAPI +
                          "\nUpload approved: true\nPaused: false\nWatcher running: true\nRepository status: Watching\n"
                          "Codex hooks installed: true\nClaude hooks installed: false\nHook trust: check /hooks in Codex\n"
                          "Log: " + state_ + "/watch.log\n");

  // Read before the revocation so that the new consent time can be shown to be strictly later.
  const base::Time before = ReadConsent().ConsentedAt;
  auto revoked = Run({"watch", "revoke", root_});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Upload permission revoked for " + root_ +
                             " and its linked worktrees. The profile's watcher has stopped.\n");
  // No polling is needed: revoke returns only after its wait for the watcher has succeeded.
  EXPECT_FALSE(watch::runningWatch(state_).running);
  EXPECT_FALSE(std::filesystem::exists(state_ + "/process.json"));
  EXPECT_GT(ReadConsent().ConsentedAt, before);
  // The hooks stay; the repository is neither approved nor watched.
  EXPECT_EQ(Run({"watch", "status", "--json", root_}).out, StatusJSON(false, true, true, false, "Not running"));
}

// A watcher another command is starting (its lock held, its record not
// written yet) is waited for, not reported as a failure.
TEST_F(WatchStatus, AWatcherThatIsStartingIsWaitedFor) {
  Consent({root_});
  std::filesystem::create_directories(state_);
  // The test holds the watcher lock itself while process.json is still missing, which is how a
  // starting watcher looks from outside.
  auto lock = publock::TryAcquire(state_, watch::kWatcherLock);
  ASSERT_TRUE(lock) << lock.error().message();
  // Its record and first beat come while status waits.
  int sleeps = 0;
  watch::lifecycleClock clock = watch::systemLifecycleClock();
  // Replaces real waiting with a counter. The first sleep changes nothing, the second writes the
  // record and a fresh heartbeat, and the next look finds a running watcher, so the count ends at
  // 2.
  clock.sleep = [&](const base::Context& ctx, base::Clock::duration) -> base::Status {
    if (++sleeps == 2) {
      // The test's own pid is used because it belongs to a live process.
      EXPECT_TRUE(watch::Write(state_ + "/process.json", watch::watchProcess{.pid = ::getpid(), .session = "s"}));
      EXPECT_TRUE(watch::Write(state_ + "/heartbeat.json", watch::watchClock().now()));
    }
    // A cancelled context must still end the wait, as no real time passes in this sleep.
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    return base::Ok();
  };
  // Restores the global clock on every way out, including a failed ASSERT, which returns early.
  // The replacement refers to the local sleeps, so it must not outlive this test; restore is
  // declared after sleeps and is therefore destroyed first.
  struct Restore {
    ~Restore() { watch::watchClock() = watch::systemLifecycleClock(); }
  } restore;
  watch::watchClock() = clock;

  auto got = Run({"watch", "status", "--json", root_});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\"running\":true"), std::string::npos) << got.out;
  EXPECT_EQ(sleeps, 2);
}

TEST_F(WatchStatus, PausesAsStatusShowsThem) {
  // In a side-by-side runtime an idle suspension is not the user's pause.
  AsRuntime("2026.1.1.1");
  Consent({root_});
  // The directory that holds the profile's consent, apart from the runtime's own state directory;
  // a pause file in either one counts.
  const std::string consentDir = watch::sharedWatchRoot(state_);
  // The pause files are written straight into this directory, so it has to exist first.
  ASSERT_TRUE(base::MkdirAll(state_));
  struct Case {
    std::string name;
    std::vector<std::string> files;  // pause files written, with one time stamp
    bool paused;
    std::string status;
  };
  // paused.json alone in the state directory is the user's pause; together with idle-pause.json it
  // is an idle suspension. The last case shows that a paused profile wins over the suspension, so
  // the status is not "Idle".
  const std::vector<Case> cases = {
      {"idle suspension", {state_ + "/paused.json", state_ + "/idle-pause.json"}, false, "Idle"},
      {"the runtime paused", {state_ + "/paused.json"}, true, "Not running"},
      {"the profile paused", {consentDir + "/paused.json"}, true, "Not running"},
      {"suspended under a paused profile", {consentDir + "/paused.json", state_ + "/paused.json", state_ + "/idle-pause.json"},
       true, "Not running"},
  };
  for (const Case& c : cases) {
    // Taken once per case so that paused.json and idle-pause.json carry the same time.
    const base::Time at = Now();
    for (const std::string& f : c.files) {
      ASSERT_TRUE(watch::Write(f, at));
    }
    auto got = Run({"watch", "status", "--json", root_});
    EXPECT_EQ(got.status, 0) << c.name << ": " << got.err;
    EXPECT_NE(got.out.find(std::string("\"paused\":") + (c.paused ? "true" : "false")), std::string::npos) << c.name;
    EXPECT_NE(got.out.find("\"repository_status\":\"" + c.status + "\""), std::string::npos) << c.name << ": " << got.out;
    // Each case must start without pause files, and so must the check after the loop, where only
    // the removal can make paused true.
    for (const std::string& f : c.files) ::unlink(f.c_str());
  }
  // A repository removed from watching reads as paused too.
  ASSERT_TRUE(watch::SetRepositorySelection(base::Context::Background(), env_.Env(), state_, root_, true));
  EXPECT_NE(Run({"watch", "status", "--json", root_}).out.find("\"paused\":true"), std::string::npos);
}

TEST_F(WatchStatus, RevokeDropsEveryCheckoutOfTheRepository) {
  const std::string worktree = repo_.tmp() + "/linked";
  repo_.git({"worktree", "add", "-q", worktree});
  // Approved directories are compared as strings, so the path is put in canonical form in case the
  // temporary directory is reached through a symlink.
  const std::string linked = std::filesystem::canonical(worktree).string();
  // An unrelated repository, whose directory and identity must both survive the revocation.
  testing::gitrepo::Repo other;
  other.commitAll();
  const std::string otherRoot = std::filesystem::canonical(other.root()).string();
  const base::Context ctx = base::Context::Background();
  auto id = git::RepositoryIdentity(ctx, env_.Env(), root_);
  auto otherID = git::RepositoryIdentity(ctx, env_.Env(), otherRoot);
  ASSERT_TRUE(id && otherID);
  // A listed checkout that was deleted since goes as well, and does not
  // stand in the way; one that is there but no longer a repository does.
  const std::string deleted = repo_.tmp() + "/deleted";
  // With the linked worktree as root, linked and root_ go because they share its identity, deleted
  // goes because it no longer exists, and only otherRoot is kept.
  Consent({root_, otherRoot, deleted, linked}, {*id, *otherID});

  // Revoked from the linked worktree, the main checkout goes too.
  auto got = Run({"watch", "revoke", worktree});
  ASSERT_EQ(got.status, 0) << got.err;
  watch::Config first = ReadConsent();
  EXPECT_EQ(first.Directories, std::vector<std::string>{otherRoot});
  EXPECT_EQ(first.RepositoryIDs, std::vector<std::string>{*otherID});
  // The removal was recorded from the linked worktree, yet it has to hold for the main checkout as
  // well.
  EXPECT_TRUE(watch::RepositoryRemoved(ctx, env_.Env(), state_, root_));
  EXPECT_FALSE(watch::RepositoryRemoved(ctx, env_.Env(), state_, otherRoot));

  // Again: nothing left to remove, the consent time still moves on.
  ASSERT_EQ(Run({"watch", "revoke", root_}).status, 0);
  watch::Config second = ReadConsent();
  EXPECT_EQ(second.Directories, first.Directories);
  // The second run finds no entry to erase but still writes the consent with a new time.
  EXPECT_GT(second.ConsentedAt, first.ConsentedAt);
}

// Each refusal happens before revoke writes the consent, so the file must read the same before and
// after.
TEST_F(WatchStatus, RevokeRefusalsChangeNothing) {
  testing::TempDir outside;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string dir;
    std::string want;  // the error's start
  };
  // Only the start of each error is compared, since the rest can come from the system or from git.
  const std::vector<Case> cases = {
      {"no consent", [] {}, root_, "open " + consent_},
      {"legacy consent",
       [&] {
         // Consent({}) supplies an otherwise ordinary consent; only the flag is changed before it
         // is written again.
         watch::Config cfg = Consent({});
         cfg.AllRepositories = true;
         ASSERT_TRUE(watch::Write(consent_, cfg));
       },
       root_, "this legacy profile approved all repositories; use watch uninstall to revoke that approval"},
      {"outside Git", [&] { Consent({root_}); }, outside.path(), "resolve Git worktree"},
      {"a listed directory outside Git", [&] { Consent({outside.path(), root_}); }, root_,
       "find the repository of approved directory " + outside.path() + ": "},
  };
  for (const Case& c : cases) {
    ::unlink(consent_.c_str());
    c.arrange();
    // A missing file reads as an empty string, which lets the case without a consent share the
    // comparison.
    const std::string before = base::ReadFile(consent_).value_or("");
    auto got = Run({"watch", "revoke", c.dir});
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_TRUE(got.err.starts_with(c.want)) << c.name << ": " << got.err;
    EXPECT_EQ(base::ReadFile(consent_).value_or(""), before) << c.name;
  }
}

// In a side-by-side runtime the consent file is shared with the launcher's
// own writers, which hold the consent directory's lock: revoke waits for
// that lock too, not only for its runtime's.
TEST_F(WatchStatus, RevokeInARuntimeTakesTheConsentDirectorysLockFirst) {
  AsRuntime("2026.1.1.1");
  const std::string consentDir = watch::sharedWatchRoot(state_);
  // A precondition: if both were the same directory, the test could not tell the two locks apart.
  ASSERT_NE(consentDir, state_);
  Consent({root_});
  const std::string before = base::ReadFile(consent_).value_or("");
  // Stands for another writer of the shared consent, and is held across the first revoke.
  auto held = publock::TryAcquire(consentDir, watch::kLifecycleLock);
  ASSERT_TRUE(held);
  {
    FastLimits fast;
    auto got = Run({"watch", "revoke", root_});
    EXPECT_EQ(got.status, 1);
    // The refusal came before the consent was rewritten.
    EXPECT_EQ(base::ReadFile(consent_).value_or(""), before);
    // Nor was the runtime's lock left taken.
    auto runtime = publock::TryAcquire(state_, watch::kLifecycleLock);
    EXPECT_TRUE(runtime);
  }
  // With the lock released, the same command succeeds, which shows that the lock alone was in its
  // way.
  ASSERT_TRUE(held->Close());
  auto got = Run({"watch", "revoke", root_});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(ReadConsent().Directories.empty());
}

}  // namespace status_test
}  // namespace velmor::cmd
