/*
 * Brings one repository under background watching, in stages that each end the run on their first
 * error. The settled profile yields a state directory, and a standing pause or removal is refused
 * unless resuming was asked for. Setup then runs unlocked, after which the pause files are read
 * again under a lock and compared with what they held before. Only then are pauses lifted, the
 * repository registered, and a watcher of the prepared consent reused or started. The command
 * object at the end merely binds its flags to this sequence.
 */
#include "cmd/watch/onboarding.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "base/files.h"
#include "cmd/settled.h"
#include "cmd/watch/background_watch.h"
#include "watch/config_lock.h"
#include "watch/runtime_idle.h"
#include "cmd/watch/prepare_watch.h"
#include "cmd/watch/setup.h"
#include "git/root.h"
#include "paths/paths.h"
#include "watch/registry.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace onboarding {
namespace {

constexpr std::size_t kPauseMarkerLimit = 4096;

// Two reads are compared by content, so a pause replaced by one with other contents counts as a
// change, not just one that appeared or vanished.
struct pauseSnapshot {
  std::string shared;
  std::string state;
  bool operator==(const pauseSnapshot&) const = default;
};

// The pause files' contents; missing or unreadable ones read as empty.
pauseSnapshot readPauses(const std::string& state) {
  auto read = [](const std::string& dir) {
    return base::ReadFileBounded(paths::Join({dir, watch::kPausedFile}), kPauseMarkerLimit, true).value_or("");
  };
  return {read(watch::sharedWatchRoot(state)), read(state)};
}

// The agent is decided before the session: the environment matters only once "claude" and "both"
// are ruled out, and any other value gets a Codex answer.
std::string trustGuidance(const std::string& agent, const base::Environment& env) {
  if (agent == "claude") return "Claude uses workspace trust. Approve a trust prompt only if Claude shows one.";
  if (agent == "both") {
    return "Review Velmor's hooks in Codex (Review hooks or Settings > Hooks on desktop, /hooks in the terminal) and "
           "Claude's /hooks, and approve any trust prompts yourself.";
  }
  if (codexDesktopSession(env)) {
    return "In Codex desktop, select Review hooks beside the composer or open Settings > Hooks, and approve Velmor's "
           "hooks.";
  }
  return "In Codex, open /hooks and trust the Velmor CLI hooks.";
}

// A file that is already gone counts as removed, so resuming works when just one of the two
// directories holds a pause.
base::Status removePause(const std::string& dir) {
  const std::string path = paths::Join({dir, watch::kPausedFile});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
  return base::Ok();
}

base::Status runOnboarding(cli::Command& cmd, const cli::Args& args, bool resume) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Context& ctx = cmd.Context();
  const base::Environment& env = settled->env;
  VELMOR_ASSIGN(std::string root, git::Root(ctx, env, args.empty() ? std::string(".") : args[0]));
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env, settled->apiURL, settled->profile));
  const std::string& state = where.state;

  // Taken before the pause check, so a pause arriving between the two is caught by the check or by
  // the later comparison.
  const pauseSnapshot before = readPauses(state);
  if ((watch::userPaused(state) || watch::RepositoryRemoved(ctx, env, state, root)) && !resume) {
    return base::Fail("watching is paused; run velmor onboard --resume to resume explicitly");
  }
  // Setup may wait long for a person; it runs without the lock, and the
  // snapshots tell whether a pause came or went meanwhile.
  VELMOR_ASSIGN(preparedWatch prepared, prepareWatch(cmd, {root}));

  // Resuming removes the profile's own pause too, which is written under
  // the consent directory's lock: a pause written there meanwhile must be
  // seen by the check below, not removed unseen.
  watch::configWriteLock locks;
  // The lock object is declared outside the branches to stay in scope until return, through
  // registration and the watcher's start.
  if (resume) {
    VELMOR_ASSIGN(locks, watch::lockConfigWrites(ctx, watch::sharedWatchRoot(state), state));
  } else {
    VELMOR_ASSIGN(locks.state, watch::lifecycleLock(ctx, state));
  }
  // A standing pause passes when resuming, as long as it is unchanged: contents "A" before and "A"
  // now go on, while "" before and "A" now cancel even with --resume. userPaused is asked again
  // because an unreadable file reads as empty, which snapshots cannot tell from none.
  if (readPauses(state) != before || (watch::userPaused(state) && !resume)) {
    return base::Fail("watching was paused during setup; onboarding was cancelled");
  }
  if (resume) {
    VELMOR_TRY(removePause(state));
    VELMOR_TRY(removePause(watch::sharedWatchRoot(state)));
    VELMOR_TRY(watch::SetRepositorySelection(ctx, env, state, root, false));
  }
  VELMOR_TRY(watch::resumeIdleRuntime(ctx, state));
  // Registered before a watcher is looked for, so a new one starts with the repository already on
  // record.
  VELMOR_TRY(watch::RegisterRepository(ctx, env, state, root, watch::kSourceExplicit, true, base::Time{}));

  // A watcher of an older consent stops by itself once it sees the new
  // one; it is waited for rather than reused.
  watch::watchLiveness found;
  // The predicate stores each look in found, so the code below acts on the same look that ended
  // the wait: no watcher, or one whose consent time equals the prepared one.
  VELMOR_TRY(watch::waitWatch(ctx, [&]() -> base::Result<bool> {
    found = watch::runningWatch(state);
    if (!found.err.empty()) return base::Fail(found.err);
    return !found.running || found.process.consented_at == prepared.config.ConsentedAt;
  }));

  std::ostream& out = cmd.OutOrStdout();
  if (found.running) {
    // An empty list means the watcher is not tied to given directories and can be reused; a list
    // such as {"/elsewhere"} must contain this root.
    const auto& dirs = found.process.directories;
    if (!dirs.empty() && std::find(dirs.begin(), dirs.end(), root) == dirs.end()) {
      return base::Fail("the foreground watcher does not cover this repository; stop it before onboarding");
    }
    out << "Reusing the running watcher.\n";
  } else {
    VELMOR_TRY(startManagedWatch(ctx, env,
                                 {.state = state, .workingDirectory = root, .api = settled->apiURL,
                                  .profile = settled->profile}));
    out << "Background watcher started.\n";
  }
  VELMOR_ASSIGN(std::string agent, cmd.Flags().GetString("agent"));
  out << fmt::format("Repository: {}\nService: {}\nLog: {}\n{}\n", root, settled->apiURL,
                     paths::Join({state, watch::kWatchLogFile}), trustGuidance(agent, env));
  return base::Ok();
}

}  // namespace
}  // namespace onboarding

std::unique_ptr<cli::Command> newOnboardingWatchCommand() {
  auto cmd = std::make_unique<cli::Command>("onboard [directory]");
  cmd->args = cli::MaximumNArgs(1);
  addWatchSetupFlags(*cmd);
  // Shared with the run closure because the flag writes through this pointer after this function
  // has returned.
  auto resume = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(resume.get(), "resume", "", false, "explicitly resume a paused legacy watcher");
  cmd->run = [resume](cli::Command& c, const cli::Args& args) { return onboarding::runOnboarding(c, args, *resume); };
  return cmd;
}

}  // namespace velmor::cmd
