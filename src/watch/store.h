// The watch state store: every lasting piece of watch state is one small
// JSON file, replaced whole, under a directory shared by hook processes,
// background watchers and commands of this and other releases. The file
// and lock names made here are an on-disk format: never change them.
//
// Records go through Read and Write of store_json.h; this header holds the
// byte-level half, the named try-lock and the path rules.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::watch {

// The largest record Read accepts.
inline constexpr std::size_t kMaxStateBytes = 4 * 1024 * 1024;

// "watch state too large".
const base::Error& ErrStateTooLarge();

// The bytes of a record file of at most limit bytes (more is
// ErrStateTooLarge). A missing file is the not-exist error (IsNotExist); a
// file that is not a regular file (a FIFO, a link) is refused without
// waiting. Only records whose own bound is known to exceed 4 MiB pass
// another limit.
base::Result<std::string> ReadBytes(const std::string& path, std::size_t limit = kMaxStateBytes);

// Replaces path whole with data: parents made 0700, a ".watch-" temporary
// file of mode 0600 in the same directory, flushed, renamed over path, the
// directory flushed. The temporary file never survives a failure, which
// leaves the old file as it was. Disposable records (see
// disposableRecord) are not flushed, and are swapped in rather than
// renamed over (AtomicWriteOptions::swap_in): no hook waits for the file
// system to write them out.
base::Status WriteBytes(const std::string& path, std::string_view data);

// Renames the record at path beside itself, to
// "<name>.unreadable-<Unix nanoseconds>", and returns the new path: a
// record that no longer decodes leaves the way free for a new one and
// keeps every byte for inspection. The name no longer ends in ".json", so
// no listing of records takes it up.
base::Result<std::string> SetAsideRecord(const std::string& path);

// Whether a record may be lost at a power cut without harm, and so is
// written without flushes: the heartbeat, the hook diagnostics and the
// prompt a dispatching hook keeps for releases to replay. These are
// rewritten on the hook's path and are only ever advisory.
bool disposableRecord(std::string_view path);

// Runs fn while holding the named lock of dir, taken without waiting; a
// lock held elsewhere (in this process too) gives the lock layer's busy
// error at once and fn does not run. fn's error is the result.
base::Status Locked(const std::string& dir, std::string_view name, const std::function<base::Status()>& fn);

// A key of several parts: the parts joined with one NUL byte.
std::string Key(std::initializer_list<std::string_view> parts);

// "<dir>/<kind>/<digest of key>.json": the file of a record of kind for
// a key.
std::string RecordPath(std::string_view dir, std::string_view kind, std::string_view key);

// The repository's capture state, feed and a session's turn record.
std::string StatePath(std::string_view dir, std::string_view repository);
std::string FeedPath(std::string_view dir, std::string_view repository);
std::string TurnPath(std::string_view dir, std::string_view session);

}  // namespace velmor::watch
