// The onboarding watch step as the onboard command runs it: a command
// object given the context the root settled, over real repositories and a
// stand-in watcher started detached.
#include "cmd/watch/onboarding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "cmd/watch/profile_fixture.h"
#include "cmd/watch/watcher_fixture.h"
#include "paths/paths.h"
#include "support/run_root.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/registry_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd {
namespace onboarding_test {

using watcher_fixture::HeldWatcher;
using watcher_fixture::Now;

using profile_fixture::kAPI;

// Starts each test with a consent covering the repository and hooks for both agents, so
// prepareWatch finds nothing missing and no test has to answer setup.
class OnboardingWatch : public profile_fixture::WatchProfile {
 protected:
  void SetUp() override {
    WatchProfile::SetUp();
    cfg_ = Consent({root_});
    for (const char* agent : {"codex", "claude"}) InstallHook(agent);
  }

  // Runs the step the way onboard does: under a command the root settled,
  // with that command's context.
  testing::Outcome Onboard(std::vector<std::string> args) {
    // The closure may hold args by reference because ExecuteRoot runs it before this function
    // returns.
    auto root = NewRootCommand(env_.Env());
    cli::Command& host = root->AddCommand("onboard-host", "runs the onboarding step");
    host.run = [&args](cli::Command& c, const cli::Args&) {
      auto step = newOnboardingWatchCommand();
      step->SetOut(&c.OutOrStdout());
      step->SetErr(&c.ErrOrStderr());
      return step->ExecuteContext(c.Context(), args);
    };
    return testing::ExecuteRoot(*root, {"onboard-host"}, env_);
  }

  // The output that follows the first line in both outcomes; tests prepend "Background watcher
  // started." or "Reusing the running watcher." to it.
  std::string Block(const std::string& guidance) {
    return "Repository: " + root_ + "\nService: " + kAPI + "\nLog: " + state_ + "/watch.log\n" + guidance + "\n";
  }

