// Capturing a Git worktree (or a plain directory) as a source snapshot
// against a base commit, and the two services beside it: the baseline of
// the base commit and the list of a workspace's files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {

enum class CaptureOutput { kEncoded, kManifest, kEncodedAndManifest, kDigestAndManifest };

struct CaptureOptions {
  // The workspace limit profile and the review exclusions.
  bool Workspace = false;
  // A directory inside the worktree; empty means ".".
  std::string Dir;
  // An explicit base revision; white space around it is ignored. Empty:
  // the base is found.
  std::string Base;
  // An earlier snapshot of the same workspace, or null: without a base
  // commit its target side becomes the base side. Must outlive the call.
  const Manifest* Initial = nullptr;
  // Skip reasons carried over from an earlier capture, or null.
  const SkipMap* InitialSkipped = nullptr;
  // Also list the untracked paths Git ignores.
  bool ListIgnored = false;
  // What the capture hands over: the encoded bytes with their Digest by
  // default; the manifest itself (Capture::Snapshot) for a caller that
  // would only decode the bytes again; both for one that keeps the bytes
  // and reads the manifest at once (the blobs then sit in memory twice);
  // the manifest, contents left where they are (read again when wanted),
  // with the Digest of its encoding computed as they are read once more,
  // without the document, for a caller that compares digests and uploads
  // but keeps no bytes.
  CaptureOutput Output = CaptureOutput::kEncoded;
  // A directory where the workspace profile keeps, per repository, what it
  // learnt of Git objects (their SHA-256 and size), so that files Git's
  // index shows unchanged are not read again; empty: nothing kept.
  std::string DigestCacheDir;
  // The caller's environment; the workspace profile takes its per-file
  // limit from VELMOR_REVIEW_MAX_FILE_BYTES in it.
  base::Environment Env;
};

struct SourceMetadata {
  std::string Repository;
  std::string Branch;
  std::string HeadSHA;
  bool Dirty = false;
  bool operator==(const SourceMetadata&) const = default;
};

struct Capture {
  // Paths left out and why; empty outside the workspace profile.
  SkipMap Skipped;
  std::optional<sourcesnapshot::GitIdentity> GitIdentity;
  // The encoded manifest and its Digest (empty when only the manifest was
  // asked for).
  std::string Bytes;
  std::string Digest;
  // The manifest itself, when it was asked for: what decoding Bytes would
  // give. Not part of the stored record.
  std::shared_ptr<const Manifest> Snapshot;
  std::string BaseTreeHash;
  std::string TargetTreeHash;
  SourceMetadata Source;
};

// "worktree changed while capturing; try again after edits finish": files
// came or went, or HEAD or the index moved, while the capture ran.
// Compared by identity (Is): callers must not look for it in texts, which
// may quote file names.
const base::Error& ErrWorktreeChanged();

// Captures the worktree holding opts.Dir into out. On failure out is empty
// but for Skipped, which is kept once the exclusions have run (so that
// "snapshot contains no changes", still identifiable through ErrNoChanges,
// comes with the skipped paths).
base::Status CaptureWorktree(const base::Context& ctx, CaptureOptions opts, Capture& out);

struct Baseline {
  // Base side and contents only; the target is empty, so this manifest is
  // a carrier for the upload and never validates.
  Manifest Snapshot;
  std::string Repository;
};

// The contents of the repository's base commit with the workspace
// exclusions applied (only Dir and Base of opts are used).
base::Result<Baseline> CaptureBaseline(const base::Context& ctx, CaptureOptions opts);

struct WorkspaceFiles {
  std::vector<std::string> Paths;  // tracked and untracked, sorted
  std::string Head;                // may be empty
};

// What a look at a workspace leaves for the next look at the same one, so
// that where the repository's own files show nothing changed the next
// starts no Git: HEAD as Git told it, and Git's listing of the untracked
// files with the proof that it still stands (untrackedRecord). Kept in
// memory by the caller as long as it likes; never stored.
struct WorkspaceMemory {
  std::string root;  // the worktree it was made for
  std::string head;
  std::shared_ptr<const untrackedRecord> untracked;
};

// The candidate paths of a workspace and its HEAD commit; memory, when
// given, is consulted and brought up to date.
base::Result<WorkspaceFiles> WorkspaceState(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                            WorkspaceMemory* memory = nullptr);

}  // namespace velmor::sourcesnapshot
