// Where a profile's watch state lives, and the liveness of its background
// watcher as other processes see it: the lock it holds, its process
// record and heartbeat, and the pause file by which it is asked to stop.
// Processes never signal each other; they meet through these files and
// two named locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "publock/publock.h"
#include "watch/config.h"

namespace velmor::watch {

// Files and lock names of a state directory (an on-disk format).
inline constexpr std::string_view kProcessFile = "process.json";
inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
inline constexpr std::string_view kWatchSessionFile = "watch-session.json";
inline constexpr std::string_view kPausedFile = "paused.json";
inline constexpr std::string_view kIdlePauseFile = "idle-pause.json";
inline constexpr std::string_view kWatchLogFile = "watch.log";
inline constexpr std::string_view kWatcherLock = "watcher";
inline constexpr std::string_view kLifecycleLock = "watch-lifecycle";

// How long waitWatch tries, and how often.
inline constexpr std::chrono::seconds kWatchWaitLimit{15};
inline constexpr std::chrono::milliseconds kWatchWaitTick{100};
// The oldest heartbeat runningWatch counts as alive.
inline constexpr std::chrono::seconds kHeartbeatFresh{5};

// The record a watcher (or the supervisor) keeps in process.json.
struct watchProcess {
  int64_t pid = 0;                       // "pid"
  std::string session;                   // "session"
  std::string managed_session;           // "managed_session", omitted when empty
  bool all_changes = false;              // "all_changes", omitted when false
  base::Time consented_at;               // "consented_at"
  std::vector<std::string> directories;  // "directories", omitted when empty
  std::string working_directory;         // "working_directory", omitted when empty
  bool operator==(const watchProcess&) const = default;
};

// The time source of the lifecycle functions, so that tests drive the
// 15 s limit and heartbeat ages without waiting for them.
struct lifecycleClock {
  std::function<base::Time()> now;                          // wall time
  std::function<base::Clock::time_point()> monotonic;       // for limits
  std::function<base::Status(const base::Context&, base::Clock::duration)> sleep;
};
// The process's clock (the system's unless a test replaced it).
lifecycleClock& watchClock();
// The system's clock.
lifecycleClock systemLifecycleClock();

// The configuration root of env (VELMOR_CONFIG_DIR when not empty, else
// the user configuration directory), absolute and cleaned.
base::Result<std::string> configRoot(const base::Environment& env);

struct consentLocation {
  std::string dir;   // watch/<digest of API URL, NUL, profile>
  std::string file;  // config.json in it
};
// The profile's consent directory and file. Nothing is created.
base::Result<consentLocation> consentPaths(const base::Environment& env, std::string_view api, std::string_view profile);

struct watchLocation {
  std::string state;    // the consent directory, or runtimes/<version> in it
  std::string consent;  // the consent file, always in the consent directory
};
// The state directory of this executable: a side-by-side runtime has its
// own below the consent directory.
base::Result<watchLocation> watchPaths(const base::Environment& env, std::string_view api, std::string_view profile);

// Reads the consent file into cfg; a missing file is the not-exist error.
base::Status readWatchConfig(const base::Environment& env, std::string_view api, std::string_view profile, Config& cfg);

// The consent directory for a runtime's state directory, else the state
// directory itself.
std::string sharedWatchRoot(std::string_view state);

// Whether watching is paused for the state directory: paused.json in it
// or in its shared watch root.
bool paused(const std::string& state);

struct watchLiveness {
  bool running = false;
  watchProcess process;  // as read, empty when none was
  base::Error err;       // why the answer could not be "running"
  // The lock is held but the process record or the first heartbeat is not
  // there (yet, or any more): a watcher starting or ending.
  bool starting = false;
};
// Whether a watcher runs in the state directory: its lock is held, its
// process record reads and its heartbeat is 0 to 5 s old.
watchLiveness runningWatch(const std::string& state);

// Repeats check every 100 ms until it answers done without error, for at
// most 15 s (then the last error, or "timed out waiting for watcher"), or
// until the context ends.
base::Status waitWatch(const base::Context& ctx, const std::function<base::Result<bool>()>& check);

// runningWatch, asked again while it finds a watcher starting or ending,
// as long as waitWatch waits: a watcher another command is starting is
// waited for, not taken for a failure. Still starting at the end, the
// answer is that one; when ctx ends first, its error.
watchLiveness settledWatch(const base::Context& ctx, const std::string& state);

// Takes "watch-lifecycle" of the state directory, trying every 100 ms for
// up to 15 s. The caller closes the lock.
base::Result<publock::Lock> lifecycleLock(const base::Context& ctx, const std::string& state);

// What stopWatcher waits for after the pause file is written.
enum class stopUntil {
  notRunning,  // runningWatch answers not running, without error
  lockFree,    // the "watcher" lock is no longer held (the onboarding reset)
};

// The one stop protocol: under "watch-lifecycle", write paused.json and
// wait until the watcher is gone; a watcher that does not stop within 15 s
// fails the call and the pause file stays. Removing the pause file again
// is the caller's decision.
base::Status stopWatcher(const base::Context& ctx, const std::string& state, stopUntil until = stopUntil::notRunning);
// The wait of stopWatcher, for a caller that holds "watch-lifecycle" and
// has written the pause file itself.
base::Status waitWatcherGone(const base::Context& ctx, const std::string& state, stopUntil until = stopUntil::notRunning);

}  // namespace velmor::watch
