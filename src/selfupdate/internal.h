// The package's own steps, shared by its reading, downloading and
// installing halves. Not for use outside selfupdate.
#pragma once

#include <sys/stat.h>

#include <cstddef>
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
// Lower-case hex SHA-256 of an open file from its start, within limit.
base::Result<std::string> hashOpen(int fd, std::string_view rel, std::size_t limit);

bool lowerHex64(std::string_view s);

// The state table on an open home; out.required_version is the version
// asked for. When executable is given it receives the descriptor that was
// hashed (left at offset 0) and stamp its change stamp.
base::Status status(const base::ConfinedRoot& root, const std::string& home, bool side_by_side, Status& out,
                    base::UniqueFd* executable = nullptr, std::string* stamp = nullptr);

// The record of an installation: two-space indented or compact.
std::string recordJSON(const Status& s, std::string_view version, std::string_view sha256, bool indent);

// 26 characters of base32 (A-Z, 2-7) from 130 random bits.
base::Result<std::string> randomName();

// Creates rel exclusively with mode, writes data, flushes and closes it;
// a write or flush error and a close error are joined.
base::Status writeNew(const base::ConfinedRoot& root, std::string_view rel, std::string_view data, mode_t mode);

}  // namespace velmor::selfupdate::internal
