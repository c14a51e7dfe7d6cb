#include "reviewloop/review_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/saturating_time.h"
#include "base/json.h"
#include "paths/paths.h"
#include "sourcesnapshot/capture_json.h"
#include "sourcesnapshot/diff.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop {
namespace review_capture_cpp {

// Base64 of the largest snapshot, with room for the rest of the record
// (the skipped paths above all).
constexpr std::size_t kMaxReviewCaptureFile = std::size_t{2048} * 1024 * 1024 + std::size_t{64} * 1024 * 1024;

base::Error scopeError(std::string_view detail) {
  return base::Error::Wrapf(ErrCaptureEditScope(),
                            fmt::format("{}: {}", ErrCaptureEditScope().message(), detail));
}

// Snapshots of the last hour, one a save. A larger directory is pruned this
// many entries at a time, one batch a save.
constexpr std::size_t kPrunedPerSave = 100000;

void pruneOldEntries(const std::string& dir) {
  base::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return;
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Over the bound the rest waits for the next save.
  (void)base::ReadDirAt(d.get(), dir, kPrunedPerSave, [&](const base::DirEntryView& e) -> base::Status {
    const std::string name(e.name);
    struct stat st;
    if (fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Ok();
    auto mtime = base::SaturatingAdd(base::SysTimeSinceEpoch(std::chrono::seconds(st.st_mtim.tv_sec)),
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime >= cutoff) return base::Ok();
    // A failed removal is left for the next save.
    (void)unlinkat(d.get(), name.c_str(), 0);
    return base::Ok();
  });
}

}  // namespace review_capture_cpp

const base::Error& ErrCaptureEditScope() {
  static const base::Error e = base::Error::Sentinel("could not capture the agent edit scope");
  return e;
}

const base::Error& ErrEditDiffFailed() {
  static const base::Error e = base::Error::Sentinel("edit diff generation failed");
  return e;
}

std::string reviewCapturePath(std::string_view dir, std::string_view repository) {
  return watch::RecordPath(dir, "review-captures", repository);
}

std::string operationSnapshotPath(std::string_view dir, std::string_view repository, std::string_view session,
                                  std::string_view turn, std::string_view toolUseID) {
  return watch::RecordPath(dir, "operation-snapshots", watch::Key({repository, session, turn, toolUseID}));
}

std::string reviewBaselinePath(std::string_view dir, std::string_view repository, std::string_view session,
                               std::string_view turn) {
  return paths::Join({dir, "review-baselines", sourcesnapshot::Digest(repository),
                      sourcesnapshot::Digest(watch::Key({session, turn})) + ".json"});
}

base::Result<sourcesnapshot::Capture> readReviewCapture(const std::string& path) {
  VELMOR_ASSIGN(std::string data, base::ReadRegularFile(path, review_capture_cpp::kMaxReviewCaptureFile));
  VELMOR_ASSIGN(base::JSON doc, base::Parse(data));
  data.clear();
  data.shrink_to_fit();
  sourcesnapshot::Capture c;
  VELMOR_TRY(base::Decode(doc, c));
  return c;
}

bool unchangedTarget(const sourcesnapshot::Capture& cached, std::string_view targetTreeHash) {
  if (static_cast<int64_t>(cached.Bytes.size()) > kMaxSnapshotBytes) return false;
  if (sourcesnapshot::Digest(cached.Bytes) != cached.Digest) return false;
  auto m = sourcesnapshot::DecodeWorkspace(cached.Bytes);
  if (!m || m->BaseRef.empty()) return false;
  return sourcesnapshot::TreeHash(m->Target) == targetTreeHash;
}

bool unchangedCapture(const base::Context& ctx, const base::Environment& env, const std::string& repository, const sourcesnapshot::Capture& cached) {
  if (static_cast<int64_t>(cached.Bytes.size()) > kMaxSnapshotBytes) return false;
  if (sourcesnapshot::Digest(cached.Bytes) != cached.Digest) return false;
  auto m = sourcesnapshot::DecodeWorkspace(cached.Bytes);
  if (!m || m->BaseRef.empty()) return false;
  sourcesnapshot::Capture fresh;
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Env = env;
  opts.Dir = repository;
  opts.Base = m->BaseRef;
  if (!sourcesnapshot::CaptureWorktree(ctx, opts, fresh)) return false;
  return sourcesnapshot::TreeHash(m->Target) == fresh.TargetTreeHash;
}

base::Result<sourcesnapshot::Capture> captureForReview(const base::Context& ctx, const base::Environment& env,
                                                       const std::string& dir,
                                                       const std::string& repository, const std::string& baseRef) {
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Env = env;
  opts.Dir = repository;
  opts.Base = baseRef;
  // The review reads the manifest at once and compares digests; the bytes
  // are encoded only if a record is stored.
  opts.Output = sourcesnapshot::CaptureOutput::kDigestAndManifest;
  opts.DigestCacheDir = paths::Join({dir, "blob-digests"});
  watch::State s;
  watch::Turn t;
  bool mayReuse = baseRef.empty() && watch::Read(watch::StatePath(dir, repository), s) && !s.Ambiguous && !s.Owner.Session.empty() &&
                  watch::Read(watch::TurnPath(dir, s.Owner.Session), t) && t.Owner == s.Owner;
  sourcesnapshot::Capture fresh;
  base::Status captured = sourcesnapshot::CaptureWorktree(ctx, opts, fresh);
  if (!mayReuse) {
    if (!captured) return base::Fail(captured.error());
    return fresh;
  }
  // Equal digests are equal snapshot bytes: the fresh capture is the
  // recorded one, without reading (and decoding) what may be hundreds of
  // megabytes of it.
  if (captured && fresh.Digest == s.Fingerprint) return fresh;
  auto cached = readReviewCapture(reviewCapturePath(dir, repository));
  if (cached && cached->Digest == s.Fingerprint) {
    // The worktree's target tree does not depend on the base it is
    // captured against; a capture that failed (a commit may have made the
    // worktree equal to the new base) is retried at the recorded base.
    bool same = captured ? unchangedTarget(*cached, fresh.TargetTreeHash)
                         : unchangedCapture(ctx, env, repository, *cached);
    if (same) return std::move(*cached);
  }
  if (!captured) return base::Fail(captured.error());
  return fresh;
}

base::Result<std::string> reviewSnapshotDigest(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                               const std::string& repository) {
  auto c = captureForReview(ctx, env, dir, repository, "");
  if (!c) {
    if (c.error().Is(sourcesnapshot::ErrNoChanges())) return std::string(watch::kCleanDigest);
    return base::Fail(c.error());
  }
  return c->Digest;
}

bool sameOperationContent(const base::Context& ctx, const base::Environment& env, const std::string& repository, const watch::Operation& op,
                          const sourcesnapshot::Capture& capture) {
  if (op.TargetTreeHash.empty()) return false;
  if (!capture.TargetTreeHash.empty()) return capture.TargetTreeHash == op.TargetTreeHash;
  if (op.BaseRef.empty()) return false;
  sourcesnapshot::Capture fresh;
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Env = env;
  opts.Dir = repository;
  opts.Base = op.BaseRef;
  if (!sourcesnapshot::CaptureWorktree(ctx, opts, fresh)) return false;
  return fresh.TargetTreeHash == op.TargetTreeHash;
}

base::Status saveOperationSnapshot(const std::string& path, std::string_view bytes) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  review_capture_cpp::pruneOldEntries(dir);
  std::string tmpl = paths::Join({dir, ".snapshot-XXXXXX"});
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("create", tmpl, errno));
  base::UniqueFd f(fd);
  auto fail = [&](base::Error e) -> base::Status {
    (void)f.Close();  // the first error is the one reported
    (void)unlink(tmpl.c_str());
    return base::Fail(std::move(e));
  };
  if (fchmod(f.get(), 0600) != 0) return fail(base::Error::Errno("chmod", tmpl, errno));
  if (auto w = base::WriteAll(f.get(), bytes); !w) return fail(w.error());
  if (auto c = f.Close(); !c) {
    (void)unlink(tmpl.c_str());
    return base::Fail(c.error());
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    (void)unlink(tmpl.c_str());
    return base::Fail(base::Error::Errno("rename", tmpl, err));
  }
  return base::Ok();
}

