#include "reviewloop/manifest_blobs.h"

#include <string>
#include <utility>

namespace velmor::reviewloop {

std::optional<int64_t> manifestBlobs::Size(std::string_view hash) const {
  if (auto held = m_.Blobs.find(std::string(hash)); held != m_.Blobs.end()) {
    return static_cast<int64_t>(held->second.size());
  }
  if (!m_.Stored) return std::nullopt;
  auto info = m_.Stored->Find(hash);
  if (!info) return std::nullopt;
  return info->size;
}

base::Status manifestBlobs::Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                                 const ferrowick::WorkspaceBlobSink& sink) const {
  std::string key(hash);
  if (m_.Blobs.contains(key) || !m_.Stored || !m_.Stored->Find(hash)) {
    return ferrowick::MemoryWorkspaceBlobs(m_.Blobs).Read(ctx, hash, scratch, sink);
  }
  // The store checks what it reads against the hash, so a file edited since
  // the capture fails here rather than sending other bytes under the hash.
  ferrowick::WorkspaceContents one;
  VELMOR_TRY(m_.Stored->Read(ctx, {key}, [&](const std::string& h, std::string contents) -> base::Status {
    one.emplace(h, std::move(contents));
    return base::Ok();
  }));
  return ferrowick::MemoryWorkspaceBlobs(one).Read(ctx, hash, scratch, sink);
}

}  // namespace velmor::reviewloop
