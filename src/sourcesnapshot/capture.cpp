#include "sourcesnapshot/capture.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace velmor::sourcesnapshot {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

base::Error worktreeChanged() {
  return base::Error::New("worktree changed while capturing; try again after edits finish");
}

base::Error policyChanged() {
  return base::Error::New(fmt::format("{} changed while capturing; try again after edits finish", kReasonIgnoreFile));
}

base::Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return base::Fail(base::Error::Errno("abs", dir, ec.value()));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

bool sameGitTree(const std::unordered_map<std::string, gitTreeEntry>& tracked,
                 const std::unordered_map<std::string, gitTreeEntry>& head) {
  if (tracked.size() != head.size()) return false;
  for (const auto& [path, e] : head) {
    auto it = tracked.find(path);
    if (it == tracked.end() || it->second != e) return false;
  }
  return true;
}

// A worktree file read ahead, while the base side was read: its result is
// used again for the target side so that no file is read twice.
struct readAhead {
  base::Result<worktreeFile> file;
  std::string oid;       // gitBlobHash of the contents (when read)
  bool taken = false;    // the contents went into the base side's blobs
};

// Everything one capture works with.
class capturer {
 public:
  capturer(const base::Context& ctx, const CaptureOptions& opts) : ctx_(ctx), opts_(opts) {}

  base::Status run(Capture& out);

  // Set once the exclusions ran; kept in a failed capture.
  bool skippedReady = false;
  SkipMap skipped;
  bool encodedTooLarge = false;

 private:
  base::Result<std::optional<std::string>> fromWorktree(const gitTreeEntry& e, int64_t size);

  base::Context ctx_;
  CaptureOptions opts_;
  const gitReader* r_ = nullptr;
  const base::ConfinedRoot* root_ = nullptr;
  int64_t fileLimit_ = 0;
  std::size_t oidLen_ = 0;
  std::unordered_set<std::string_view> candidates_;
  std::unordered_map<std::string, readAhead> ahead_;
};

base::Result<std::optional<std::string>> capturer::fromWorktree(const gitTreeEntry& e, int64_t size) {
  if (!candidates_.contains(e.path) || ahead_.contains(e.path)) return std::nullopt;
  if (base::Error err = ctx_.Err()) return base::Fail(err);
  readAhead& a = ahead_.emplace(e.path, readAhead{readWorktreeFile(*root_, e.path, fileLimit_)}).first->second;
  if (!a.file || static_cast<int64_t>(a.file->contents.size()) != size) return std::nullopt;
  a.oid = gitBlobHash(a.file->contents, oidLen_);
  if (a.oid != e.oid) return std::nullopt;
  a.taken = true;
  return std::move(a.file->contents);
}

