// Git's index file read directly: every entry with its mode, object,
// stage, flags and the stat information Git saw when it last hashed the
// file. It serves two purposes: the listing `git ls-files --stage -z`
// would print, byte for byte, without starting Git, and the stat
// information that tells which worktree files still hold their entry's
// object and need not be read. Read as outside input: bounded, opened
// without following links or waiting, checksummed, sorted as Git demands;
// any form this reader does not know (split or sparse indexes, unknown
// versions or required extensions) gives no index rather than a guess, and
// the caller asks Git.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::sourcesnapshot {

// One entry's stat information as Git keeps it (32-bit fields).
struct indexStat {
  uint32_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0, ino = 0, mode = 0, size = 0;
  std::array<unsigned char, 32> oid{};
  uint8_t oidLen = 0;  // raw bytes

  // Whether oidHex names this entry's object.
  bool sameObject(std::string_view oidHex) const;
  std::string oidHex() const;
};

// Whether the file st describes still matches what Git recorded for it.
bool matchesIndex(const struct stat& st, const indexStat& e);
// The stat information Git would record for the file st describes (no
// object id).
indexStat statRecordOf(const struct stat& st);
// Whether two records hold the same stat information as matchesIndex
// compares it (object ids aside; modes by their execute bits).
bool sameStatRecord(const indexStat& a, const indexStat& b);
// Whether the file st describes likely still holds the object e names:
// the size and modification time Git recorded, which a copied or restored
// worktree keeps while its inode numbers and change times differ. A guess
// only; reading the file tells for certain.
bool likelyMatchesIndex(const struct stat& st, const indexStat& e);

struct gitIndexEntry {
  indexStat stat;
  // The path, in gitIndex::paths.
  uint32_t pathAt = 0, pathLen = 0;
  uint16_t flags = 0, extendedFlags = 0;

  unsigned stage() const { return (flags >> 12) & 3u; }
  // Added with `git add -N`: listed, but in no tree Git writes.
  bool intentToAdd() const { return (extendedFlags & 0x2000) != 0; }
};

// Every entry of an index in its order (sorted by path, then stage), the
// paths kept one after another in one buffer.
struct gitIndex {
  std::string paths;
  std::vector<gitIndexEntry> entries;
  // The index file as opened; its modification time decides which entries
  // are racily clean. Zero for a missing index.
  struct timespec fileMtime {};
  // The tree these entries make, as Git recorded it when it last wrote
  // that tree (its cache tree), in hex; empty when not recorded or out
  // of date.
  std::string cachedTree;
  // The file's size and trailing checksum, to tell an unchanged file.
  int64_t fileSize = 0;
  std::string checksum;

  std::string_view path(const gitIndexEntry& e) const { return std::string_view(paths).substr(e.pathAt, e.pathLen); }
};

// The index at indexPath for object ids of oidHexLen hex digits (40 or
// 64). A missing file is an empty index, as Git takes it; nullopt: the
// file cannot be read, is damaged, or uses a form this reader leaves to Git.
std::optional<gitIndex> readGitIndex(const std::string& indexPath, std::size_t oidHexLen);
// The same over the file's bytes; fileMtime is left zero for the caller
// to set.
std::optional<gitIndex> parseGitIndex(std::string_view data, std::size_t oidHexLen);

// Whether the index file at indexPath is still the one before was read
// from: the same size and checksum (a file without a checksum never
// counts as unchanged), or still missing.
bool indexUnchanged(const std::string& indexPath, const gitIndex& before);

// What `git ls-files --stage -z` prints for this index.
std::string stageListing(const gitIndex& index);

// Path → stat information of the stage-0 entries that can be trusted:
// entries whose modification time is not before the index file's own
// (Git's racily clean entries, whose stat information cannot tell a
// change made in the same second) are left out, as are entries Git marks
// skip-worktree, intent-to-add or assume-unchanged. The keys and values
// point into index.
std::unordered_map<std::string_view, const indexStat*> trustedStats(const gitIndex& index);

}  // namespace velmor::sourcesnapshot
