// Editing a file that belongs to the user (an agent's settings, an
// instruction file): read it, change it, and write it back without
// disturbing what the user set up around it. A final symbolic link keeps
// pointing where it did (its target is replaced), the mode and owner stay,
// and an edit made by someone else since the read is never overwritten.
//
//   VELMOR_ASSIGN(base::UserFile f, base::ReadUserFile(path, 1 << 20));
//   std::string edited = Edit(f.data);
//   VELMOR_TRY(base::WriteUserFile(f, edited));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::base {

// Sentinel of WriteUserFile: "<path> changed since it was read".
const Error& ErrUserFileChanged();

struct UserFile {
  // The path as the caller named it, and the file actually read and
  // written: the end of its chain of final links.
  std::string path;
  std::string target;
  // Whether the file existed, and its bytes then.
  bool exists = false;
  std::string data;
  // Mode and owner to keep.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Reads the file at path, following final symbolic links (at most 40).
// A missing file (or a link to one) reads as absent, not as an error.
// Anything but a regular file, or more than limit bytes, is an error; the
// read never waits on a FIFO.
Result<UserFile> ReadUserFile(const std::string& path, std::size_t limit);

// Replaces read.target with data: a temporary file beside it with the
// old mode and owner (new_mode for a file that did not exist), flushed,
// renamed over it, the directory flushed. Fails with ErrUserFileChanged,
// leaving everything as it is, when the file no longer holds what was
// read (or has come to exist, or gone). The temporary file never survives
// a failure.
Status WriteUserFile(const UserFile& read, std::string_view data, mode_t new_mode = 0600);

}  // namespace velmor::base
