/*
 * Turns one task record into a TaskFinding and carries out its pause later, as two separate passes
 * over the file. DiscoverTask notes the file's identity, reads the record without its journal, and
 * binds path and identity into the action. When that action runs, pause reads the whole record
 * again and writes only if the identity still matches. needsPause decides in both passes, so a
 * task found settled gets no action.
 */
#include "onboardreset/discover_tasks.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfiles/guarded_file.h"
#include "base/files.h"
#include "base/json.h"
#include "managed/store.h"
#include "managed/store_journal.h"
#include "managed/task.h"

namespace velmor::onboardreset {

namespace discover_tasks {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

base::Result<Identity> identity(const std::string& path) {
  VELMOR_ASSIGN(struct stat st, base::Lstat(path));
  if (!S_ISREG(st.st_mode)) return base::Failf("not a regular file: {}", path);
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// A paused task still counts while either flag is set: paused with portable_approved true needs
// the pause, paused with both flags false does not.
bool needsPause(const managed::Task& t) { return !t.paused || t.hook_activated || t.portable_approved; }

// The store replaces a record by rename, so a record written since
// discovery has another inode; size and time catch an edit in place.
base::Status pause(const std::string& path, const Identity& seen) {
  auto read = agentfiles::ResetReadFile(path);
  if (!read && base::IsNotExist(read.error())) return base::Fail(ErrAlreadyGone());
  if (!read) return base::Fail(read.error());
  VELMOR_ASSIGN(Identity now, identity(path));
  managed::Task task;
  // Parsed before the identities are compared, because a changed file needs its flags to tell
  // already done from a conflict.
  VELMOR_TRY(base::Unmarshal(read->bytes, task));
  if (!(now == seen)) {
    // Another reset may have paused it meanwhile.
    if (!needsPause(task)) return base::Fail(ErrAlreadyDone());
    return base::Failf("file changed during reset: {}", path);
  }
  if (!needsPause(task)) return base::Ok();
  task.paused = true;
  task.hook_activated = false;
  task.portable_approved = false;
  base::WriteOptions form;
  form.indent = true;
  std::string out = base::Write(base::EncodeValue(task), form);
  if (out == read->bytes) return base::Ok();
  return agentfiles::ResetWriteFile(path, read->bytes, out, read->perm);
}

}  // namespace discover_tasks

TaskFinding DiscoverTask(const std::string& path) {
  TaskFinding out;
  // Taken before the record is read, so a file replaced in between leaves the older identity here
  // and pause will see the change.
  auto seen = discover_tasks::identity(path);
  if (!seen) {
    out.error = seen.error().message();
    return out;
  }
  auto head = managed::ReadRecordWithoutJournal(path, managed::kMaxTaskRecordBytes);
  if (!head) {
    out.error = head.error().message();
    return out;
  }
  managed::Task task;
  if (auto ok = base::Unmarshal(*head, task); !ok) {
    out.error = ok.error().message();
    return out;
  }
  out.repo = task.repo;
  out.repository_id = task.repository_id;
  if (discover_tasks::needsPause(task)) {
    out.apply = [path, seen = *seen](const base::Context&) { return discover_tasks::pause(path, seen); };
  }
  return out;
}

}  // namespace velmor::onboardreset
