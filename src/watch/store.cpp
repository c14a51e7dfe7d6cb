/*
 * Names, reads and replaces the record files of a state directory. A record's path is built from
 * its kind and a digest of its key, and that path alone decides whether a write is flushed to
 * disk. Reads are limited in size and writes replace the whole file, but neither takes a lock
 * here; Locked is there for a section that needs one.
 */
#include "watch/store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::watch {

const base::Error& ErrStateTooLarge() {
  static const base::Error e = base::Error::Sentinel("watch state too large");
  return e;
}

base::Result<std::string> ReadBytes(const std::string& path, std::size_t limit) {
  auto data = base::ReadRegularFile(path, limit);
  // Only the size error is translated; others, such as a missing file, reach the caller unchanged.
  if (!data && data.error().Is(base::ErrTooLarge())) return base::Fail(ErrStateTooLarge());
  return data;
}

base::Result<std::string> SetAsideRecord(const std::string& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The time in nanoseconds keeps earlier copies apart, as rename silently replaces an existing
  // target.
  std::string aside = path + ".unreadable-" + std::to_string(ns.count());
  if (::rename(path.c_str(), aside.c_str()) != 0) return base::Fail(base::Error::Errno("rename", path, errno));
  return aside;
}

bool disposableRecord(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "heartbeat.json") return true;
  if (slash == std::string_view::npos) return false;
  std::string_view parent = path.substr(0, slash);
  auto up = parent.rfind('/');
  // Only the directory directly above counts: x/hook-history/a.json is disposable,
  // x/hook-history/b/a.json is not.
  std::string_view kind = up == std::string_view::npos ? parent : parent.substr(up + 1);
  return kind == "hook-diagnostics" || kind == "hook-history" || kind == "runtime-prompts";
}

base::Status WriteBytes(const std::string& path, std::string_view data) {
  // Without the flushes a power cut can leave a renamed but empty record,
  // which reads as absent: a removed repository would come back and an
  // empty credential would fail every review.
  const bool durable = !disposableRecord(path);
  return base::WriteFileAtomic(path, data,
                               {.mode = 0600,
                                .create_dir = true,
                                .dir_mode = 0700,
                                .temp_prefix = ".watch-",
                                .sync_file = durable,
                                .sync_dir = durable,
                                .swap_in = !durable});
}

base::Status Locked(const std::string& dir, std::string_view name, const std::function<base::Status()>& fn) {
  // Does not wait: if the lock is held elsewhere, the error returns at once and fn never runs.
  VELMOR_ASSIGN(publock::Lock lock, publock::TryAcquire(dir, name));
  base::Status result = fn();
  // The section's own outcome is what the caller asked about; a failed
  // release only loses a lock the process end gives up anyway.
  (void)lock.Close();
  return result;
}

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // Testing a flag instead of an empty out keeps an empty first part distinct: {"", "a"} does
    // not become the key of {"a"}. The separator likewise keeps {"ab", "c"} apart from {"a",
    // "bc"}.
    if (!first) out.push_back('\0');
    first = false;
    out.append(p);
  }
  return out;
}

// The digest turns any key into one file name, so the slashes of a repository path add no
// directories.
std::string RecordPath(std::string_view dir, std::string_view kind, std::string_view key) {
  return paths::Join({dir, kind, sourcesnapshot::Digest(key) + ".json"});
}

std::string StatePath(std::string_view dir, std::string_view repository) {
  return RecordPath(dir, "repositories", repository);
}
std::string FeedPath(std::string_view dir, std::string_view repository) { return RecordPath(dir, "reviews", repository); }
// Keyed by session alone, so a session's next turn takes the place of its last.
std::string TurnPath(std::string_view dir, std::string_view session) { return RecordPath(dir, "turns", session); }

}  // namespace velmor::watch
