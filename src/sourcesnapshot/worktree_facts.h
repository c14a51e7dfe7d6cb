// What a capture learnt about worktree files Git's index does not vouch
// for (edited, new or racily clean there), kept between captures: a
// file's stat information when it was read, with its digests. A file
// whose stat information still matches needs no reading, as Git's own
// index spares Git reading its clean files. Entries are trusted by Git's
// rule: one changed in the second the file was written or later cannot
// be told from an edit that kept size and times, and is read again. The
// file is replaced whole and read as outside input (bounded, checksummed,
// all or nothing), and holds only the files the last capture met.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "sourcesnapshot/digest_cache.h"
#include "sourcesnapshot/git_index.h"

namespace velmor::sourcesnapshot {

struct knownWorktreeFile {
  indexStat stat;  // as it was when read (no object id)
  blobFacts facts;
  std::string oid;  // the file's Git blob id in hex, when it was hashed
};

class worktreeFacts {
 public:
  worktreeFacts() = default;
  // The facts at path; a missing, damaged or foreign file gives none. An
  // empty path keeps nothing.
  static worktreeFacts Load(std::string path);

  // A trusted entry for the worktree path, or null.
  const knownWorktreeFile* find(std::string_view path) const;
  // Remembers a file as read (or found unchanged) by this capture.
  void put(std::string_view path, knownWorktreeFile file);
  // Writes the files this capture met, when that changes the file. A few
  // small files learnt since the last write (at most one in sixteen of
  // those it holds, 1 MiB in all) wait for more: reading them again costs
  // less than writing every entry.
  base::Status save();

 private:
  struct pathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using byPath = std::unordered_map<std::string, knownWorktreeFile, pathHash, std::equal_to<>>;
  std::string path_;
  byPath loaded_;
  byPath met_;
  bool changed_ = false;
  std::size_t changes_ = 0;     // entries put that differ from loaded_
  int64_t changedBytes_ = 0;    // the sizes of their files
};

}  // namespace velmor::sourcesnapshot
