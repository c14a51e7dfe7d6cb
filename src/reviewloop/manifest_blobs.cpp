#include "reviewloop/manifest_blobs.h"

#include <string>
#include <utility>

namespace velmor::reviewloop {
namespace manifest_blobs_cpp {

// What one read ahead takes at most: a few packs' worth.
constexpr std::size_t kAheadBlobs = 256;
constexpr int64_t kAheadBytes = int64_t(16) << 20;

}  // namespace manifest_blobs_cpp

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
  VELMOR_ASSIGN(one[key], stored(ctx, key));
  return ferrowick::MemoryWorkspaceBlobs(one).Read(ctx, hash, scratch, sink);
}

void manifestBlobs::Upcoming(const std::vector<std::string>& hashes) const {
  std::lock_guard lk(mu_);
  upcoming_ = hashes;
  position_.clear();
  for (std::size_t i = 0; i < upcoming_.size(); i++) position_.try_emplace(upcoming_[i], i);
  readUpTo_ = 0;
  ahead_.clear();
}

base::Result<std::string> manifestBlobs::stored(const base::Context& ctx, const std::string& hash) const {
  using manifest_blobs_cpp::kAheadBlobs;
  using manifest_blobs_cpp::kAheadBytes;
  {
    // One batch is read at a time; the readers after it find theirs read.
    std::lock_guard lk(mu_);
    if (auto got = ahead_.find(hash); got == ahead_.end()) {
      auto at = position_.find(hash);
      if (at != position_.end() && at->second >= readUpTo_) {
        std::vector<std::string> batch;
        int64_t bytes = 0;
        std::size_t i = at->second;
        for (; i < upcoming_.size() && batch.size() < kAheadBlobs && (batch.empty() || bytes < kAheadBytes); i++) {
          const std::string& h = upcoming_[i];
          if (m_.Blobs.contains(h) || ahead_.contains(h)) continue;
          auto info = m_.Stored->Find(h);
          if (!info) continue;
          batch.push_back(h);
          bytes += info->size;
        }
        // A batch that fails (a file edited since the capture, say) is
        // left unread: each of its blobs is then read alone, as without
        // the batch, and fails or not on its own.
        std::unordered_map<std::string, std::string> got;
        base::Status st = m_.Stored->Read(ctx, batch, [&](const std::string& h, std::string contents) -> base::Status {
          got.emplace(h, std::move(contents));
          return base::Ok();
        });
        readUpTo_ = i;
        if (st) ahead_.merge(got);
      }
    }
    if (auto got = ahead_.find(hash); got != ahead_.end()) {
      std::string contents = std::move(got->second);
      ahead_.erase(got);
      return contents;
    }
  }
  std::string out;
  VELMOR_TRY(m_.Stored->Read(ctx, {hash}, [&](const std::string&, std::string contents) -> base::Status {
    out = std::move(contents);
    return base::Ok();
  }));
  return out;
}

}  // namespace velmor::reviewloop
