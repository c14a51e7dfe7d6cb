// Where an upload's blob contents come from: bytes already held in memory,
// or the checkout's files, read again only when a blob is proven or packed,
// so that an upload holds no more content than its buffers.
//
//   auto files = FileWorkspaceBlobs::Open(checkout);
//   files->Add(hash, "src/main.c", size);  // as the capture recorded it
//   UploadWorkspaceIncremental(client, ctx, token, repo, entries, *files, nullptr, progress);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::ferrowick {

// Contents by lower-case hex hash (the snapshot's blobs).
using WorkspaceContents = std::map<std::string, std::string>;

// Receives a blob's bytes piece by piece, in order.
using WorkspaceBlobSink = std::function<base::Status(std::string_view piece)>;

// Blob contents by hash. Read may be called from several threads at once.
class WorkspaceBlobs {
 public:
  virtual ~WorkspaceBlobs() = default;

  // The blob's size as recorded, or nothing when the hash is unknown.
  virtual std::optional<int64_t> Size(std::string_view hash) const = 0;

  // Hands the blob's bytes to sink in pieces of at most scratch.size()
  // bytes. What is handed over is the content as it is now: a file may have
  // changed since it was recorded, so callers that rely on the recorded
  // content hash and count what they get. At most one byte more than the
  // recorded size is read.
  virtual base::Status Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                            const WorkspaceBlobSink& sink) const = 0;

  // The hashes about to be read, in the order they will be, so that a
  // source that reads better many at a time may read a few ahead. Reads
  // give the same bytes and errors with or without it.
  virtual void Upcoming(const std::vector<std::string>& hashes) const { (void)hashes; }
};

// A view of contents held in memory; contents must outlive it.
class MemoryWorkspaceBlobs final : public WorkspaceBlobs {
 public:
  explicit MemoryWorkspaceBlobs(const WorkspaceContents& contents) : contents_(contents) {}

  std::optional<int64_t> Size(std::string_view hash) const override;
  base::Status Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                    const WorkspaceBlobSink& sink) const override;

 private:
  const WorkspaceContents& contents_;
};

// Blobs read from the files of a checkout, opened below its root without
// following links, regular files only.
class FileWorkspaceBlobs final : public WorkspaceBlobs {
 public:
  static base::Result<FileWorkspaceBlobs> Open(const std::string& root);

  // Records that path (relative to the root) held hash, size bytes long,
  // when it was captured. The first path recorded for a hash is the one read.
  void Add(std::string hash, std::string path, int64_t size);

  std::optional<int64_t> Size(std::string_view hash) const override;
  base::Status Read(const base::Context& ctx, std::string_view hash, std::span<char> scratch,
                    const WorkspaceBlobSink& sink) const override;

 private:
  struct recorded {
    std::string Path;
    int64_t Size = 0;
  };

  explicit FileWorkspaceBlobs(base::ConfinedRoot root) : root_(std::move(root)) {}

  base::ConfinedRoot root_;
  std::unordered_map<std::string, recorded> files_;
};

}  // namespace velmor::ferrowick
