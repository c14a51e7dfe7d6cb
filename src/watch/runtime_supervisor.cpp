#include "watch/runtime_supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/files.h"
#include "base/process.h"
#include "base/remove_tree.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/feed.h"
#include "watch/feed_json.h"
#include "watch/records.h"
#include "watch/records_json.h"
#include "watch/runtime_idle.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"
#include "watch/turn_records.h"
#include "watch/watch_paths.h"
#include "watch/watch_paths_json.h"

namespace velmor::watch {
namespace runtime_supervisor {

// More entries than any profile or checkout set has; a directory filled
// beyond by something else is read only that far.
constexpr std::size_t kMaxRuntimeEntries = 4096;
constexpr std::size_t kMaxRepositoryRecords = 100000;

// A time at most limit before now (and not after it by more than that).
bool within(const base::Time& then, const base::Time& now, std::chrono::nanoseconds limit) {
  return !then.IsZero() && now.Sub(then) < limit;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The review of a capture state is still on its way.
bool reviewUnfinished(const std::string& state, const std::string& name, const State& st) {
  Feed feed;
  if (!Read(paths::Join({state, "reviews", name}), feed)) return true;
  if (feed.Owner != st.Owner || feed.Fingerprint != st.Fingerprint) return true;
  return feed.AssessmentStatus != "ready" && feed.AssessmentStatus != "unavailable";
}

bool repositoryHasWork(const std::string& state, const std::string& name, const base::Time& now) {
  State st;
  if (!Read(paths::Join({state, "repositories", name}), st)) return true;
  if (st.Active) {
    for (const auto& [id, op] : *st.Active) {
      if (op.Attributable && within(op.Started, now, kRuntimeWorkAge)) return true;
    }
  }
  return within(st.RequestedAt, now, kRuntimeWorkAge) && reviewUnfinished(state, name, st);
}

base::Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
  return base::Ok();
}

// When the entry was last changed; nullopt when it is not of the type.
std::optional<base::Time> modifiedAt(int dirfd, const std::string& name, mode_t type) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != type) return std::nullopt;
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Calls each for every entry of the directory at path (none when it is
// missing or no real directory) with the directory's descriptor, until
// each returns false.
void forEachEntry(const std::string& path, const std::function<bool(int, const std::string&)>& each) {
  auto dir = base::OpenNoFollow(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  base::DirStream entries(dir->get(), path);
  for (;;) {
    auto next = entries.Next();
    if (!next || !*next) return;
    if (!each(dir->get(), std::string((*next)->name))) return;
  }
}

// Prunes one runtime's records; budget is how many more may go in this
// pass, and a pass that spends it leaves the rest to the next one.
void pruneRuntimeSessionsOf(const std::string& state, const base::Time& cutoff, std::size_t& budget) {
  std::set<std::string, std::less<>> kept;  // digests of sessions with a receipt left
  forEachEntry(paths::Join({state, "prompt-receipts"}), [&](int dir, const std::string& name) {
    if (name.size() <= 5 || !name.ends_with(".json")) return true;
    auto at = modifiedAt(dir, name, S_IFREG);
    if (!at) return true;
    if (*at < cutoff && budget > 0 && ::unlinkat(dir, name.c_str(), 0) == 0) {
      --budget;
      return true;
    }
    kept.insert(name.substr(0, name.size() - 5));
    return true;
  });
  const std::string sessions = paths::Join({state, "hook-sessions"});
  forEachEntry(sessions, [&](int dir, const std::string& name) {
    if (budget == 0) return false;
    if (kept.contains(name)) return true;
    auto at = modifiedAt(dir, name, S_IFDIR);
    if (!at || !(*at < cutoff)) return true;
    // Removed under its own lock: a forwarding that holds it keeps it,
    // and one that waits for it takes it anew, directory and all.
    auto lock = publock::TryAcquire(paths::Join({sessions, name}), kLifecycleLock);
    if (!lock) return true;
    if (base::RemoveTreeAt(dir, name)) --budget;
    (void)lock->Close();
    return true;
  });
}

base::Status checkSuspendedWatcherStopped(const std::string& state, const base::Time& now) {
  if (!idleRuntime(state)) return base::Ok();
  base::Time since;
  if (!Read(paths::Join({state, kIdlePauseFile}), since)) return base::Ok();
  if (now.Sub(since) <= kSuspensionStopLimit) return base::Ok();
  watchLiveness live = runningWatch(state);
  if (!live.err.empty()) return base::Fail(live.err);
  if (live.running) return base::Fail("watcher did not stop after automatic suspension");
  return base::Ok();
}

}  // namespace runtime_supervisor

namespace rs = runtime_supervisor;

base::Status recordRuntimeActivity(const std::string& state, const base::Time& now) {
  VELMOR_TRY(base::MkdirAll(state));
  return Write(paths::Join({state, kActivityFile}), now);
}

bool runtimeHasWork(const std::string& state, const base::Time& now) {
  base::Time active;
  if (Read(paths::Join({state, kActivityFile}), active) && now.Sub(active) < kRuntimeGrace) return true;
  const std::string repositories = paths::Join({state, "repositories"});
  auto names = base::ReadDirNames(repositories, rs::kMaxRepositoryRecords);
  if (!names) return !base::IsNotExist(names.error());
  for (const std::string& name : *names) {
    if (!name.ends_with(".json") || rs::isDirectory(paths::Join({repositories, name}))) continue;
    if (rs::repositoryHasWork(state, name, now)) return true;
  }
  return false;
}

bool completedReviewWaiting(const std::string& state, std::string_view event, std::string_view session,
                            std::string_view turn, const base::Time& now) {
  if (event != "Stop" && event != "PostToolUse") return false;
  Turn record;
  if (!Read(TurnPath(state, session), record)) return false;
  if (record.Owner.Session != session || (!turn.empty() && record.Owner.Turn != turn)) return false;
  for (const std::string& repository : record.Repositories) {
    Feed feed;
    if (!Read(FeedPath(state, repository), feed)) continue;
    if (feed.Owner != record.Owner || feed.AssessmentStatus != "ready" || feed.ReviewID.empty()) continue;
    if (!rs::within(feed.Updated, now, kCompletedReviewAge)) continue;
    if (std::find(record.Delivered.begin(), record.Delivered.end(), feed.ReviewID) == record.Delivered.end()) return true;
  }
  return false;
}

base::Status WriteIdleMarkers(const std::string& state, const base::Time& now) {
  // Both files get the very bytes: their equality is what tells an idle
  // suspension from a user's pause.
  const std::string bytes = Encode(now);
  VELMOR_TRY(WriteBytes(paths::Join({state, kIdlePauseFile}), bytes));
  return WriteBytes(paths::Join({state, kPausedFile}), bytes);
}

base::Status suspendIdleRuntime(const base::Context&, const std::string& state, const base::Time& now) {
  auto lock = publock::TryAcquire(state, kLifecycleLock);
  if (!lock) {
    // A start, stop or resumption holds it; the next pass looks again.
    if (publock::Busy(lock.error())) return base::Ok();
    return base::Fail(lock.error());
  }
  if (paused(state)) return rs::checkSuspendedWatcherStopped(state, now);
  watchLiveness live = runningWatch(state);
  // A watcher the user started in the foreground is theirs to stop.
  if (live.process.managed_session.empty() && (live.running || !live.err.empty())) {
    if (!live.err.empty()) return base::Fail(live.err);
    return base::Ok();
  }
  if (runtimeHasWork(state, now)) return base::Ok();
  return WriteIdleMarkers(state, now);
}

bool pruneRuntimeSessions(const std::string& consentDir, const base::Time& now) {
  const base::Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kTurnRecordRetention));
  const std::string runtimes = paths::Join({consentDir, "runtimes"});
  auto names = base::ReadDirNames(runtimes, rs::kMaxRuntimeEntries);
  if (!names) return true;
  std::size_t budget = kRuntimeSessionPruneBatch;
  for (const std::string& name : *names) {
    const std::string state = paths::Join({runtimes, name});
    if (runtimeversion::IsStableVersion(name) && rs::isDirectory(state)) rs::pruneRuntimeSessionsOf(state, cutoff, budget);
  }
  return budget > 0;
}