sourcesnapshot::Manifest changedTrees(const sourcesnapshot::Manifest& baseline,
                                      const sourcesnapshot::Manifest& current) {
  std::unordered_map<std::string_view, const sourcesnapshot::Entry*> before, after;
  for (const auto& e : baseline.Target) before.emplace(e.Path, &e);
  for (const auto& e : current.Target) after.emplace(e.Path, &e);
  sourcesnapshot::Manifest out;
  // Stored contents come from the current capture's store, which holds
  // its base side's as well.
  out.Stored = current.Stored ? current.Stored : baseline.Stored;
  for (const auto& e : baseline.Target) {
    auto it = after.find(e.Path);
    if (it != after.end() && *it->second == e) continue;
    out.Base.push_back(e);
    if (auto b = baseline.Blobs.find(e.Hash); b != baseline.Blobs.end()) out.Blobs.emplace(e.Hash, b->second);
  }
  for (const auto& e : current.Target) {
    auto it = before.find(e.Path);
    if (it != before.end() && *it->second == e) continue;
    out.Target.push_back(e);
    if (auto b = current.Blobs.find(e.Hash); b != current.Blobs.end()) out.Blobs.emplace(e.Hash, b->second);
  }
  return out;
}

base::Result<std::shared_ptr<const sourcesnapshot::Manifest>> decodedSnapshot(const sourcesnapshot::Capture& c) {
  if (c.Snapshot) return c.Snapshot;
  VELMOR_ASSIGN(sourcesnapshot::Manifest m, sourcesnapshot::DecodeWorkspace(c.Bytes));
  return std::make_shared<const sourcesnapshot::Manifest>(std::move(m));
}

