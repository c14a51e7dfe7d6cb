// Editing a file that belongs to the user (an agent's settings, an
// instruction file, a skill): read it, change it, and write it back
// without disturbing what the user set up around it. A final symbolic link
// keeps pointing where it did (its target is replaced), the owner stays,
// the mode stays unless the file's format fixes one, and an edit made by
// someone else since the read is never overwritten.
//
//   VELMOR_ASSIGN(base::UserFile f, base::ReadUserFile(path, 1 << 20));
//   std::string edited = Edit(f.data);
//   VELMOR_TRY(base::WriteUserFile(f, edited));
//
// Every writer of such files replaces them through ReplaceInDirectory,
// which holds the contract: a fresh temporary file of an unguessable name
// beside the file, the old owner given back (or the replacement refused
// before anything is written when the running user cannot give it back),
// the mode set, a last compare just before the rename, and the temporary
// file gone on every way out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// What the replacement's mode is: the old file's (new_mode for a file
// that did not exist), or new_mode whatever the old one was.
enum class UserFileMode { kKeep, kSet };

// Replaces read.target with data: a temporary file beside it with the
// old owner and the mode rule's mode, flushed, renamed over it, the
// directory flushed. Fails with ErrUserFileChanged, leaving everything as
// it is, when the file no longer holds what was read (or has come to
// exist, or gone), and as CheckReplaceable does, before writing anything,
// for a file whose owner the running user cannot give back. The temporary
// file never survives a failure.
Status WriteUserFile(const UserFile& read, std::string_view data, mode_t new_mode = 0600,
                     UserFileMode rule = UserFileMode::kKeep);

// Whether the running user can replace a file owned by uid:gid and give
// the replacement that owner: root can; anyone else only for a file of
// their own uid and of one of their groups. Otherwise "refusing to replace
// <path>: it belongs to uid <uid> gid <gid>, not to the user running
// velmor (uid <euid>)". A caller that commits to other changes first asks
// this before them.
Status CheckReplaceable(std::string_view path, uid_t uid, gid_t gid);
// CheckReplaceable for a file as read; an absent one can always be made.
Status CheckReplaceable(const UserFile& read);

class ConfinedRoot;

struct Replacement {
  // The replacement's mode, set after its owner (a change of owner clears
  // set-id bits).
  mode_t mode = 0600;
  // The owner to give back, when replacing a file that exists.
  bool keep_owner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The temporary name: the prefix and 12 random hex digits.
  std::string temp_prefix = ".velmor-";
  // renameat2 flags (RENAME_NOREPLACE for a file that must not exist yet).
  unsigned rename_flags = 0;
  // Flush the file and the directory.
  bool sync = true;
  // Run once the temporary file is complete, just before the rename: the
  // place to check that the file still holds what the edit was made from.
  // Its error stops the replacement.
  std::function<Status()> last_check;
};

// Replaces name in dir (a final link is replaced, never followed) with
// data as how says. Nothing but the rename changes name; the temporary
// file is removed on every way out.
Status ReplaceInDirectory(const ConfinedRoot& dir, const std::string& name, std::string_view data,
                          const Replacement& how);

}  // namespace velmor::base
