// File-system events of one review loop: watches over the checkout's
// directory tree (Git-ignored directories and links left out), its Git
// HEAD and index, and the state directories through which the hooks talk
// to the loop, turned into one coalesced wake-up; and the loop's wait
// between passes with its settle rule.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fswatch.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"

namespace velmor::reviewloop {

// The settle rule of a wait, replaceable so that tests run it quickly.
struct settleTimings {
  std::chrono::nanoseconds quiet = std::chrono::milliseconds(750);
  std::chrono::nanoseconds cap = std::chrono::seconds(2);
};

// What the events take from the loop's runner.
struct eventsRunner {
  std::string root;        // the state directory
  base::Time startedAt;    // the loop's request cut-off
  bool debug = false;
  std::function<void(const std::string&)> logf;
  // Prints the hook diagnostics of the repository newer than the cursor
  // and returns the new cursor; called only in debug mode.
  std::function<base::Time(const std::string& repository, base::Time cursor)> hookDiagnostics;
  settleTimings settle;
  // What the loop's `git` children run under.
  base::Environment env;
};

// Answers whether paths of one checkout are Git-ignored, through one
// long-lived `git check-ignore --stdin -z -v -n` rather than one `git` per
// path. A path counts as ignored when its last matching pattern is not a
// negation, the answer `git check-ignore -q` gives. Safe from any thread.
class ignoreChecker {
 public:
  ignoreChecker(std::string checkout, base::Environment env);
  ~ignoreChecker();
  // Whether path (absolute, below the checkout) is ignored; any failure of
  // `git` answers false, so a broken repository wakes more, never less.
  bool ignored(const base::Context& ctx, const std::string& path);
  // Ends the running `git`; the next question starts a new one, which
  // reads the ignore files afresh.
  void restart();
  // How many `git` processes were started (for tests and benchmarks).
  int started() const;

 private:
  bool ask(const base::Context& ctx, std::string_view rel, bool& answer);

  std::string checkout_;
  base::Environment env_;
  mutable std::mutex mu_;
  base::Child child_;
  bool running_ = false;
  int started_ = 0;
  // `git` that cannot start or that dies before answering (a checkout
  // outside Git) is not started again until restart.
  bool broken_ = false;
  std::string buffer_;
};

class filesystemEvents {
 public:
  // Installs every watch and starts the notification task on ctx.
  static base::Result<std::unique_ptr<filesystemEvents>> New(const base::Context& ctx, const std::string& path,
                                                             eventsRunner runner);
  // Closes the watcher and waits for the notification task.
  ~filesystemEvents();
  filesystemEvents(const filesystemEvents&) = delete;
  filesystemEvents& operator=(const filesystemEvents&) = delete;

  // Watches dir and every directory below it that is not ignored.
  base::Status addTree(const base::Context& ctx, const std::string& dir);
  bool ignored(const base::Context& ctx, const std::string& path);
  // Wakes the next (or current) wait; signals between two waits count once.
  void signal();
  // Walks the checkout again when at least interval has passed since the
  // last walk; a failure is logged at debug level.
  void refresh(const base::Context& ctx, std::chrono::nanoseconds interval,
               const std::function<void(const std::string&)>& debugf);

  const std::string& gitDir() const { return gitDir_; }
  // How many signals were sent so far.
  int signals() const { return signals_; }
  ignoreChecker& checker() { return checker_; }
  size_t watches() const { return watcher_->Watches(); }

 private:
  friend bool waitForChanges(filesystemEvents* events, const base::Context& ctx, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds delay, const settleTimings& settle);
  filesystemEvents(std::string path, eventsRunner runner, std::unique_ptr<base::FileWatcher> w);
  void run(base::Context ctx);
  void handle(const base::Context& ctx, const base::FileEvent& e);
  void stateRule();

  std::unique_ptr<base::FileWatcher> watcher_;
  std::string path_;
  std::string stateRoot_;
  std::string gitDir_;
  std::string repoFile_;  // Digest of path + ".json"
  eventsRunner runner_;
  ignoreChecker checker_;

  // The wake-up: a flag of capacity one.
  std::mutex mu_;
  std::condition_variable cv_;
  bool changed_ = false;
  std::atomic<int> signals_{0};

  // Touched only by the notification task after set-up.
  base::Time lastRequest_;
  bool lastHypotheses_ = false;
  size_t lastActive_ = 0;
  base::Time diagnosticsCursor_;

  // Touched only by the loop.
  base::Clock::time_point refreshedAt_;

  // The notification task; made last, so that it reads a complete object.
  std::unique_ptr<base::TaskGroup> task_;
};

// The loop's wait between passes: true to run the next pass, false when
// the context ended. An interval of zero or less is 60 s; a delay of zero
// or less, or not shorter than the interval, is the interval. A change
// (events may be null: then only the timer and the context end the wait)
// ends it once things have been quiet for settle.quiet, at most settle.cap
// after the change that ended the timer wait.
bool waitForChanges(filesystemEvents* events, const base::Context& ctx, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds delay, const settleTimings& settle = {});

}  // namespace velmor::reviewloop