base::Status capturer::run(Capture& out) {
  const bool ws = opts_.Workspace;
  VELMOR_ASSIGN(std::string dir, absoluteDir(opts_.Dir));
  VELMOR_ASSIGN(workspaceResult w, workspaceReader(ctx_, dir, ws));
  const gitReader& r = w.reader;
  r_ = &r;
  const gitLimits& lim = limitsForWorkspace(ws);

  if (auto sparse = r.text({"config", "--bool", "core.sparseCheckout"}); sparse && *sparse == "true") {
    return base::Fail("sparse worktrees are unsupported; review a full checkout");
  }
  VELMOR_ASSIGN(std::string head, workspaceHead(r));
  VELMOR_ASSIGN(std::string baseCommit, r.baseline(base::TrimSpace(opts_.Base), head));

  std::vector<gitTreeEntry> headTree;
  std::unordered_map<std::string, gitTreeEntry> headMap;
  if (!head.empty()) {
    VELMOR_ASSIGN(headTree, r.treeEntries(head));
    for (const auto& e : headTree) headMap.emplace(e.path, e);
  }
  VELMOR_ASSIGN(fileLimit_, reviewFileLimit(ws));
  VELMOR_ASSIGN(worktreeListing listing, r.worktreeFiles());
  const bool indexClean = sameGitTree(listing.tracked, headMap);

  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(r.root));
  root_ = &root;

  std::vector<gitTreeEntry> baseTree;
  if (!baseCommit.empty()) {
    if (baseCommit == head) {
      baseTree = headTree;
    } else {
      VELMOR_ASSIGN(baseTree, r.treeEntries(baseCommit));
    }
  }

  Manifest m{.Version = 1, .Scope = "worktree", .BaseRef = baseCommit, .HeadRef = head};

  std::string policy;
  if (ws) {
    VELMOR_ASSIGN(policy, readIgnorePolicy(root));
    std::vector<std::string> policyCandidates;
    policyCandidates.reserve(baseTree.size() + listing.candidates.size());
    for (const auto& e : baseTree) policyCandidates.push_back(e.path);
    policyCandidates.insert(policyCandidates.end(), listing.candidates.begin(), listing.candidates.end());
    if (opts_.Initial) {
      for (const auto& e : opts_.Initial->Target) policyCandidates.push_back(e.Path);
    }
    VELMOR_ASSIGN(skipped, r.ignoredPaths(policy, policyCandidates));
    skippedReady = true;
    if (opts_.Initial) {
      std::vector<std::string> initialPaths;
      for (const auto& e : opts_.Initial->Target) {
        if (!skipped.contains(e.Path)) initialPaths.push_back(e.Path);
      }
      VELMOR_TRY(r.excludeGitIgnoredInitial(root, skipped, initialPaths));
    }
    if (opts_.InitialSkipped) {
      for (const auto& [path, reason] : *opts_.InitialSkipped) {
        if (reason != kReasonIgnoreFile && !skipped.contains(path)) skipped.emplace(path, reason);
      }
    }
  }
  SkipMap* skippedPtr = ws ? &skipped : nullptr;

  // Base side. A base object whose id equals the Git blob id of the
  // worktree file at its path has the same bytes: they are taken from that
  // read instead of from Git, and the read serves the target side too.
  bool hashesKnown = true;
  for (const auto& c : listing.candidates) candidates_.insert(c);
  oidLen_ = baseCommit.size();
  if (!baseCommit.empty()) {
    auto source = [this](const gitTreeEntry& e, int64_t size) { return fromWorktree(e, size); };
    VELMOR_ASSIGN(m.Base, r.readTreeEntries(m.Blobs, skippedPtr, baseTree, fileLimit_, source));
  } else if (opts_.Initial) {
    for (const auto& e : opts_.Initial->Target) {
      if (ws && skipped.contains(e.Path)) continue;
      m.Base.push_back(e);
      if (auto b = opts_.Initial->Blobs.find(e.Hash); b != opts_.Initial->Blobs.end()) m.Blobs.emplace(b->first, b->second);
    }
    hashesKnown = false;
  }
  std::unordered_map<std::string_view, const Entry*> basePaths;
  for (const auto& e : m.Base) basePaths.emplace(e.Path, &e);

  int64_t total = 0;
  for (const auto& [h, b] : m.Blobs) total += static_cast<int64_t>(b.size());
  bool dirty = !indexClean;

  for (const std::string& path : listing.candidates) {
    if (base::Error e = ctx_.Err()) return base::Fail(e);
    if (ws && skipped.contains(path)) continue;
    std::string hash, mode, oid;
    auto hm = headMap.find(path);
    auto a = ahead_.find(path);
    const Entry* taken = nullptr;
    if (a != ahead_.end() && a->second.taken) {
      if (auto be = basePaths.find(path); be != basePaths.end()) taken = be->second;
    }
    if (taken) {
      // Its contents are the base entry's, already among the blobs and
      // already tested (a binary one would have a reason by now).
      hash = taken->Hash;
      mode = a->second.file->mode;
      oid = a->second.oid;
    } else {
      base::Result<worktreeFile> f = a != ahead_.end() && !a->second.taken ? std::move(a->second.file)
                                                                           : readWorktreeFile(root, path, fileLimit_);
      if (!f) {
        const base::Error& err = f.error();
        if (ws && err.Is(ErrFileTooLarge())) {
          skipped[path] = kReasonTooLarge;
          continue;
        }
        if (err.Is(ErrSourceSymlink()) || base::IsNotExist(err)) continue;
        return base::Fail(base::Error::Wrap(err, fmt::format("capture {}", base::Quote(path))));
      }
      if (ws && binarySource(f->contents)) {
        skipped[path] = kReasonBinary;
        continue;
      }
      hash = Digest(f->contents);
      mode = f->mode;
      if (hm != headMap.end() && hm->second.mode == mode) {
        // The read-ahead hashed in the base commit's object format, which
        // is HEAD's: one repository has one format.
        bool known = a != ahead_.end() && a->second.oid.size() == head.size();
        oid = known ? a->second.oid : gitBlobHash(f->contents, head.size());
      }
      if (!m.Blobs.contains(hash)) {
        total += static_cast<int64_t>(f->contents.size());
        m.Blobs.emplace(hash, std::move(f->contents));
        if (total > lim.content) return base::Failf("snapshot content exceeds {} MiB", lim.content / kMiB);
      }
    }
    m.Target.push_back({path, hash, mode});
    if (hm == headMap.end() || hm->second.mode != mode || oid != hm->second.oid) dirty = true;
  }
  ahead_.clear();

  if (ws) {
    auto excluded = [&](const Entry& e) { return skipped.contains(e.Path); };
    std::erase_if(m.Base, excluded);
    std::erase_if(m.Target, excluded);
    std::unordered_set<std::string_view> named;
    for (const auto& e : m.Base) named.insert(e.Hash);
    for (const auto& e : m.Target) named.insert(e.Hash);
    std::erase_if(m.Blobs, [&](const auto& kv) { return !named.contains(kv.first); });
    if (opts_.ListIgnored) {
      VELMOR_ASSIGN(std::vector<std::string> ignored, r.ignoredUntracked());
      for (auto& p : ignored) skipped[p] = kReasonGitIgnored;
    }
  }
  for (const auto& [path, reason] : skipped) headMap.erase(path);

  VELMOR_ASSIGN(worktreeListing again, r.worktreeFiles());
  VELMOR_ASSIGN(std::string headAgain, workspaceHead(r));
  if (headAgain != head || again.index != listing.index || again.candidates != listing.candidates) {
    return base::Fail(worktreeChanged());
  }
  if (ws) {
    VELMOR_ASSIGN(std::string policyAgain, readIgnorePolicy(root));
    if (policyAgain != policy) return base::Fail(policyChanged());
  }
  if (m.Target.size() != headMap.size()) dirty = true;

  base::Status valid = hashesKnown ? validateWithKnownHashes(m, ws) : validate(m, ws);
  if (!valid) {
    return base::Fail(base::Error::Wrapf(
        valid.error(), fmt::format("cannot review snapshot: {} (choose --base to review committed changes)",
                                   valid.error().message())));
  }
  if (EncodedSize(m) > lim.encoded) {
    encodedTooLarge = true;
    return base::Failf("encoded snapshot exceeds {} MiB", lim.encoded / kMiB);
  }
  out.Bytes = EncodeReleasingBlobs(m, &out.Digest);
  out.BaseTreeHash = TreeHash(m.Base);
  out.TargetTreeHash = TreeHash(m.Target);

  out.Source.Repository = LocalRepositoryIdentifier(r.root);
  out.Source.HeadSHA = head;
  out.Source.Dirty = dirty;
  if (auto branch = r.text({"symbolic-ref", "--quiet", "--short", "HEAD"})) out.Source.Branch = *branch;
  if (auto remote = r.text({"config", "--get", "remote.origin.url"})) {
    if (std::string id = RepositoryIdentifier(*remote); !id.empty()) out.Source.Repository = id;
  }
  out.GitIdentity = r.gitIdentity();
  out.Skipped = std::move(skipped);
  return base::Ok();
}

}  // namespace

base::Status CaptureWorktree(const base::Context& ctx, CaptureOptions opts, Capture& out) {
  out = Capture{};
  capturer c(ctx, opts);
  base::Status st = c.run(out);
  if (!st) {
    out = Capture{};
    if (c.skippedReady && !c.encodedTooLarge) out.Skipped = std::move(c.skipped);
  }
  return st;
}

}  // namespace velmor::sourcesnapshot
