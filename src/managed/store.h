// The managed store: one directory (mode 0700) holding a subdirectory per
// record kind. Task files are read and written whole; every change of a
// task happens under its try-lock, held for the whole command.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "managed/task.h"
#include "publock/publock.h"

namespace velmor::managed {

// The largest task record Save writes and Load reads: every reader of a
// task file must pass it, or a record Save wrote could never be loaded
// again. A submission journals a diff of up to 16 MiB, which the writer's
// escaping grows (every "<", ">" and "&" becomes six bytes); this leaves
// room for four times the largest diff, and a record beyond it is refused
// before it is written.
inline constexpr std::size_t kMaxTaskRecordBytes = 64 * 1024 * 1024;

// "invalid task record".
const base::Error& ErrInvalidRecord();
// A record Save will not write because Load could not read it back.
const base::Error& ErrTaskTooLarge();
// "managed state must be a private directory".
const base::Error& ErrNotPrivateDirectory();

struct Store {
  std::string root;
  // The time Save stamps; the command's clock in the program, a driven one
  // in tests.
  std::function<base::Time()> now;

  // Creates the root (mode 0700) when missing, refuses one that is a link
  // or not a directory, and sets the mode of one that is not exactly 0700.
  base::Status Init() const;

  // The task of handle. A missing file is the not-exist error unchanged.
  base::Result<Task> Load(std::string_view handle) const;

  // The task of handle without its journal: the submission's diff and
  // agent diff come back empty and are never decoded, and of their bytes
  // only the closing quote is looked for. For agent hook events, which run
  // on every tool call and never need the diff. The task is marked
  // journal_omitted; Complete puts the journal back.
  base::Result<Task> LoadWithoutJournal(std::string_view handle) const;

  // The members of the task record written before its submission (handle,
  // service, profile, agent, release, runtime home, stage and the like),
  // read no further into the file: for the release dispatch, which runs
  // before every task command. Every later member is left empty, so what
  // comes back is no whole task: Complete and Save refuse it.
  base::Result<Task> LoadHead(std::string_view handle) const;

  // Reads the journal LoadWithoutJournal left out back into task from its
  // file, as if the task had been loaded whole (changes made since stay);
  // nothing for a task loaded whole. Anything that sends or replaces the
  // submission completes the task first; Save does so itself, so a task
  // without its journal never drops it from the file.
  base::Status Complete(Task& task) const;

  // Lets a task whose bytes the file holds (as last loaded whole or saved)
  // go of its journal, as if it had been loaded without it: a later Save
  // copies the journal from the file instead of encoding it again, and
  // Complete reads it back. Nothing for a task read only in part, already
  // without its journal, without a journal, not known to be what the file
  // holds, or whose journal would not read back as it is (text that is
  // not UTF-8).
  void ReleaseJournal(Task& task) const;

  // Writes the task whole (flushed, renamed into place; when its journal
  // was left out, the journal's bytes are copied from the file if it still
  // holds what the task was read from, written as this store writes it, and
  // the task is completed first otherwise) with `updated` set to now, unless
  // nothing but `updated` differs from what was last loaded or saved: then
  // nothing is written and `updated` stays. A record over
  // kMaxTaskRecordBytes is refused with ErrTaskTooLarge and nothing is
  // written.
  base::Status Save(Task& task) const;

  // The task's try-lock: a lock held by another process (or elsewhere in
  // this one) fails at once with the lock layer's busy error.
  base::Result<publock::Lock> Lock(std::string_view handle) const;

  // Replaces the task's observation record with the state the command is
  // about to report. Written without a lock: the last writer wins.
  base::Status Observe(std::string_view state, const Task& task) const;

  std::string TaskPath(std::string_view handle) const;
};

}  // namespace velmor::managed
