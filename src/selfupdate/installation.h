// The program's own installed executables under a home directory: the
// global command (.local/bin/velmor) and the side-by-side releases
// (.local/share/velmor/versions/<version>/velmor), each described by an
// installation record (installation.json). This part only reads them:
// the state of an installation against a wanted release, and a cheap
// stamp that changes whenever the global installation does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::selfupdate {

// The state words of Status::state.
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kSymlink = "symlink";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kUnmanaged = "unmanaged";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kNewerInstalled = "newer_installed";

struct Status {
  std::string state;
  // The executable examined (home joined with its place in the layout).
  std::string path;
  // A valid record describes exactly this file; version is then the
  // recorded one.
  bool managed = false;
  std::string version;
  std::string required_version;
  // Lower-case hex SHA-256 of the file, once it was read.
  std::string sha256;
};

// One installation to look at. Only the reading half lives here so far.
struct Updater {
  // false: the global command; true: the side-by-side release of the
  // version asked for.
  bool side_by_side = false;
  std::string home;

  // The installation's state against the required release, reading only:
  // nothing is created, nothing locked. A required version that is not a
  // stable release, a parent under .local that is a link or no directory,
  // an executable or record that cannot be read within its bound are
  // errors (with the status filled so far); a record that does not
  // describe the file is a state (unmanaged, modified), not an error.
  base::Result<Status> Check(std::string_view required) const;

  // "<size>:<mode>:<mtime ns>" of the global command (not followed when a
  // link) or "missing", then ":" and the SHA-256 of its record or
  // ":missing". Only ever compared with an earlier stamp.
  base::Result<std::string> InstallationStamp() const;
};

// -1, 0 or 1 as release a is older than, equal to or newer than b, by
// their four numbers. Either one not a stable release version is an error.
base::Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace velmor::selfupdate
