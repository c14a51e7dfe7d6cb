// Directory listings with a bound. A directory's size is outside input (a
// watched worktree, a state directory anyone may fill), so every listing
// states how many entries it takes; one more is an error, not a larger
// vector.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base {

struct DirEntryView {
  // Valid during the call that receives it.
  std::string_view name;
  // The type the file system reports (DT_DIR, DT_REG, DT_LNK, ...);
  // DT_UNKNOWN where it does not say.
  unsigned char type;
};

// The entries of the directory open at a descriptor, one at a time, read
// from the kernel a batch at a time, so that a huge directory never sits in
// memory whole.
class DirStream {
 public:
  // dirfd stays the caller's and must outlive the stream; reading starts at
  // its position. A failed read is "<op> <path>: <errno text>".
  DirStream(int dirfd, std::string path, std::string_view op = "readdir");
  // The next entry ("." and ".." left out; the view holds until the next
  // call), nullopt at the end.
  Result<std::optional<DirEntryView>> Next();
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  std::string_view op_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The sentinel of a directory over its listing's bound:
// "read directory <path>: more than <n> entries".
const Error& ErrTooManyEntries();

// Calls each for every entry of the directory open at dirfd ("." and ".."
// left out), in the order the file system gives, and stops at the first
// error each returns. An entry past max_entries is ErrTooManyEntries,
// before each sees it; a failed read is "readdir <path>: <errno text>".
// path names the directory in errors only. Reads from the descriptor's
// position on, which it moves to the end; the descriptor stays the
// caller's.
Status ReadDirAt(int dirfd, std::string_view path, std::size_t max_entries,
                 const std::function<Status(const DirEntryView&)>& each);

// The names in the directory open at dirfd, sorted, bounded as ReadDirAt.
Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, std::string_view path, std::size_t max_entries);

// The names in the directory at path, sorted. A link at path is not
// followed ("open <path>: not a directory"); a missing
// directory is "open <path>: no such file or directory".
Result<std::vector<std::string>> ReadDirNames(const std::string& path, std::size_t max_entries);

}  // namespace velmor::base
