// The package's own steps, shared by its reading, downloading and
// installing halves. Not for use outside selfupdate.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "selfupdate/installation.h"

namespace velmor::selfupdate::internal {

inline constexpr std::size_t kMaxExecutable = 64 << 20;
inline constexpr std::size_t kMaxRecord = 16 << 10;
inline constexpr std::string_view kManager = "velmor-review";
inline constexpr std::string_view kGlobalCommand = ".local/bin/velmor";
inline constexpr std::string_view kGlobalRecord = ".local/share/velmor/installation.json";
inline constexpr std::string_view kShareDir = ".local/share/velmor";
inline constexpr std::string_view kVersionsDir = ".local/share/velmor/versions";
inline constexpr std::string_view kInstallationLock = "installation";

struct Layout {
  std::string executable;
  std::string record;
};
Layout layout(bool side_by_side, std::string_view version);

// Home as a confined handle, its parents of the layout real directories;
// missing ones are made (0700) when create is set, else left for the reads
// to find missing.
base::Result<base::ConfinedRoot> openHome(const std::string& home, bool create);

// The open file at rel when it is a regular file of at most limit bytes,
// the same one that was inspected; opened without following a link and
// without blocking. A missing file stays the not-exist error.
base::Result<base::UniqueFd> openBounded(const base::ConfinedRoot& root, std::string_view rel, std::size_t limit,
                                         struct stat* opened = nullptr);
// Reads rel whole within limit.
base::Result<std::string> readRegular(const base::ConfinedRoot& root, std::string_view rel, std::size_t limit);
// An open file's bytes from its start, within limit.
base::Result<std::string> readOpen(int fd, std::string_view rel, std::size_t limit);
// Lower-case hex SHA-256 of an open file from its start, within limit.
base::Result<std::string> hashOpen(int fd, std::string_view rel, std::size_t limit);

bool lowerHex64(std::string_view s);

// What status saw on the way, for the callers that act on it.
struct Observed {
  // The descriptor that was hashed (reads with pread; offset 0).
  base::UniqueFd executable;
  // Change stamp of the opened executable and record.
  std::string stamp;
  // The record's bytes when it was read.
  std::optional<std::string> record;
  // The record carries a publication note ("next") that a writer left:
  // the record is to be rewritten without it.
  bool pending = false;
};

// The state table on an open home; out.required_version is the version
// asked for.
//
// A publication of the global command replaces the record before the
// executable: the record then keeps describing the old executable and
// names the new one under "next" (path, version, sha256). An executable
// whose digest is the one under "next" is described by that note, so a
// crash between the two renames leaves the new installation ready, and
// one before them the old.
base::Status status(const base::ConfinedRoot& root, const std::string& home, bool side_by_side, Status& out,
                    Observed* seen = nullptr);

// The record of an installation: two-space indented or compact.
std::string recordJSON(const Status& s, std::string_view version, std::string_view sha256, bool indent);

// 26 characters of base32 (A-Z, 2-7) from 130 random bits.
base::Result<std::string> randomName();

// Creates rel exclusively with mode, writes data, flushes and closes it;
// a write or flush error and a close error are joined.
base::Status writeNew(const base::ConfinedRoot& root, std::string_view rel, std::string_view data, mode_t mode);

}  // namespace velmor::selfupdate::internal
