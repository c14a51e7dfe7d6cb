// Bulk readers of the repository: a bounded directory reader shared by the
// scans, the record scan over records/ and the reference snapshot over
// refs/. None takes a lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_read.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::repository {

// One directory entry as the file system lists it.
struct DirEntry {
  std::string name;
  // True only for a regular file (never for a symbolic link to one).
  bool regular = false;
};

// Reads a directory below a confined root a batch at a time, in the order
// the file system returns the names, so that a huge directory never sits in
// memory whole. "." and ".." are left out.
class DirReader {
 public:
  static base::Result<DirReader> Open(const base::ConfinedRoot& root, std::string_view dir);
  // The next entry, nullopt at the end.
  base::Result<std::optional<DirEntry>> Next();

 private:
  DirReader(base::UniqueFd fd, std::string_view dir);

  base::UniqueFd fd_;
  base::DirStream stream_;
};

// The entries of a directory sorted by name. More than limit entries is
// the error over_limit_text, and reading stops there.
base::Result<std::vector<DirEntry>> ListSorted(const base::ConfinedRoot& root, std::string_view dir, std::size_t limit,
                                               std::string_view over_limit_text);

}  // namespace velmor::repository
