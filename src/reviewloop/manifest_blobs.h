// A snapshot manifest's contents as an upload reads them: every size as the
// capture recorded it, and the bytes (held in memory, or read again from
// the checkout or Git) only for the blobs the service asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/workspace_blobs.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::reviewloop {

// The manifest must outlive the view.
class manifestBlobs final : public ferrowick::WorkspaceBlobs {
 public:
  explicit manifestBlobs(const sourcesnapshot::Manifest& m) : m_(m) {}

  std::optional<int64_t> Size(std::string_view hash) const override;
  base::Status Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                    const ferrowick::WorkspaceBlobSink& sink) const override;
  // Stored contents are then read a batch at a time (one `git` for the
  // objects among them) in the order given, instead of one read each.
  void Upcoming(const std::vector<std::string>& hashes) const override;

 private:
  // The stored contents of hash, from the batch read ahead when it is
  // there (reading the next batch when it is upcoming), else read alone.
  base::Result<std::string> stored(const base::Context& ctx, const std::string& hash) const;

  const sourcesnapshot::Manifest& m_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> upcoming_;
  mutable std::unordered_map<std::string, std::size_t> position_;  // hash → first place in upcoming_
  mutable std::size_t readUpTo_ = 0;                                // upcoming_ read ahead below this
  mutable std::unordered_map<std::string, std::string> ahead_;     // read, not yet taken
};

}  // namespace velmor::reviewloop
