#include "reviewloop/review_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <filesystem>
#include <unordered_map>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/saturating_time.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "base/crypto.h"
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

// What a stored review capture says of itself without its contents: the
// digest, the two sides' tree hashes and the first bytes of its encoding.
struct recordSummary {
  std::string digest, baseTreeHash, targetTreeHash;
  std::string encodedStart;
};

// The fields after Bytes fit here; the contents before them are skipped.
constexpr std::size_t kRecordTail = 64 * 1024;
// The members before Bytes (skipped paths, Git identity) are read this far.
constexpr std::size_t kRecordHead = 4 * 1024 * 1024;

base::Result<std::string> preadAt(int fd, std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Error::Errno("read", "review capture", errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads the summary of the record at path, or nothing when its layout is
// not the one this program writes (the caller then reads it whole).
// startBytes is how much of the encoding's start is wanted.
std::optional<recordSummary> summarizeRecord(const std::string& path, std::size_t startBytes) {
  struct stat st;
  auto fd = base::OpenRegularFile(path, &st);
  if (!fd || st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxReviewCaptureFile) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  auto head = preadAt(fd->get(), 0, std::min(size, kRecordHead));
  if (!head) return std::nullopt;
  // The members up to Bytes, at the top level.
  base::JSONTokenizer tok(*head);
  auto first = tok.Next();
  if (!first || first->kind != base::JSONTokenKind::BeginObject) return std::nullopt;
  std::size_t at = 0;
  for (;;) {
    auto t = tok.Next();
    if (!t || t->kind == base::JSONTokenKind::End) return std::nullopt;
    if (t->key && tok.Depth() == 1 && t->text == "Bytes") {
      at = tok.Offset();
      break;
    }
  }
  std::string_view rest = std::string_view(*head).substr(at);
  auto skipWS = [&] {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\n' || rest[0] == '\t' || rest[0] == '\r')) rest.remove_prefix(1);
  };
  skipWS();
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  skipWS();
  if (rest.empty() || rest[0] != '"') return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t bytesAt = static_cast<std::size_t>(rest.data() - head->data());

  recordSummary out;
  // Whole groups of four base64 characters: no padding inside.
  std::size_t chars = std::min((startBytes + 2) / 3 * 4, rest.size() / 4 * 4);
  std::string_view start = rest.substr(0, chars);
  if (auto q = start.find('"'); q != std::string_view::npos) start = start.substr(0, q / 4 * 4);
  auto decoded = base::Base64Decode(start, base::Base64Variant::kStd);
  if (!decoded) return std::nullopt;
  out.encodedStart = std::move(*decoded);

  // Base64 holds no quote: the first one in the tail closes Bytes.
  const std::size_t tailAt = std::max(bytesAt, size > kRecordTail ? size - kRecordTail : 0);
  auto tail = preadAt(fd->get(), tailAt, size - tailAt);
  if (!tail) return std::nullopt;
  auto close = tail->find('"');
  if (close == std::string::npos || close + 1 >= tail->size() || (*tail)[close + 1] != ',') return std::nullopt;
  std::string members = "{" + tail->substr(close + 2);
  auto doc = base::Parse(members);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& into) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("Digest", out.digest) || !text("BaseTreeHash", out.baseTreeHash) ||
      !text("TargetTreeHash", out.targetTreeHash)) {
    return std::nullopt;
  }
  return out;
}

// The start of m's encoding up to its base side: what its tree hashes
// leave out.
std::string encodedHeader(const sourcesnapshot::Manifest& m) {
  sourcesnapshot::Manifest header;
  header.Version = m.Version;
  header.Scope = m.Scope;
  header.BaseRef = m.BaseRef;
  header.HeadRef = m.HeadRef;
  std::string enc = sourcesnapshot::Encode(header);
  constexpr std::string_view kSides = "[],\"target\":[],\"blobs\":{}}";
  if (!enc.ends_with(kSides)) return {};
  enc.resize(enc.size() - kSides.size());
  return enc;
}

// Whether fresh (captured without its digest) is the capture the record at
// path holds under digest. The encoding is its header, both sides' entries
// and the contents they name by SHA-256: equal headers and tree hashes make
// equal bytes, so the digest is known without reading a content again.
bool recordedAs(const std::string& path, std::string_view digest, const sourcesnapshot::Capture& fresh) {
  if (!fresh.Snapshot || digest.empty()) return false;
  std::string header = encodedHeader(*fresh.Snapshot);
  if (header.empty()) return false;
  auto rec = summarizeRecord(path, header.size());
  return rec && rec->digest == digest && rec->baseTreeHash == fresh.BaseTreeHash &&
         rec->targetTreeHash == fresh.TargetTreeHash && !fresh.TargetTreeHash.empty() &&
         std::string_view(rec->encodedStart).starts_with(header);
}

// The digest of a capture taken without it, read from its contents once
// more; a file edited since the scan is a worktree still changing.
base::Status completeDigest(const base::Context& ctx, sourcesnapshot::Capture& c) {
  if (!c.Digest.empty() || !c.Snapshot) return base::Ok();
  auto digest = sourcesnapshot::EncodedDigest(ctx, *c.Snapshot);
  if (!digest) {
    if (digest.error().Is(sourcesnapshot::ErrFileChanged())) return base::Fail(sourcesnapshot::ErrWorktreeChanged());
    return base::Fail(digest.error());
  }
  c.Digest = std::move(*digest);
  return base::Ok();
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
  // are encoded only if a record is stored. The digest itself is left to
  // the end: the capture the hook recorded usually vouches for it.
  opts.Output = sourcesnapshot::CaptureOutput::kManifest;
  opts.DigestCacheDir = paths::Join({dir, "blob-digests"});
  watch::State s;
  watch::Turn t;
  bool mayReuse = baseRef.empty() && watch::Read(watch::StatePath(dir, repository), s) && !s.Ambiguous && !s.Owner.Session.empty() &&
                  watch::Read(watch::TurnPath(dir, s.Owner.Session), t) && t.Owner == s.Owner;
  sourcesnapshot::Capture fresh;
  base::Status captured = sourcesnapshot::CaptureWorktree(ctx, opts, fresh);
  const std::string recordPath = reviewCapturePath(dir, repository);
  if (captured && mayReuse && review_capture_cpp::recordedAs(recordPath, s.Fingerprint, fresh)) {
    fresh.Digest = s.Fingerprint;
    return fresh;
  }
  if (captured) captured = review_capture_cpp::completeDigest(ctx, fresh);
  if (!mayReuse) {
    if (!captured) return base::Fail(captured.error());
    return fresh;
  }
  // Equal digests are equal snapshot bytes: the fresh capture is the
  // recorded one, without reading (and decoding) what may be hundreds of
  // megabytes of it.
  if (captured && fresh.Digest == s.Fingerprint) return fresh;
  auto cached = readReviewCapture(recordPath);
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