sourcesnapshot::Manifest changedSides(const sourcesnapshot::Manifest& m) {
  std::unordered_map<std::string_view, const sourcesnapshot::Entry*> base, target;
  for (const auto& e : m.Base) base.emplace(e.Path, &e);
  for (const auto& e : m.Target) target.emplace(e.Path, &e);
  sourcesnapshot::Manifest out;
  out.Stored = m.Stored;
  auto keep = [&](const sourcesnapshot::Entry& e, std::vector<sourcesnapshot::Entry>& side) {
    side.push_back(e);
    if (auto b = m.Blobs.find(e.Hash); b != m.Blobs.end()) out.Blobs.emplace(e.Hash, b->second);
  };
  for (const auto& e : m.Base) {
    auto it = target.find(e.Path);
    if (it == target.end() || !(*it->second == e)) keep(e, out.Base);
  }
  for (const auto& e : m.Target) {
    auto it = base.find(e.Path);
    if (it == base.end() || !(*it->second == e)) keep(e, out.Target);
  }
  return out;
}

base::Result<std::string> snapshotAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& path,
                                            std::string_view snapshotDigest, const sourcesnapshot::Capture& current) {
  using review_capture_cpp::scopeError;
  auto decoded = decodedSnapshot(current);
  if (!decoded) return base::Fail(scopeError("decode current snapshot: " + decoded.error().message()));
  const sourcesnapshot::Manifest* cur = decoded->get();
  sourcesnapshot::Manifest baseline;
  if (snapshotDigest == watch::kCleanDigest) {
    baseline.Target = cur->Base;
    baseline.Blobs = cur->Blobs;
    baseline.Stored = cur->Stored;
  } else {
    auto st = base::Lstat(path);
    if (!st) return base::Fail(scopeError("read baseline metadata: " + st.error().message()));
    if (st->st_size > kMaxSnapshotBytes) return base::Fail(scopeError("baseline exceeds the snapshot size limit"));
    auto data = base::ReadRegularFile(path, static_cast<std::size_t>(kMaxSnapshotBytes));
    if (!data) return base::Fail(scopeError("read baseline: " + data.error().message()));
    if (sourcesnapshot::Digest(*data) != snapshotDigest) return base::Fail(scopeError("baseline digest mismatch"));
    auto decoded = sourcesnapshot::DecodeWorkspace(*data);
    if (!decoded) return base::Fail(scopeError("decode baseline: " + decoded.error().message()));
    baseline = std::move(*decoded);
  }
  sourcesnapshot::Manifest changed = changedTrees(baseline, *cur);
  auto diff = sourcesnapshot::Diff(ctx, env, changed);
  if (!diff) {
    const base::Error& e = diff.error();
    return base::Fail(base::Error::Wrapf({ErrCaptureEditScope(), ErrEditDiffFailed(), e},
                                         fmt::format("{}: {}: {}", ErrCaptureEditScope().message(),
                                                     ErrEditDiffFailed().message(), e.message())));
  }
  if (diff->size() > kMaxAgentDiffBytes) return base::Fail(scopeError("edit patch exceeds 128 KiB"));
  return std::move(*diff);
}

base::Result<std::string> recentAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& path,
                                          std::string_view beforeDigest, const sourcesnapshot::Capture& current) {
  VELMOR_ASSIGN(std::string diff, snapshotAgentDiff(ctx, env, path, beforeDigest, current));
  // A snapshot left behind is pruned within the hour.
  (void)unlink(path.c_str());
  return diff;
}

base::Result<std::string> capturedAgentDiff(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                            const std::string& repository, std::string_view toolUseID,
                                            const watch::State& state, const watch::Owner& owner, std::string_view beforeDigest,
                                            const sourcesnapshot::Capture& current) {
  if (state.DiffOwner == owner && !state.DiffBase.empty()) {
    return snapshotAgentDiff(ctx, env, reviewBaselinePath(dir, repository, owner.Session, owner.Turn), state.DiffBase,
                             current);
  }
  return recentAgentDiff(ctx, env, operationSnapshotPath(dir, repository, owner.Session, owner.Turn, toolUseID),
                         beforeDigest, current);
}

}  // namespace velmor::reviewloop
