// Directory change notifications over inotify(7). Directories are added
// one at a time (from any thread); the reader takes the events of all of
// them, or an error when the kernel dropped some. Only directories are
// watched, never through a symbolic link: a change to a file is reported
// by the watch of its directory.
//
//   auto w = FileWatcher::New();
//   (*w)->Add("/src");                 // any thread
//   auto batch = (*w)->Next(ctx);      // one thread
//   (*w)->Close();                     // any thread; Next then ends
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::base {

// What happened to an entry of a watched directory; one event may carry
// several.
enum FileOp : uint32_t {
  kFileCreate = 1,   // created, or moved into the directory
  kFileWrite = 2,    // contents written
  kFileRemove = 4,   // deleted
  kFileRename = 8,   // moved out of the directory (or to another name)
  kFileChmod = 16,   // attributes changed
};

struct FileEvent {
  // The watched directory's path (as it was last added) joined with the
  // entry's name.
  std::string path;
  uint32_t op = 0;
  // The entry is a directory.
  bool dir = false;
};

// "file-system event queue overflowed": the kernel dropped events; the
// watcher stays usable, but anything may have changed.
const Error& ErrEventQueueOverflow();
// "file-system watcher closed".
const Error& ErrWatcherClosed();

class FileWatcher {
 public:
  // A watcher of its own inotify instance. The per-user instance limit
  // fails it with EMFILE (an Errno error).
  static Result<std::unique_ptr<FileWatcher>> New();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the directory at dir for creations, writes, removals, moves
  // and attribute changes of its entries. A symbolic link or anything but
  // a directory is refused. Adding a directory that is already watched
  // (the same directory, possibly under a new path after a move) keeps
  // its watch and gives it this path. A full watch table fails with
  // ENOSPC. Safe from any thread.
  Status Add(const std::string& dir);

  // Waits for the next events: a non-empty batch, or an error:
  // ErrEventQueueOverflow (events before it in the same read come first),
  // ErrWatcherClosed after Close, or the context's error. One reader at a
  // time.
  Result<std::vector<FileEvent>> Next(const Context& ctx);

  // As Next, but without waiting: what is queued now, possibly nothing.
  // For a loop that waits on Fd with other descriptors (base::Poller).
  Result<std::vector<FileEvent>> TryNext();

  // Readable while events are queued. Close does not make it readable:
  // whoever closes a watcher in a loop's poller also removes it there.
  int Fd() const { return fd_.get(); }

  // Ends Next (now and later) with ErrWatcherClosed; the descriptors are
  // released with the object. Safe from any thread, more than once.
  void Close();

  // How many directories are watched.
  size_t Watches() const;

 private:
  FileWatcher(UniqueFd inotify, UniqueFd wake);
  void parse(const char* buf, size_t n, std::vector<FileEvent>& out, bool& overflow);
  // The closed and overflow errors due before any read.
  Status pendingError();
  // One read of what is queued: events (possibly none) or an error.
  Result<std::vector<FileEvent>> readQueued();

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that Close signals
  mutable std::mutex mu_;
  bool closed_ = false;
  bool overflowPending_ = false;
  std::unordered_map<int, std::string> paths_;  // watch descriptor → directory
  std::unordered_map<std::string, int> wds_;    // directory → watch descriptor
};

namespace internal {
// Until called again with zeros: FileWatcher::New fails with init_errno,
// and every Add after the first add_after ones (counted from this call)
// fails with add_errno; 0 turns either off. For tests of the degraded
// paths; process-wide.
void SetFileWatcherFaultsForTesting(int init_errno, int add_errno, int add_after = 0);
}  // namespace internal

}  // namespace velmor::base
