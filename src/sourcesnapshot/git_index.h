// The stat information in Git's index file: for each entry the size,
// times, inode and mode Git saw when it last hashed the file. A worktree
// file that still matches them holds the entry's object, so it need not be
// read. Read as outside input: bounded, checksummed, and any form this
// reader does not know (split or sparse indexes, unknown versions) gives
// no information rather than a guess.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <unordered_map>

namespace velmor::sourcesnapshot {

struct indexStat {
  std::string oid;  // hex
  struct stat st {};  // size, mtime, ctime, ino and mode as Git stored them
};

// Path → stat information of the stage-0 entries that can be trusted:
// entries whose modification time is not before the index file's own
// (Git's racily clean entries, whose stat information cannot tell a
// change made in the same tick) are left out, as are entries Git marks
// skip-worktree or assume-unchanged. nullopt: no usable index.
std::optional<std::unordered_map<std::string, indexStat>> readIndexStats(const std::string& indexPath,
                                                                         std::size_t oidHexLen);

}  // namespace velmor::sourcesnapshot
