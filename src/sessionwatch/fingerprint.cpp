/*
 * Turns HEAD and the file status of each listed path into one text and derives the fingerprint
 * from it, without reading file contents. The order of the listed paths is part of the text, so
 * equal states must be listed in the same order.
 */
#include "sessionwatch/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "sessionwatch/records.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sessionwatch {

base::Result<Fingerprint> fingerprintAndHead(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root, sourcesnapshot::WorkspaceMemory* memory) {
  VELMOR_ASSIGN(sourcesnapshot::WorkspaceFiles state, sourcesnapshot::WorkspaceState(ctx, env, root, memory));
  base::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(base::Error::Errno("open", root, errno));
  std::string text = state.Head;
  text.reserve(text.size() + state.Paths.size() * 64);
  auto out = std::back_inserter(text);
  for (const auto& path : state.Paths) {
    // A symbolic link is described by its own status, so one with a missing target still counts as
    // present.
    struct stat st {};
    if (fstatat(dir.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      // ENOTDIR means that a parent directory is now a file, so the path is gone as well. Other
      // errors leave its state unknown and fail the call.
      if (err != ENOENT && err != ENOTDIR) return base::Fail(base::Error::Errno("lstat", path, err));
      fmt::format_to(out, "{}{}missing{}", path, '\0', '\0');
      continue;
    }
    // Nanoseconds tell apart two writes of equal size within one second: 2 s and 5 ns give
    // 2000000005.
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A path cannot contain NUL, so neighbouring fields cannot run together.
    fmt::format_to(out, "{}{}{}{}{}{}{}{}", path, '\0', unsigned(st.st_mode), '\0', int64_t(st.st_size), '\0', mtime,
                   '\0');
  }
  return Fingerprint{Key(text), std::move(state.Head)};
}

base::Result<std::string> workspaceFingerprint(const base::Context& ctx, const base::Environment& env,
                                               const std::string& root, sourcesnapshot::WorkspaceMemory* memory) {
  VELMOR_ASSIGN(Fingerprint fp, fingerprintAndHead(ctx, env, root, memory));
  return std::move(fp.key);
}

}  // namespace velmor::sessionwatch
