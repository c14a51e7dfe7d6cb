// Content-addressed tree upload: describe a tree (whole, or the changes
// against the tree uploaded before), prove possession of the blobs the
// service already holds elsewhere, send the rest in gzip packs through a
// signed URL, and finalize the snapshot.
//
//   auto tree = UploadWorkspaceIncremental(client, ctx, token, repo, entries, blobs, &lastTree, progress);
//   if (tree) lastTree = *tree;  // the basis of the next, incremental upload
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/workspace_blobs.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::ferrowick {

struct WorkspaceTree {
  std::string RepositoryID;
  std::string SnapshotID;
  std::vector<sourcesnapshot::Entry> Entries;
};

// Called with a stage name, a count, a byte count and the elapsed time; may
// be called from the pack transfer's ticker thread.
using WorkspaceUploadProgress =
    std::function<void(std::string_view stage, int64_t count, int64_t bytes, std::chrono::milliseconds elapsed)>;

// One blob the service lacks.
struct workspaceMissing {
  std::string SHA;
  int64_t Size = 0;
  std::string URL;
};

base::Status DecodeJSON(base::ObjectReader& r, workspaceMissing& v);

struct workspacePackEntry {
  std::string SHA;
  int64_t Size = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The proof label shared with the service (a build value of 25 bytes).
std::string_view workspaceProofLabel();

// "workspace repository changed": the service answered an incremental
// description under another repository id than the previous tree's.
const base::Error& ErrWorkspaceRepositoryChanged();

// Uploads one tree; previous (may be null) makes the description
// incremental, progress (may be empty) hears the stages.
base::Result<WorkspaceTree> UploadWorkspaceIncremental(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view repository,
                                                       const std::vector<sourcesnapshot::Entry>& entries,
                                                       const WorkspaceContents& contents,
                                                       const WorkspaceTree* previous,
                                                       const WorkspaceUploadProgress& progress);
base::Result<WorkspaceTree> UploadWorkspaceIncremental(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view repository,
                                                       const std::vector<sourcesnapshot::Entry>& entries,
                                                       const WorkspaceBlobs& blobs, const WorkspaceTree* previous,
                                                       const WorkspaceUploadProgress& progress);

// A full upload without progress: the repository id and the snapshot id.
base::Result<std::pair<std::string, std::string>> UploadWorkspaceTree(
    const Client& c, const base::Context& ctx, std::string_view token, std::string_view repository,
    const std::vector<sourcesnapshot::Entry>& entries, const WorkspaceContents& contents);

// Proves possession of the missing blobs in batches (64 blobs, 64 MiB);
// answers the hashes the service acknowledged as reused.
base::Result<std::set<std::string>> proveWorkspaceBlobs(const Client& c, const base::Context& ctx,
                                                        std::string_view token, const WorkspaceContents& contents,
                                                        const std::vector<workspaceMissing>& missing);
base::Result<std::set<std::string>> proveWorkspaceBlobs(const Client& c, const base::Context& ctx,
                                                        std::string_view token, const WorkspaceBlobs& blobs,
                                                        const std::vector<workspaceMissing>& missing);

// HMAC-SHA256 keyed by the nonce over label, hash, size and the bytes,
// as lower-case hex.
base::Result<std::string> blobPossessionResponse(std::string_view nonce, std::string_view sha, int64_t size,
                                                 std::string_view data);

// Builds packs in list order (one gzip member per blob) and hands each
// finished pack to visit, on the calling thread; the pack's buffers may be
// reused after it returns. Blobs are read and compressed on up to four
// threads, a bounded amount ahead of the pack being filled, and appended
// on another, which fills the next pack while visit sends the one before;
// the bytes are the same as compressing one blob after another. A blob whose content no longer has its hash and size
// fails the visit when its turn comes.
using WorkspacePackVisitor = std::function<base::Status(const std::string& data,
                                                        const std::vector<workspacePackEntry>& entries)>;
base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit);

// Members compressed ahead, carried from one visit of packs to the next:
// the caller names the blobs the service will likely ask for after this
// visit's, and once the visit's own blobs are all taken two of its workers
// compress those while the last pack is sent (the others end, so that the
// transfer keeps its share of the machine). A later visit takes a blob's
// member from here instead of reading the blob again; the bytes are the
// same, since a member is kept only when what was read has the blob's hash
// and size. A blob that fails here is simply not kept.
namespace workspace_packs {
class memberWriter;
}
struct workspacePackAhead {
  workspacePackAhead();
  ~workspacePackAhead();
  workspacePackAhead(const workspacePackAhead&) = delete;
  workspacePackAhead& operator=(const workspacePackAhead&) = delete;

  std::vector<workspaceMissing> Upcoming;
  std::map<std::string, std::string> Members;  // by hash
  // Compressors and read buffers of earlier visits, for the next to use
  // instead of setting up their own.
  std::vector<std::unique_ptr<workspace_packs::memberWriter>> Writers;
  // Pack buffers of earlier visits, emptied.
  std::vector<std::string> Buffers;
};
base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit,
                                 workspacePackAhead* ahead);
// As above, then runs then (when given) on the calling thread once every
// pack has been visited, while the upcoming blobs are still compressed
// beside it; answers what then answers. then does not run after a failure.
base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit,
                                 workspacePackAhead* ahead, const std::function<base::Status()>& then);

// Runs wait on the calling thread while ahead.Upcoming is compressed into
// ahead.Members beside it; answers what wait answers. Blobs not compressed
// by the time wait returns are left for their turn.
base::Status compressAheadWhile(const base::Context& ctx, const WorkspaceBlobs& blobs, workspacePackAhead& ahead,
                                const std::function<base::Status()>& wait);

// Registers, transfers (signed PUT, three attempts) and confirms one pack;
// answers the pack's length.
base::Result<int64_t> uploadWorkspacePack(const Client& c, const WorkspaceUploadProgress& progress,
                                          const base::Context& ctx, std::string_view token, const std::string& data,
                                          const std::vector<workspacePackEntry>& entries);

}  // namespace velmor::ferrowick
