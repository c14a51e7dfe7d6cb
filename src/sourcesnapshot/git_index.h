// The stat information in Git's index file: for each entry the size,
// times, inode and mode Git saw when it last hashed the file. A worktree
// file that still matches them holds the entry's object, so it need not be
// read. Read as outside input: bounded, checksummed, and any form this
// reader does not know (split or sparse indexes, unknown versions) gives
// no information rather than a guess.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmor::sourcesnapshot {

// One entry's stat information as Git keeps it (32-bit fields).
struct indexStat {
  uint32_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0, ino = 0, mode = 0, size = 0;
  std::array<unsigned char, 32> oid{};
  uint8_t oidLen = 0;  // raw bytes

  // Whether oidHex names this entry's object.
  bool sameObject(std::string_view oidHex) const;
};

// Whether the file st describes still matches what Git recorded for it.
bool matchesIndex(const struct stat& st, const indexStat& e);

struct gitIndexStats {
  std::string data;                  // the index file, which the keys point into
  std::deque<std::string> ownedPaths;  // paths version 4 builds from pieces
  std::unordered_map<std::string_view, indexStat> entries;
};

// Path → stat information of the stage-0 entries that can be trusted:
// entries whose modification time is not before the index file's own
// (Git's racily clean entries, whose stat information cannot tell a
// change made in the same tick) are left out, as are entries Git marks
// skip-worktree, intent-to-add or assume-unchanged. nullopt: no usable
// index.
std::optional<gitIndexStats> readIndexStats(const std::string& indexPath, std::size_t oidHexLen);

}  // namespace velmor::sourcesnapshot
