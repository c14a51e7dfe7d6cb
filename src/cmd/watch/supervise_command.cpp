#include "cmd/watch/supervise_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/build_config.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "cmd/settled.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/runtime_supervisor.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd {
namespace supervise_command {

// Whether path exists; a failure to tell counts as existing, so that a
// stop request that cannot be read still stops.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

class supervisor {
 public:
  supervisor(cli::Command& cmd, std::string session) : cmd_(cmd), session_(std::move(session)) {}

  base::Status run();
  // Runs on every way out, whatever run reached.
  void cleanup();

 private:
  base::Time now() const { return application::WallNow(*clock_); }
  base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) const {
    return application::SleepOn(ctx, *clock_, d);
  }
  // Whether the loop is asked to end; an error ends it with that error.
  base::Result<bool> stopRequested() const;

  cli::Command& cmd_;
  std::string session_;
  std::shared_ptr<application::Clock> clock_;
  std::string consentDir_, consentFile_, dir_;
  publock::Lock lock_;
  bool processWritten_ = false;
  bool heartbeatWritten_ = false;
};

base::Result<bool> supervisor::stopRequested() const {
  if (present(paths::Join({consentDir_, watch::kPausedFile}))) return true;
  struct stat st {};
  if (::stat(consentFile_.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return base::Fail(base::Error::Errno("stat", consentFile_, errno));
  }
  return present(paths::Join({dir_, watch::kPausedFile}));
}

base::Status supervisor::run() {
  if (session_.empty()) return base::Fail("supervisor requires managed startup");
  VELMOR_ASSIGN(auto settled, settledFor(cmd_));
  clock_ = settled->app.Dependencies().Clock;
  if (!clock_) return base::Fail("application clock unavailable");
  VELMOR_ASSIGN(watch::consentLocation where, watch::consentPaths(settled->env, settled->apiURL, settled->profile));
  consentDir_ = where.dir;
  consentFile_ = where.file;
  dir_ = paths::Join({consentDir_, watch::kSupervisorDir});
  VELMOR_TRY(base::MkdirAll(dir_));
  VELMOR_ASSIGN(lock_, publock::TryAcquire(dir_, watch::kWatcherLock));
  watch::watchProcess record{.pid = ::getpid(), .session = build::kVersion, .managed_session = session_};
  processWritten_ = true;
  VELMOR_TRY(watch::Write(paths::Join({dir_, watch::kProcessFile}), record));

  const base::Context& ctx = cmd_.Context();
  const std::string beat = paths::Join({dir_, watch::kHeartbeatFile});
  watch::firstSeenTable seen;
  base::Time nextPass;
  base::Time nextPrune;
  for (;;) {
    VELMOR_ASSIGN(bool stop, stopRequested());
    if (stop) return base::Ok();
    heartbeatWritten_ = true;
    VELMOR_TRY(watch::Write(beat, now().Local()));
    if (base::Time at = now(); at.Sub(nextPass) > std::chrono::nanoseconds(0)) {
      if (auto pass = watch::reconcileIdleRuntimes(ctx, consentDir_, seen, at); !pass) {
        // The log is the supervisor's only reader; the loop goes on.
        std::cerr << pass.error().message() << '\n' << std::flush;
      }
      nextPass = now().Add(watch::kSupervisorPass);
    }
    if (base::Time at = now(); at.Sub(nextPrune) > std::chrono::nanoseconds(0)) {
      // A backlog goes a batch a pass.
      const bool done = watch::pruneRuntimeSessions(consentDir_, at);
      nextPrune = done ? at.Add(watch::kRuntimeSessionPrune) : at;
    }
    VELMOR_TRY(wait(ctx, watch::kSupervisorBeat));
  }
}

void supervisor::cleanup() {
  if (processWritten_) ::unlink(paths::Join({dir_, watch::kProcessFile}).c_str());
  if (heartbeatWritten_) ::unlink(paths::Join({dir_, watch::kHeartbeatFile}).c_str());
  // Released by closing; an error there changes nothing for the exit.
  (void)lock_.Close();
}

}  // namespace supervise_command

base::Status ensureWatchSupervisor(const base::Context& ctx, const base::Environment& env,
                                   const std::string& consentDir, const std::string& api, const std::string& profile) {
  auto executable = runtimeversion::executablePath(env);
  if (!executable) return base::Fail("cannot find executable path");
  return watch::ensureWatchSupervisorBinary(ctx, env, consentDir, api, profile, *executable, build::kVersion);
}

std::unique_ptr<cli::Command> newWatchSuperviseCommand() {
  auto cmd = std::make_unique<cli::Command>("supervise", "Run the managed background watcher supervisor for the supplied session");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  auto session = std::make_shared<std::string>();
  cmd->Flags().StringVar(session.get(), "managed-session", "", "", "internal background startup identity");
  cmd->run = [session](cli::Command& c, const cli::Args&) -> base::Status {
    // A service manager's or a user's `kill` ends it as Ctrl-C does:
    // through its clean-up, so its files do not outlive it.
    base::TerminationAsInterrupt term;
    supervise_command::supervisor s(c, *session);
    base::Status st = s.run();
    s.cleanup();
    return st;
  };
  return cmd;
}

}  // namespace velmor::cmd
