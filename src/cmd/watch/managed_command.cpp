/*
 * Runs the long-lived watcher of one profile: it settles login, approval and directories, takes
 * the watcher lock, then keeps a review loop for each eligible checkout until something ends it.
 * The calling thread reconciles in passes, which collect ended loops, compare the registered
 * repositories with the running loops, and look for new linked worktrees. Loops and a heartbeat
 * run as tasks of one group; loops report their end through a mutex-guarded list, and the
 * heartbeat stops everything by cancelling the group. Cleanup must follow every run, since it
 * joins the tasks before removing the state files.
 */
#include "cmd/watch/managed_command.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "application/application.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/json_record.h"
#include "base/task_group.h"
#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "cmd/watch/prepare_watch.h"
#include "cmd/watch/watch.h"
#include "cmd/watch/watch_output.h"
#include "ferrowick/response_error.h"
#include "git/root.h"
#include "paths/paths.h"
#include "review/text.h"
#include "reviewloop/loop.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/config.h"
#include "watch/registry.h"
#include "watch/runtime_idle.h"
#include "watch/store_json.h"
#include "watch/orphans.h"
#include "watch/turn_records.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::cmd {

// The loop run for each checkout, kept in one process-wide object and returned by reference, so
// that assigning to it replaces the loop for later calls. Loop tasks read it from their own
// threads without a lock, so a replacement must be in place before a watcher starts. The default
// reports Ok whenever Run returns, so its ends are logged without an error.
managedLoop& managedWatchLoop() {
  static managedLoop loop = [](const base::Context& ctx, const reviewloop::Runner& runner, const std::string& checkout) {
    reviewloop::Run(runner, ctx, checkout);
    return base::Ok();
  };
  return loop;
}

