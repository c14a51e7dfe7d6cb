// The program's own installed executables under a home directory: the
// global command (.local/bin/velmor) and the side-by-side releases
// (.local/share/velmor/versions/<version>/velmor), each described by an
// installation record (installation.json). Reading (Check, the stamp, the
// verified descriptor), the verified download of a release, and the
// installation of one (Apply, InstallLauncher).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "http/http.h"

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
  // The copy of the replaced executable an installation left beside it.
  std::string backup;
  // Filled by the self-update command alone.
  std::string launcher_version;
};

// The status as one compact JSON object, keys in the order of the fields,
// the empty optional ones (version, sha256, backup, launcher_version) left
// out.
std::string StatusJSON(const Status& s);

// A release's executable opened once, without following a link and
// without blocking, and verified through that descriptor: starting the
// descriptor (execveat with AT_EMPTY_PATH) runs exactly the bytes that
// were hashed, whatever happens to the path afterwards.
struct Verified {
  Status status;
  // Open for reading, close-on-exec; valid once the file was read (every
  // state from unmanaged on), at offset 0.
  base::UniqueFd executable;
  // "<dev>:<ino>:<size>:<mtime ns>:<ctime ns>" of the opened executable,
  // then "/" and the same of the record (or "missing"): a cache of the
  // verification may be keyed on it.
  std::string stamp;
};

// One state of a file as Verified::stamp spells each half: any write,
// rename, link, chmod or chown moves its change time, which no caller can
// set back.
std::string FileStamp(const struct stat& st);

// Asks the executable behind the verified descriptor whether it serves
// versioned runtimes (runtime-info with protocol 1).
using Probe = std::function<base::Status(const base::Context& ctx, const Verified& release)>;

// The default downloads endpoint of the build ("…/cli") and the
// standard base64 of the Ed25519 key that must have signed its release
// catalog. Both are defined alone in release_origin.cpp, so that a test
// executable can link the program with loopback values in their place.
std::string_view DefaultDownloadsURL();
std::string_view ReleaseCatalogKey();

// One installation to look at and to change. A value: every operation
// works on a copy.
struct Updater {
  // false: the global command; true: the side-by-side release of the
  // version asked for.
  bool side_by_side = false;
  // The lower-case hex SHA-256 of the release manifest, taken from the
  // signed release catalog. DownloadVerified and Apply refuse without it.
  std::string manifest_sha256;
  std::string home;
  // Downloads go through this client (its redirect policy is dropped: a
  // redirect is never followed); absent: one with a 120 s limit.
  std::optional<http::Client> client;
  // Empty: DefaultDownloadsURL().
  std::string base_url;
  // Empty: the running build's ("linux", "amd64" or "arm64").
  std::string os;
  std::string arch;
  // The runtime probe InstallLauncher asks of the verified release (the
  // program passes runtimeversion's probe of the descriptor); without one
  // InstallLauncher refuses.
  Probe supports;

  // The installation's state against the required release, reading only:
  // nothing is created, nothing locked. A required version that is not a
  // stable release, a parent under .local that is a link or no directory,
  // an executable or record that cannot be read within its bound are
  // errors (with the status filled so far); a record that does not
  // describe the file is a state (unmanaged, modified), not an error.
  base::Result<Status> Check(std::string_view required) const;
  // The same, the status filled as far as it got even on an error.
  base::Status Check(std::string_view required, Status& out) const;
  // Check that keeps the executable open: a ready release is started from
  // Verified::executable, never by its path.
  base::Result<Verified> CheckVerified(std::string_view required) const;

  // "<size>:<mode>:<mtime ns>" of the global command (not followed when a
  // link) or "missing", then ":" and the SHA-256 of its record or
  // ":missing". Only ever compared with an earlier stamp.
  base::Result<std::string> InstallationStamp() const;

  // The executable of a release, fetched through its manifest (checked
  // against manifest_sha256, which must be 64 lower-case hex digits) and
  // its archive (checked against the manifest), read from the archive
  // within bounds. Writes nothing.
  base::Result<std::string> DownloadVerified(const base::Context& ctx, std::string_view version) const;

  // Installs a release for side_by_side: nothing when it is ready, else
  // downloaded through DownloadVerified and published so that a crash at
  // any point leaves the old or the new installation. adopt is the user's
  // approval to replace a global command we do not manage. status is
  // filled as far as the operation got, also on an error.
  base::Status Apply(const base::Context& ctx, std::string_view version, bool adopt, Status& status) const;
  // Makes the global command a copy of the ready side-by-side release of
  // version (the checkout-aware launcher), after that release passed the
  // runtime probe. status is the global command's (or the release's when
  // that is what failed).
  base::Status InstallLauncher(const base::Context& ctx, std::string_view version, bool adopt,
                               Status& status) const;
  // The newest ready side-by-side release newer than version, else
  // version itself.
  base::Result<std::string> NewestInstalled(std::string_view version) const;
};

// -1, 0 or 1 as release a is older than, equal to or newer than b, by
// their four numbers. Either one not a stable release version is an error.
base::Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace velmor::selfupdate