base::Status reconcileIdleRuntimes(const base::Context& ctx, const std::string& consentDir, firstSeenTable& seen,
                                   const base::Time& now) {
  const std::string runtimes = paths::Join({consentDir, "runtimes"});
  auto names = base::ReadDirNames(runtimes, rs::kMaxRuntimeEntries);
  if (!names) {
    if (base::IsNotExist(names.error())) return base::Ok();
    return base::Fail(names.error());
  }
  std::vector<base::Error> failures;
  std::string text;
  for (const std::string& name : *names) {
    if (!runtimeversion::IsStableVersion(name)) continue;
    const std::string state = paths::Join({runtimes, name});
    if (!rs::isDirectory(state)) continue;
    auto [at, fresh] = seen.try_emplace(state, now);
    if (now.Sub(at->second) < kRuntimeGrace) continue;
    if (!paused(state) && runtimeHasWork(state, now)) continue;
    if (auto st = suspendIdleRuntime(ctx, state, now); !st) {
      std::string line = fmt::format("retire runtime {}: {}", name, st.error().message());
      text += (text.empty() ? "" : "\n") + line;
      failures.push_back(base::Error::Wrapf(st.error(), line));
    }
  }
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(base::Error::New(text));
}

base::Status ensureWatchSupervisorBinary(const base::Context& ctx, const base::Environment& env,
                                         const std::string& consentDir, const std::string& api,
                                         const std::string& profile, const std::string& executable,
                                         const std::string& version) {
  if (paused(consentDir)) return base::Ok();
  const std::string dir = paths::Join({consentDir, kSupervisorDir});
  // Every dispatched hook event asks; the common answer, a supervisor of
  // this version already beating, needs neither the directory nor the lock.
  if (watchLiveness seen = runningWatch(dir); seen.err.empty() && seen.running && seen.process.session == version) {
    return base::Ok();
  }
  VELMOR_TRY(base::MkdirAll(dir));
  VELMOR_ASSIGN(publock::Lock lock, lifecycleLock(ctx, dir));
  watchLiveness live = settledWatch(ctx, dir);
  if (!live.err.empty()) return base::Fail(live.err);
  if (live.running && live.process.session == version) return base::Ok();
  const std::string stop = paths::Join({dir, kPausedFile});
  if (live.running) {
    VELMOR_TRY(Write(stop, watchClock().now()));
    VELMOR_TRY(waitWatcherGone(ctx, dir));
  }
  VELMOR_TRY(rs::removeIfPresent(stop));

  VELMOR_ASSIGN(std::string token, randomRequestText());
  // The consent directory is <root>/watch/<digest>: the child must find
  // this very directory, whatever its working directory or variables.
  std::string root = paths::Clean(consentDir);
  for (int up = 0; up < 2; ++up) root = root.substr(0, std::max<std::size_t>(root.rfind('/'), 1));
  base::DetachedCommand child{.argv = {executable, "--api-url", api, "--profile", profile, "watch", "supervise",
                                       "--managed-session", token},
                              .env = base::EnvWithoutPrefix(env.Entries(), "VELMOR_CONFIG_DIR="),
                              .dir = "/"};
  child.env.push_back("VELMOR_CONFIG_DIR=" + root);
  const std::string log = paths::Join({dir, kWatchLogFile});
  VELMOR_TRY(base::StartDetached(child, log));
  // A left-over process.json can read as running beside the new one's
  // first beat: only our token says it is ours.
  auto ready = waitWatch(ctx, [&]() -> base::Result<bool> {
    watchLiveness now = runningWatch(dir);
    if (!now.err.empty()) return base::Fail(now.err);
    return now.running && now.process.managed_session == token;
  });
  if (!ready) {
    return base::Fail(base::Error::Wrapf(
        ready.error(), fmt::format("supervisor did not become ready: {}; inspect {}", ready.error().message(), log)));
  }
  return base::Ok();
}

}  // namespace velmor::watch