  watch::Config cfg_;
};

constexpr const char* kCodexGuidance = "In Codex, open /hooks and trust the Velmor CLI hooks.";

// The directory is given as root_ plus "/." but reported as root_, which shows that the step
// resolves it to the repository root first. The recorded watcher has no directory list, and that
// is what lets the second run accept it for this repository; the unchanged pid proves nothing was
// started again.
TEST_F(OnboardingWatch, StartsOneDiscoveringWatcherThenReusesIt) {
  auto first = Onboard({"--agent=codex", "--browser", root_ + "/."});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Background watcher started.\n" + Block(kCodexGuidance));
  const watch::watchProcess started = Record();
  EXPECT_EQ(started.managed_session.size(), 26u);
  EXPECT_EQ(started.working_directory, root_);
  EXPECT_TRUE(started.directories.empty());
  EXPECT_EQ(started.consented_at, cfg_.ConsentedAt);
  auto repos = watch::Repositories(base::Context::Background(), env_.Env(), state_, cfg_);
  ASSERT_TRUE(repos && repos->size() == 1);
  EXPECT_TRUE((*repos)[0].Explicit);
  EXPECT_EQ((*repos)[0].Source, watch::kSourceExplicit);

  auto second = Onboard({"--agent=codex", root_});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Reusing the running watcher.\n" + Block(kCodexGuidance));
  EXPECT_EQ(Record().pid, started.pid);
}

// The second consent differs from the first in its time alone, 1'800'000'000 against
// 1'700'000'000. That is enough for the step to wait until the old watcher is gone and then start
// another, seen as a new pid carrying the new consent time.
TEST_F(OnboardingWatch, AWatcherOfAnOlderConsentIsWaitedForAndReplaced) {
  ASSERT_EQ(Onboard({"--agent=codex", root_}).status, 0);
  const watch::watchProcess old = Record();
  // A new approval: the running watcher stops on its own when it sees it.
  cfg_ = Consent({root_}, {}, base::Time::Unix(1'800'000'000));
  auto got = Onboard({"--agent=codex", root_});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Background watcher started.\n" + Block(kCodexGuidance));
  const watch::watchProcess now = Record();
  EXPECT_NE(now.pid, old.pid);
  EXPECT_EQ(now.consented_at, cfg_.ConsentedAt);
}

// Two separate states, a pause file and a removed repository, must give the same refusal.
TEST_F(OnboardingWatch, PausedWatchingResumesOnlyWhenAsked) {
  const base::Context ctx = base::Context::Background();
  const std::string paused = "watching is paused; run velmor onboard --resume to resume explicitly";
  ASSERT_TRUE(watch::Write(state_ + "/paused.json", Now()));
  auto refused = Onboard({"--agent=codex", root_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, paused + "\n");
  ::unlink((state_ + "/paused.json").c_str());
  // The pause file was deleted just before, so this refusal can come from the removal alone.
  ASSERT_TRUE(watch::SetRepositorySelection(ctx, env_.Env(), state_, root_, true));
  EXPECT_EQ(Onboard({"--agent=codex", root_}).err, paused + "\n");
  // Neither refusal may have started a watcher, since the pause check comes before everything that
  // could.
  EXPECT_FALSE(watch::runningWatch(state_).running);

  // Now both states hold at once, and a single --resume has to clear the file and the removal.
  ASSERT_TRUE(watch::Write(state_ + "/paused.json", Now()));
  auto resumed = Onboard({"--agent=codex", "--resume", root_});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Background watcher started.\n" + Block(kCodexGuidance));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/paused.json"));
  EXPECT_FALSE(watch::RepositoryRemoved(ctx, env_.Env(), state_, root_));
}

// A side-by-side runtime's state lies below the consent directory; resuming
// lifts the pause of both.
TEST_F(OnboardingWatch, ResumeInARuntimeLiftsBothPauses) {
  // Moves state_ to the runtime's own directory. The hook line is built from state_, so the
  // handlers have to be installed again or prepareWatch would find them missing.
  AsRuntime("2026.1.1.1");
  for (const char* agent : {"codex", "claude"}) InstallHook(agent);
  const std::string consentDir = watch::sharedWatchRoot(state_);
  ASSERT_TRUE(watch::Write(consentDir + "/paused.json", Now()));
  ASSERT_TRUE(watch::Write(state_ + "/paused.json", Now()));
  // A watcher of this consent already runs (held here), so nothing starts.
  HeldWatcher held = HeldWatcher::Make(state_, {.pid = 1, .consented_at = cfg_.ConsentedAt});
  // The profile's pause is removed only under the consent directory's
  // lock, as it is written.
  {
    // While this lock is held, the resume fails before its first removal, so both pause files must
    // still exist. The block's end releases it for the run that succeeds.
    auto busy = publock::TryAcquire(consentDir, watch::kLifecycleLock);
    ASSERT_TRUE(busy);
    watcher_fixture::FastLimits fast;
    EXPECT_EQ(Onboard({"--agent=codex", "--resume", root_}).status, 1);
    EXPECT_TRUE(std::filesystem::exists(consentDir + "/paused.json"));
    EXPECT_TRUE(std::filesystem::exists(state_ + "/paused.json"));
  }
  auto got = Onboard({"--agent=codex", "--resume", root_});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Reusing the running watcher.\n" + Block(kCodexGuidance));
  EXPECT_FALSE(std::filesystem::exists(consentDir + "/paused.json"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/paused.json"));
}

// The held watcher carries the current consent time and no directory list, so every case takes the
// reuse path and differs only in its guidance.
TEST_F(OnboardingWatch, TrustGuidanceByAgentAndAForeignForegroundWatcher) {
  HeldWatcher held = HeldWatcher::Make(state_, {.pid = 1, .consented_at = cfg_.ConsentedAt});
  struct Case {
    std::string agent;
    std::string desktop;  // CODEX_INTERNAL_ORIGINATOR_OVERRIDE
    std::string guidance;
  };
  const std::string desktop =
      "In Codex desktop, select Review hooks beside the composer or open Settings > Hooks, and approve Velmor's hooks.";
  const std::string both =
      "Review Velmor's hooks in Codex (Review hooks or Settings > Hooks on desktop, /hooks in the terminal) and "
      "Claude's /hooks, and approve any trust prompts yourself.";
  // The desktop value is matched as a whole, ignoring case and surrounding blanks: " codex
  // DESKTOP\n" counts, "Codex Desktop app" does not. The last two rows set a matching value and
  // still expect the agent's own text, because the session is asked about for Codex alone.
  const std::vector<Case> cases = {
      {"codex", "", kCodexGuidance},
      {"codex", " codex DESKTOP\n", desktop},
      {"codex", "Codex Desktop app", kCodexGuidance},
      {"both", "Codex Desktop", both},
      {"claude", "Codex Desktop", "Claude uses workspace trust. Approve a trust prompt only if Claude shows one."},
  };
  for (const Case& c : cases) {
    env_.Set("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", c.desktop);
    auto got = Onboard({"--agent=" + c.agent, root_});
    EXPECT_EQ(got.status, 0) << c.agent << ": " << got.err;
    EXPECT_EQ(got.out, "Reusing the running watcher.\n" + Block(c.guidance)) << c.agent << " " << c.desktop;
  }

  // A watcher started by hand for other directories does not cover this
  // one.
  ASSERT_TRUE(held.lock.Close());
  // The consent time matches, so the wait ends at once and the directory list alone causes the
  // refusal.
  HeldWatcher other =
      HeldWatcher::Make(state_, {.pid = 1, .consented_at = cfg_.ConsentedAt, .directories = {"/elsewhere"}});
  auto refused = Onboard({"--agent=codex", root_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "the foreground watcher does not cover this repository; stop it before onboarding\n");
}

}  // namespace onboarding_test
}  // namespace velmor::cmd