namespace managed_command {

using namespace std::chrono_literals;

// The watcher's periods.
constexpr auto kBeat = 500ms;
constexpr auto kPass = 1s;
constexpr auto kLinkedScan = 5s;
// The scan runs inside a pass, so its time limit also bounds how long git can hold up the starting
// and stopping of loops.
constexpr auto kLinkedScanLimit = 3s;
constexpr auto kPrune = 60s;
// Counted from the last pass that kept a checkout, not from the start of the process.
constexpr auto kIdleExit = 60s;
// How long a failing check of the login or approval may last before the
// watcher gives up: a full descriptor table or a passing I/O error must
// not end watching for good.
constexpr auto kCheckErrorGrace = 5s;
// Restarts of a loop that ended by itself wait 2 s, doubling up to this.
constexpr auto kRestartBackoffLimit = 60s;
// A loop that ran this long before ending starts its back-off anew.
constexpr auto kRestartBackoffReset = 60s;

// A non-empty session marks a start in the background, and that changes two things: missing
// approval is an error instead of being set up, and the watcher may exit when no checkout is left
// to watch.
struct managedFlags {
  std::string session;
  bool debug = false;
  std::string config;
  std::string base;
  std::chrono::nanoseconds interval = 60s;
};

// The --config file.
struct directorySelection {
  std::vector<std::string> directories;
};

template <class V, base::RecordOf<directorySelection> R>
void JSONFields(V& v, R& s) {
  v("directories", s.directories);
}

// What changes whenever a repository's linked worktrees do: Git keeps one
// directory per linked worktree in <common dir>/worktrees. Empty when the
// repository's common directory is unknown (then it is always scanned).
std::string worktreesStamp(const std::string& commonDir) {
  if (commonDir.empty() || commonDir[0] != '/') return "";
  struct stat st;
  // A missing directory gets a stamp as well, so a repository without linked worktrees is not
  // scanned again each time; its first worktree creates the directory and so changes the stamp.
  if (::stat(paths::Join({commonDir, "worktrees"}).c_str(), &st) != 0) return "missing:" + std::to_string(errno);
  // Adding or removing an entry moves the modification time; device and inode also tell a
  // directory that was deleted and made again from the old one.
  return fmt::format("{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a loop task reports when its loop has ended.
struct finishedWatch {
  std::string path;
  uint64_t run = 0;
  base::Error err;
  bool byItself = false;  // the loop's context was still live
  std::chrono::nanoseconds ran{};
  base::Time ended;
};

struct loopHandle {
  uint64_t run = 0;
  base::Context::CancelFunc cancel;
};

struct restartBackoff {
  int failures = 0;
  base::Time notBefore;
};

// The thread that calls run owns loops_, backoff_ and scanStamps_, so these need no lock.
// finished_ is the one container that loop tasks write to, under finishedMu_. What the tasks read,
// such as cfg_, token_ and state_, is set before the tasks that use it are spawned and must stay
// unchanged afterwards.
class managedWatcher {
 public:
  managedWatcher(cli::Command& cmd, const managedFlags& flags, std::vector<std::string> args)
      : cmd_(cmd), flags_(flags), args_(std::move(args)) {}

  base::Status run();
  // Runs on every way out, whatever run reached.
  void cleanup();

 private:
  // Needs clock_, which startUp sets before anything asks for the time.
  base::Time now() const { return application::WallNow(*clock_); }
  base::Status wait(const base::Context& ctx, std::chrono::nanoseconds d) const {
    return application::SleepOn(ctx, *clock_, d);
  }

  base::Status startUp();
  base::Status credentials();
  base::Status directories();
  base::Status reconcile();
  void heartbeat(const base::Context& wctx);
  // Why the watcher must stop now: an answer stops it at once, an error
  // only once it has lasted kCheckErrorGrace.
  struct stopCheck {
    bool answer = false;
    base::Error err;
    std::string reason;
  };
  stopCheck checkStop();
  void startLoop(const std::string& path);
  void finished(finishedWatch f);
  base::Status pass(bool& done);

  cli::Command& cmd_;
  const managedFlags& flags_;
  std::vector<std::string> args_;

  std::shared_ptr<const Settled> settled_;
  base::Environment env_;
  application::App app_;
  std::shared_ptr<application::Clock> clock_;
  std::string state_;
  watch::Config cfg_;
  std::string token_;
  std::vector<std::string> given_;    // the directories as given
  std::vector<std::string> initial_;  // their worktree roots, or discovered
  std::set<std::string> explicit_;
  bool discovery_ = true;

  std::unique_ptr<watchOutput> outBuf_;
  std::unique_ptr<std::ostream> out_;
  reviewloop::Runner log_;  // the watcher's own lines, filtered as the loops' are

  publock::Lock watcherLock_;
  // Filled only on the idle exit, then held until cleanup closes it.
  publock::Lock lifecycleLock_;
  bool heartbeatWritten_ = false;
  bool processWritten_ = false;
  base::Time startedAt_;
  std::string session_;
  std::shared_ptr<ferrowick::Service> service_;
  std::unique_ptr<base::TaskGroup> group_;

  std::map<std::string, loopHandle> loops_;
  std::map<std::string, restartBackoff> backoff_;
  uint64_t nextRun_ = 0;
  std::mutex finishedMu_;
  std::vector<finishedWatch> finished_;

  base::Time lastKept_;
  base::Time nextPrune_;
  base::Time lastScan_;
  std::map<std::string, std::string> scanStamps_;  // checkout -> worktreesStamp at its last scan
};

// Fills cfg_ and token_ by one of two ways, chosen by the session flag. It reads given_, so the
// directories must have been taken from the arguments or the config file before.
base::Status managedWatcher::credentials() {
  const std::string& api = settled_->apiURL;
  const std::string& profile = settled_->profile;
  if (flags_.session.empty()) {
    // Started by hand, with a person at hand: whatever approval or hook
    // handler is missing is set up first, as `watch add` would.
    VELMOR_ASSIGN(preparedWatch prepared, prepareWatch(cmd_, given_));
    cfg_ = std::move(prepared.config);
    token_ = std::move(prepared.auth.Token);
    return base::Ok();
  }
  // A background start has nobody to ask, so it relies on a stored login and an approval that
  // already holds for it, and fails otherwise.
  VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app_, env_, api, profile));
  token_ = auth.Token;
  VELMOR_TRY(watch::readWatchConfig(env_, api, profile, cfg_));
  if (!watch::ConsentValid(api, profile, token_, cfg_)) {
    return base::Fail("upload approval is required before starting a managed watcher");
  }
  return base::Ok();
}

base::Status managedWatcher::directories() {
  const base::Context& ctx = cmd_.Context();
  // Given directories are reduced to their worktree roots: two subdirectories of one checkout
  // yield a single entry, because the second insert reports a duplicate. One unapproved directory
  // refuses the whole start.
  if (!discovery_) {
    for (const std::string& dir : given_) {
      VELMOR_ASSIGN(std::string root, git::Root(ctx, env_, dir));
      if (!watch::Allowed(ctx, env_, root, cfg_)) return base::Fail("directory not approved; run velmor watch add " + root);
      if (explicit_.insert(root).second) initial_.push_back(root);
    }
    return base::Ok();
  }
  VELMOR_ASSIGN(std::string cwd, paths::Absolute("."));
  for (std::string& d : initialWatchDirectories(ctx, env_, cwd, cfg_)) {
    if (std::find(initial_.begin(), initial_.end(), d) == initial_.end()) initial_.push_back(std::move(d));
  }
  return base::Ok();
}

// The order of steps carries the rules. Options and credentials are checked first, and the
// session, heartbeat and process files are written only once the watcher lock is held, so a second
// watcher of the profile is turned away before it can overwrite those of the first.
base::Status managedWatcher::startUp() {
  VELMOR_ASSIGN(settled_, settledFor(cmd_));
  env_ = settled_->env;
  app_ = settled_->app;
  clock_ = app_.Dependencies().Clock;
  if (!clock_) return base::Fail("application clock unavailable");
  outBuf_ = std::make_unique<watchOutput>(cmd_.OutOrStdout());
  out_ = std::make_unique<std::ostream>(outBuf_.get());
  log_.Output = out_.get();
  log_.Debug = flags_.debug;
  log_.Now = [clock = clock_] { return clock->Now(); };
  VELMOR_ASSIGN(watch::watchLocation where, watch::watchPaths(env_, settled_->apiURL, settled_->profile));
  state_ = where.state;
  if (flags_.interval < 1s) return base::Fail("--interval must be at least 1s");
  given_ = args_;
  if (!flags_.config.empty()) {
    if (!args_.empty()) return base::Fail("use directories or --config, not both");
    directorySelection sel;
    if (auto read = watch::Read(flags_.config, sel); !read) {
      struct stat st {};
      // ELOOP does not say which part of the path was a link, so lstat confirms that the file
      // itself is one before the message says so.
      if (read.error().Errno() == ELOOP && ::lstat(flags_.config.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return base::Fail(base::Error::Wrapf(read.error(), flags_.config + " is a symbolic link; links are refused"));
      }
      return read;
    }
    if (sel.directories.empty()) return base::Fail("watch config has no directories");
    given_ = std::move(sel.directories);
  }
  discovery_ = given_.empty();
  VELMOR_TRY(credentials());
  // Set after credentials, which fills cfg_ and could overwrite it, and before directories, which
  // passes cfg_ to the approval check.
  cfg_.RuntimeVersion = runtimeversion::Current(env_);
  VELMOR_TRY(directories());

  VELMOR_TRY(base::MkdirAll(state_));
  auto lock = publock::TryAcquire(state_, watch::kWatcherLock);
  if (!lock) return base::Fail("a watcher for this profile is already running");
  watcherLock_ = std::move(*lock);
  if (watch::paused(state_)) return base::Fail("watching is paused; run velmor onboard --resume to resume explicitly");

  startedAt_ = now();
  session_ = base::FormatRFC3339Nano(startedAt_.UTC());
  VELMOR_TRY(watch::Write(paths::Join({state_, watch::kWatchSessionFile}), session_));
  group_ = std::make_unique<base::TaskGroup>(cmd_.Context());
  // Unwritten, the heartbeat reads as a watcher not responding, which the
  // next beat mends.
  heartbeatWritten_ = true;
  (void)watch::Write(paths::Join({state_, watch::kHeartbeatFile}), startedAt_.Local());
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::Error::Errno("getwd", errno));
  watch::watchProcess record{.pid = ::getpid(),
                             .session = session_,
                             .managed_session = flags_.session,
                             .consented_at = cfg_.ConsentedAt,
                             .directories = given_,
                             .working_directory = cwd};
  // Set before the write, so that cleanup also removes what a failed write may have left behind.
  processWritten_ = true;
  VELMOR_TRY(watch::Write(paths::Join({state_, watch::kProcessFile}), record));
  if (auto st = group_->Spawn([this](const base::Context& wctx) {
        heartbeat(wctx);
        return base::Ok();
      });
      !st) {
    return st;
  }
  service_ = app_.Deps.Services ? app_.Deps.Services->New(settled_->apiURL) : nullptr;
  if (!service_) return base::Fail("service client unavailable");
  return base::Ok();
}

base::Status managedWatcher::run() {
  VELMOR_TRY(startUp());
  std::string banner = "Velmor watch \u00b7 profile " + review::reviewLine(settled_->profile) + " \u00b7 " +
                       review::reviewLine(settled_->apiURL) + "\nPress Ctrl+C to stop.\n";
  if (ferrowick::IsAnonymousToken(token_)) {
    banner += "Anonymous mode: free Scrutin only. Source code is uploaded to the selected service.\n";
  }
  out_->write(banner.data(), static_cast<std::streamsize>(banner.size()));
  log_.debugf("filesystem events enabled; fallback scan interval={}; discovery={}; initial repositories={}",
              base::FormatDuration(flags_.interval), discovery_, initial_.size());
  const base::Context& ctx = cmd_.Context();
  for (const std::string& dir : initial_) {
    // Starting the watcher in a checkout that was marked as removed must not register it again.
    if (watch::RepositoryRemoved(ctx, env_, state_, dir)) continue;
    const bool listed = std::find(cfg_.Directories.begin(), cfg_.Directories.end(), dir) != cfg_.Directories.end();
    VELMOR_TRY(watch::RegisterRepository(ctx, env_, state_, dir, watch::kSourceCurrentCheckout, listed, startedAt_));
  }
  if (discovery_) {
    log_.logf("Agent discovery enabled; automatic checkouts become inactive after 14 days without agent activity.");
  }
  return reconcile();
}

// Sorts the outcomes into answers and errors. A pause, an approval file that is gone, or one that
// no longer matches the login is an answer; a login or approval that cannot be read is an error,
// which heartbeat tolerates for a while. An empty result means carry on.
managedWatcher::stopCheck managedWatcher::checkStop() {
  if (watch::paused(state_)) return {.answer = true, .reason = "watching is paused"};
  auto auth = reviewAuth(app_, env_, settled_->apiURL, settled_->profile);
  if (!auth) return {.err = auth.error(), .reason = "cannot read the login: " + auth.error().message()};
  watch::Config fresh;
  if (auto read = watch::readWatchConfig(env_, settled_->apiURL, settled_->profile, fresh); !read) {
    if (base::IsNotExist(read.error())) return {.answer = true, .reason = "upload approval was removed"};
    return {.err = read.error(), .reason = "cannot read the upload approval: " + read.error().message()};
  }
  if (!watch::ConsentValid(settled_->apiURL, settled_->profile, auth->Token, fresh)) {
    return {.answer = true, .reason = "upload approval no longer holds for this login"};
  }
  // Even a valid newer approval ends the watcher, because the running loops were given the config
  // and token read at the start.
  if (fresh.ConsentedAt.Sub(cfg_.ConsentedAt) != std::chrono::nanoseconds(0)) {
    return {.answer = true, .reason = "upload approval changed"};
  }
  return {};
}

// Runs as a task of the group beside the loops and is the one place that notices a pause or a lost
// approval. It stops the watcher by cancelling the group, which reconcile sees at its next turn;
// it does not wait for the group, being part of it.
void managedWatcher::heartbeat(const base::Context& wctx) {
  // Its own stream over the shared writer: streams are not shared between
  // threads.
  std::ostream out(outBuf_.get());
  reviewloop::Runner log = log_;
  log.Output = &out;
  const std::string file = paths::Join({state_, watch::kHeartbeatFile});
  std::optional<base::Time> failingSince;
  for (;;) {
    if (!wait(wctx, kBeat)) return;
    // A failed write shows as a watcher not responding; nothing else to do.
    (void)watch::Write(file, now().Local());
    stopCheck check = checkStop();
    if (check.answer) {
      log.logf("Stopping the background watcher: {}.", check.reason);
      group_->Cancel();
      return;
    }
    if (check.err.empty()) {
      if (failingSince) log.logf("Login and upload approval readable again; watching goes on.");
      // The grace period covers unbroken failure only: errors at 0 s and 4 s with a good check
      // between them count as two separate first failures.
      failingSince.reset();
      continue;
    }
    const base::Time t = now();
    // The first failure is logged and starts the clock, and later ones stay silent. With a first
    // failure at 10 s, the watcher stops at the first failing beat from 15 s on.
    if (!failingSince) {
      failingSince = t;
      log.logf("{}; checking again", check.reason);
    } else if (t.Sub(*failingSince) >= kCheckErrorGrace) {
      log.logf("Stopping the background watcher: {}.", check.reason);
      group_->Cancel();
      return;
    }
  }
}

// Does nothing for a path that already has a loop. Runs on the reconciling thread, while the task
// it spawns runs on its own.
void managedWatcher::startLoop(const std::string& path) {
  if (loops_.contains(path) || watch::RepositoryRemoved(group_->context(), env_, state_, path)) return;
  // Each loop gets its own context below the group's, so a pass can stop one checkout alone while
  // cancelling the group ends them all.
  auto [lctx, cancel] = base::Context::WithCancel(group_->context());
  const uint64_t run = ++nextRun_;
  loops_[path] = loopHandle{run, cancel};
  log_.logf("Watching {} \u2014 waiting for agent edits", path);
  auto task = [this, path, run, lctx, cancel](const base::Context&) -> base::Status {
    const base::Time began = now();
    const std::string token = base::FormatRFC3339Nano(began.UTC());
    // The status record is a display; a loop runs without it.
    (void)watch::SetWatchRuntime(state_, path, session_, token, watch::kStatusStarting);
    std::ostream loopOut(outBuf_.get());
    reviewloop::Runner r;
    r.Root = state_;
    r.Config = cfg_;
    r.Token = token_;
    r.Service = service_;
    r.Output = &loopOut;
    r.Interval = flags_.interval;
    r.Base = flags_.base;
    r.Debug = flags_.debug;
    r.StartedAt = startedAt_;
    r.WatchSession = session_;
    r.WatchToken = token;
    r.Env = env_;
    r.Now = [clock = clock_] { return clock->Now(); };
    base::Status result = managedWatchLoop()(lctx, r, path);
    (void)watch::ClearWatchRuntime(state_, path, token);
    // Must come before cancel: byItself is read from the loop's context, and a context cancelled
    // first would make each end look requested, so failing loops would restart without any
    // back-off.
    finished({.path = path,
              .run = run,
              .err = result ? base::Error() : result.error(),
              .byItself = !lctx.Done(),
              .ran = now().Sub(began),
              .ended = now()});
    cancel();
    return base::Ok();
  };
  if (!group_->Spawn(std::move(task))) {
    // No thread to give: the next pass tries again.
    cancel();
    loops_.erase(path);
  }
}

// Called on a loop's thread, so it only queues the report; the next pass applies it to loops_ and
// backoff_.
void managedWatcher::finished(finishedWatch f) {
  std::lock_guard lock(finishedMu_);
  finished_.push_back(std::move(f));
}

// One round of reconciling. It sets done only on the idle exit, where the group has already been
// cancelled and joined; an error return leaves that to the caller.
base::Status managedWatcher::pass(bool& done) {
  const base::Context& wctx = group_->context();
  std::vector<finishedWatch> ended;
  {
    std::lock_guard lock(finishedMu_);
    // Swapping empties the shared list in one short step, so logging and back-off work happen
    // without holding up loops that are ending.
    ended.swap(finished_);
  }
  base::Time t = now();
  for (finishedWatch& f : ended) {
    auto it = loops_.find(f.path);
    // A cancelled loop leaves loops_ before its task has ended, so its report can arrive when the
    // path already has a new loop. If run 3 reports while the entry holds run 5, the entry stays.
    if (it != loops_.end() && it->second.run == f.run) loops_.erase(it);
    if (!f.err.empty()) log_.logf("{}: watcher stopped: {}", f.path, f.err.message());
    // A loop the watcher cancelled gets no back-off, so a checkout that becomes active again can
    // start at once.
    if (!f.byItself) continue;
    // A loop that keeps failing would otherwise run git and log every
    // second for good.
    restartBackoff& b = backoff_[f.path];
    b.failures = f.ran >= kRestartBackoffReset ? 1 : b.failures + 1;
    // Failures 1 to 5 give 2, 4, 8, 16 and 32 s; the sixth would give 64 s and is cut to 60 s.
    // Capping the exponent at 7 keeps the shift within range however high the count goes.
    const std::chrono::nanoseconds delay =
        std::min<std::chrono::nanoseconds>(std::chrono::seconds(1LL << std::min(b.failures, 7)), kRestartBackoffLimit);
    b.notBefore = f.ended.Add(delay);
  }

  if (nextPrune_.IsZero() || t.Sub(nextPrune_) > std::chrono::nanoseconds(0)) {
    watch::PrunePendingPrompts(state_, t);
    if (std::size_t n = watch::SweepOrphanTemporaries(state_, t); n > 0) {
      log_.logf("removed {} temporary state files that killed writers left", n);
    }
    nextPrune_ = t.Add(kPrune);
  }

  // A failed listing is returned as an error and not treated as an empty list, which would cancel
  // every running loop.
  auto listed = watch::Repositories(wctx, env_, state_, cfg_);
  if (!listed) return base::Fail(listed.error());

  // Collects the paths that should have a loop, whether it is running, about to start or waiting
  // out a back-off. Loops outside this set are cancelled further down.
  std::set<std::string> kept;
  for (const watch::Repository& repo : *listed) {
    const std::string& path = repo.Path;
    if (repo.Removed) continue;
    if (!discovery_ && !explicit_.contains(path)) continue;
    // Inactivity drops only discovered checkouts; those named at the start stay watched however
    // long they are quiet.
    if (!repo.Active(t) && !explicit_.contains(path)) continue;
    // A checkout deleted from disk is neither asked about nor given to git.
    if (!isDirectory(path)) continue;
    if (!watch::AllowedRecord(wctx, env_, repo, cfg_)) continue;
    if (loops_.contains(path)) {
      kept.insert(path);
      continue;
    }
    if (auto b = backoff_.find(path); b != backoff_.end() && b->second.notBefore.Sub(t) > std::chrono::nanoseconds(0)) {
      // A checkout in back-off counts as kept, so the idle exit does not end the watcher while a
      // restart is due.
      kept.insert(path);
      continue;
    }
    auto root = git::Root(wctx, env_, path);
    // The recorded path must still be the root of its own worktree; a directory that is no longer
    // a checkout, or now lies inside another one, gets no loop. This is asked only before a start,
    // so running loops cost no git call here.
    if (!root || *root != path) continue;
    kept.insert(path);
    startLoop(path);
  }

  for (auto it = loops_.begin(); it != loops_.end();) {
    if (kept.contains(it->first)) {
      ++it;
      continue;
    }
    // Only asks the loop to stop and does not wait for it, so a slow end does not delay the pass.
    it->second.cancel();
    log_.logf("Stopped watching {} \u2014 inactive or removed.", it->first);
    it = loops_.erase(it);
  }

  // Only a background watcher leaves when idle; one started by hand stays until it is stopped.
  if (!kept.empty()) {
    lastKept_ = t;
  } else if (!flags_.session.empty() && t.Sub(lastKept_) >= kIdleExit) {
    // If the lock cannot be had, nothing is decided; lastKept_ is unchanged, so a later pass tries
    // again.
    if (auto lock = watch::lifecycleLock(wctx, state_)) {
      // Asked again under the lock, since another process may have registered a checkout after the
      // listing above. If the question itself fails, the watcher stays.
      auto active = watch::activeRuntimeRepositories(wctx, env_, state_, t, cfg_);
      if (active && !*active) {
        // Held until the files are gone: a starter that waits for it finds
        // this watcher running or gone, never half-way.
        lifecycleLock_ = std::move(*lock);
        group_->Cancel();
        (void)group_->Wait();
        log_.logf("No active checkouts use this runtime; stopping the background watcher.");
        done = true;
        return base::Ok();
      }
      (void)lock->Close();
    }
  }

  if (lastScan_.IsZero() || t.Sub(lastScan_) >= kLinkedScan) {
    // Git is asked only about repositories whose worktree list may have
    // changed: at rest a watcher of many checkouts starts no git at all.
    std::map<std::string, std::string> ids;
    for (const watch::Repository& repo : *listed) ids[repo.Path] = repo.RepositoryID;
    std::vector<std::string> changed;
    // Forgetting the stamps of checkouts without a loop makes sure they are scanned anew when they
    // return.
    std::erase_if(scanStamps_, [&](const auto& e) { return !loops_.contains(e.first); });
    for (const auto& [path, handle] : loops_) {
      // The repository ID serves as the common directory here; one that is not an absolute path
      // gives an empty stamp, and the checkout is then scanned every time.
      std::string stamp = worktreesStamp(ids[path]);
      auto seen = scanStamps_.find(path);
      if (seen != scanStamps_.end() && !stamp.empty() && seen->second == stamp) continue;
      // Taken before git is asked, so a worktree added during the scan gives a different stamp
      // next time and is not missed.
      scanStamps_[path] = std::move(stamp);
      changed.push_back(path);
    }
    if (!changed.empty()) {
      auto [sctx, cancel] = base::Context::WithTimeout(wctx, kLinkedScanLimit);
      for (const std::string& linked : watch::LinkedWorktrees(sctx, env_, changed, cfg_)) {
        // Uses the group's context and not the scan's, so a scan that used up its time does not
        // also fail the registration. The new checkout is not in the list read earlier; a later
        // pass starts its loop.
        if (auto st = watch::RegisterRepository(wctx, env_, state_, linked, watch::kSourceLinkedWorktree, false,
                                                base::Time());
            !st) {
          log_.debugf("could not register linked checkout: {}", st.error().message());
        }
      }
      cancel();
    }
    lastScan_ = t;
  }
  return base::Ok();
}

base::Status managedWatcher::reconcile() {
  // Without this the idle time would be measured from an unset time, and a background watcher with
  // nothing to watch could exit in its first pass.
  lastKept_ = now();
  const base::Context& wctx = group_->context();
  for (;;) {
    // Cancellation, whether from the heartbeat or an interrupt, is a normal end and returns Ok
    // once all tasks have finished.
    if (wctx.Done()) {
      (void)group_->Wait();
      return base::Ok();
    }
    bool done = false;
    if (auto st = pass(done); !st) {
      group_->Cancel();
      (void)group_->Wait();
      return st;
    }
    if (done) return base::Ok();
    // The end of the watcher's context ends the wait; the next turn sees it.
    (void)wait(wctx, kPass);
  }
}

void managedWatcher::cleanup() {
  // The heartbeat task goes first, or it could write its file again after
  // the removal.
  if (group_) {
    group_->Cancel();
    (void)group_->Wait();
  }
  // The flags matter when startUp was refused because another watcher holds the lock: the files
  // then belong to that watcher and must stay. The locks are closed after the removal, so a
  // successor cannot have its new files deleted.
  if (processWritten_) ::unlink(paths::Join({state_, watch::kProcessFile}).c_str());
  if (heartbeatWritten_) ::unlink(paths::Join({state_, watch::kHeartbeatFile}).c_str());
  // Released by closing; an error there changes nothing for the exit.
  (void)watcherLock_.Close();
  (void)lifecycleLock_.Close();
}

base::Status runManaged(cli::Command& cmd, const managedFlags& flags, const cli::Args& args) {
  // A service manager's or a user's `kill` ends the watcher as Ctrl-C
  // does: through its clean-up, so its files do not outlive it.
  base::TerminationAsInterrupt term;
  managedWatcher w(cmd, flags, args);
  // The status is kept across the clean-up, which also follows a failed start and reports nothing
  // itself.
  base::Status st = w.run();
  w.cleanup();
  return st;
}

}  // namespace managed_command

std::unique_ptr<cli::Command> newWatchManagedCommand() {
  auto cmd = std::make_unique<cli::Command>("managed [directories...]", "Run the background watcher of this profile's approved checkouts");
  cmd->hidden = true;
  cmd->args = cli::ArbitraryArgs;
  // Shared ownership keeps the flags alive after this function returns: the parser writes through
  // the raw pointers registered below, and the run callback reads the values later.
  auto flags = std::make_shared<managed_command::managedFlags>();
  cmd->Flags().StringVar(&flags->session, "managed-session", "", "", "internal background startup identity");
  cmd->Flags().BoolVar(&flags->debug, "debug", "", false, "log background activity");
  cmd->Flags().StringVar(&flags->config, "config", "", "", "approved directory selection");
  cmd->Flags().StringVar(&flags->base, "base", "", "", "local baseline ref");
  cmd->Flags().DurationVar(&flags->interval, "interval", "", std::chrono::seconds(60), "fallback scan interval");
  cmd->run = [flags](cli::Command& c, const cli::Args& args) { return managed_command::runManaged(c, *flags, args); };
  return cmd;
}

}  // namespace velmor::cmd
