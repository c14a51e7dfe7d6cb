// Reading and replacing files that belong to other programs (agent
// settings, instruction files) without following a symbolic link at any
// component of their path, and without overwriting a change another
// process made after we read the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::agentfiles {

// Agent settings stay far below this; the bound only stops a file that
// something else grew from taking the memory.
inline constexpr std::size_t kMaxGuardedFileBytes = 64u << 20;

struct ResetRead {
  std::string bytes;
  // The low nine mode bits, and the owner.
  mode_t perm = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Reads path whole. The path is walked one component at a time from "/"
// (or from "." for a relative path), each component opened without
// following a link: a component that is a symbolic link fails with
// "refusing symlink: <that component>" (except "/var" and "/tmp" when they
// lead to "/private" followed by their own path), a final component that
// is no regular file with "not a regular file: <path>". The bytes come
// from the descriptor that was checked; the open never waits (a FIFO
// cannot stall it). A missing component is the system's error (IsNotExist),
// and so is a link on the way to a file that is not there.
base::Result<ResetRead> ResetReadFile(const std::string& path);

// Replaces path compare-and-swap: fails with "file changed during reset:
// <path>" unless the file holds exactly expected, both before the new
// bytes are written to a temporary file ".velmor-reset-<random>" in its
// directory (created exclusively, mode perm, the old file's owner) and
// again just before the rename, which is made relative to the directory
// that was opened during the walk. A file whose owner the running user
// cannot give back is refused before anything is written
// (base::CheckReplaceable). The temporary file is removed on every way
// out. No backup and no flush.
base::Status ResetWriteFile(const std::string& path, std::string_view expected, std::string_view replacement,
                          mode_t perm);

// Deletes path only while it holds exactly expected, the unlink made
// relative to the directory the walk opened; else "file changed during
// reset".
base::Status ResetRemoveFile(const std::string& path, std::string_view expected);

namespace internal {
// Called after the temporary file is written and before the last check,
// with the target path: tests change the file there to play an editor.
void SetBeforeGuardedSwapForTesting(std::function<void(const std::string&)> hook);
}  // namespace internal

}  // namespace velmor::agentfiles
