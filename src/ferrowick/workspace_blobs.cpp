/*
 * Looks blobs up by hash, in a map held in memory or among files recorded by Add, and streams
 * their bytes to a sink in pieces bounded by the caller's scratch buffer. Both sources stop at the
 * sink's first failure or once the context ends. Neither compares the bytes with the hash, so
 * success means only that the reading ended without an error.
 */
#include "ferrowick/workspace_blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmor::ferrowick {

namespace workspace_blobs {

base::Status unknownBlob() { return base::Fail("blob content unavailable"); }

}  // namespace workspace_blobs

std::optional<int64_t> MemoryWorkspaceBlobs::Size(std::string_view hash) const {
  auto it = contents_.find(std::string(hash));
  if (it == contents_.end()) return std::nullopt;
  return static_cast<int64_t>(it->second.size());
}

base::Status MemoryWorkspaceBlobs::Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                                        const WorkspaceBlobSink& sink) const {
  auto it = contents_.find(std::string(hash));
  if (it == contents_.end()) return workspace_blobs::unknownBlob();
  // The same pieces a file gives, so that both sources feed the compressor
  // and the hashes alike.
  std::string_view rest = it->second;
  // At least one byte per turn, or an empty scratch would loop without progress. Ten bytes with a
  // scratch of four go out as 4, 4 and 2.
  const size_t piece = std::max<size_t>(scratch.size(), 1);
  while (!rest.empty()) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    size_t n = std::min(rest.size(), piece);
    VELMOR_TRY(sink(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<FileWorkspaceBlobs> FileWorkspaceBlobs::Open(const std::string& root) {
  VELMOR_ASSIGN(base::ConfinedRoot confined, base::ConfinedRoot::Open(root));
  return FileWorkspaceBlobs(std::move(confined));
}

void FileWorkspaceBlobs::Add(std::string hash, std::string path, int64_t size) {
  // The map has no lock, so adding has to be over before threads read.
  files_.try_emplace(std::move(hash), recorded{std::move(path), size});
}

std::optional<int64_t> FileWorkspaceBlobs::Size(std::string_view hash) const {
  auto it = files_.find(std::string(hash));
  if (it == files_.end()) return std::nullopt;
  return it->second.Size;
}

base::Status FileWorkspaceBlobs::Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                                      const WorkspaceBlobSink& sink) const {
  auto it = files_.find(std::string(hash));
  // A read of zero bytes would look like the end of the file, so an empty scratch is refused.
  if (it == files_.end() || scratch.empty()) return workspace_blobs::unknownBlob();
  const recorded& file = it->second;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the type check then
  // rejects.
  VELMOR_ASSIGN(base::UniqueFd fd, root_.OpenFile(file.Path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  // Checked on the open descriptor, so a path replaced meanwhile cannot change which file is read.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", file.Path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{}: not a regular file", file.Path);
  // One byte past the recorded size is enough to tell that the file grew.
  int64_t left = file.Size + 1;
  while (left > 0) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // For a recorded size of 8, left starts at 9: a file of 18 bytes gives 9 and stops, one of 4
    // gives 4 and ends without an error.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(scratch.size())));
    ssize_t n = ::read(fd.get(), scratch.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", file.Path, errno));
    }
    if (n == 0) break;
    left -= n;
    VELMOR_TRY(sink(std::string_view(scratch.data(), static_cast<size_t>(n))));
  }
  return base::Ok();
}

}  // namespace velmor::ferrowick
