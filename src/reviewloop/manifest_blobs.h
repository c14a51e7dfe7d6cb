// A snapshot manifest's contents as an upload reads them: every size as the
// capture recorded it, and the bytes (held in memory, or read again from
// the checkout or Git) only for the blobs the service asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

 private:
  const sourcesnapshot::Manifest& m_;
};

}  // namespace velmor::reviewloop
