#include "sourcesnapshot/capture.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "sourcesnapshot/parallel.h"

namespace velmor::sourcesnapshot {

const base::Error& ErrWorktreeChanged() {
  static const base::Error e =
      base::Error::Sentinel("worktree changed while capturing; try again after edits finish");
  return e;
}

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCaptureMiB = 1024 * 1024;

base::Error worktreeChanged() { return ErrWorktreeChanged(); }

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

// A worktree file read (and hashed) ahead of the sides, on several
// threads: its result serves the base side when it is the base object
// itself, and the target side always, so no file is read twice.
struct readAhead {
  bool read = false;   // false: left for the target side to read
  base::Result<worktreeFile> file;
  std::string oid;     // gitBlobHash, for paths of the base tree or HEAD
  std::string digest;  // Digest of the contents
  bool binary = false;
  bool taken = false;  // the contents went into the base side's blobs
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
  base::Result<std::optional<suppliedContent>> fromWorktree(const gitTreeEntry& e);
  void readAllAhead(const std::vector<std::string>& candidates, const std::unordered_set<std::string_view>& withOid);

  base::Context ctx_;
  CaptureOptions opts_;
  const gitReader* r_ = nullptr;
  const base::ConfinedRoot* root_ = nullptr;
  int64_t fileLimit_ = 0;
  std::size_t oidLen_ = 0;
  std::vector<readAhead> aheadStore_;
  std::unordered_map<std::string_view, readAhead*> ahead_;
};

void capturer::readAllAhead(const std::vector<std::string>& candidates,
                            const std::unordered_set<std::string_view>& withOid) {
  std::vector<const std::string*> paths;
  for (const auto& c : candidates) {
    // Paths with a reason are never read.
    if (!skipped.contains(c)) paths.push_back(&c);
  }
  aheadStore_.resize(paths.size());
  const bool ws = opts_.Workspace;
  // Reading ahead stops at the content limit: past it the files are read
  // one by one again, so an oversized worktree still fails early instead of
  // being read into memory whole.
  const int64_t budget = limitsForWorkspace(ws).content;
  std::atomic<int64_t> readBytes{0};
  parallelFor(paths.size(), [&](std::size_t i) {
    readAhead& a = aheadStore_[i];
    if (ctx_.Done() || readBytes.load(std::memory_order_relaxed) > budget) return;
    a.read = true;
    a.file = readWorktreeFile(*root_, *paths[i], fileLimit_);
    if (!a.file) return;
    readBytes.fetch_add(static_cast<int64_t>(a.file->contents.size()), std::memory_order_relaxed);
    const std::string& c = a.file->contents;
    if (withOid.contains(*paths[i])) a.oid = gitBlobHash(c, oidLen_);
    if (ws) a.binary = binarySource(c);
    if (!a.binary) a.digest = Digest(c);
  });
  ahead_.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); i++) {
    if (aheadStore_[i].read) ahead_.emplace(*paths[i], &aheadStore_[i]);
  }
}

base::Result<std::optional<suppliedContent>> capturer::fromWorktree(const gitTreeEntry& e) {
  auto it = ahead_.find(e.path);
  if (it == ahead_.end()) return std::nullopt;
  readAhead& a = *it->second;
  if (a.taken || !a.file || a.oid != e.oid) return std::nullopt;
  a.taken = true;
  return suppliedContent{std::move(a.file->contents), a.digest, a.binary};
}

base::Status capturer::run(Capture& out) {
  const bool ws = opts_.Workspace;
  VELMOR_ASSIGN(std::string dir, absoluteDir(opts_.Dir));
  VELMOR_ASSIGN(workspaceResult w, workspaceReader(ctx_, opts_.Env, dir, ws));
  const gitReader& r = w.reader;
  r_ = &r;
  const gitLimits& lim = limitsForWorkspace(ws);

  // Independent `git` questions are asked at the same time: each is a
  // process start and a wait. Their answers are still looked at in a fixed
  // order, so the first failure reported is the same as when asked one by
  // one.
  base::Result<std::string> sparse = std::string();
  base::Result<std::string> headRead = std::string();
  concurrently({[&] { sparse = r.text({"config", "--bool", "core.sparseCheckout"}); },
                [&] { headRead = workspaceHead(r); }});
  if (sparse && *sparse == "true") {
    return base::Fail("sparse worktrees are unsupported; review a full checkout");
  }
  if (!headRead) return base::Fail(headRead.error());
  const std::string head = std::move(*headRead);
  VELMOR_ASSIGN(std::string baseCommit, r.baseline(base::TrimSpace(opts_.Base), head));

  base::Result<std::vector<gitTreeEntry>> headTreeRead = std::vector<gitTreeEntry>{};
  base::Result<worktreeListing> listingRead = worktreeListing{};
  base::Result<std::vector<gitTreeEntry>> baseTreeRead = std::vector<gitTreeEntry>{};
  const bool baseIsHead = baseCommit == head;
  concurrently({[&] { listingRead = r.worktreeFiles(); },
                [&] {
                  if (!head.empty()) headTreeRead = r.treeEntries(head);
                },
                [&] {
                  if (!baseCommit.empty() && !baseIsHead) baseTreeRead = r.treeEntries(baseCommit);
                }});

  std::vector<gitTreeEntry> headTree;
  std::unordered_map<std::string, gitTreeEntry> headMap;
  if (!head.empty()) {
    if (!headTreeRead) return base::Fail(headTreeRead.error());
    headTree = std::move(*headTreeRead);
    headMap.reserve(headTree.size());
    for (const auto& e : headTree) headMap.emplace(e.path, e);
  }
  VELMOR_ASSIGN(fileLimit_, reviewFileLimit(ws, opts_.Env));
  if (!listingRead) return base::Fail(listingRead.error());
  const worktreeListing listing = std::move(*listingRead);
  const bool indexClean = sameGitTree(listing.tracked, headMap);

  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(r.root));
  root_ = &root;

  std::vector<gitTreeEntry> baseTree;
  if (!baseCommit.empty()) {
    if (baseIsHead) {
      baseTree = headTree;
    } else {
      if (!baseTreeRead) return base::Fail(baseTreeRead.error());
      baseTree = std::move(*baseTreeRead);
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
  // read instead of from Git.
  bool hashesKnown = true;
  oidLen_ = !baseCommit.empty() ? baseCommit.size() : head.size();
  {
    std::unordered_set<std::string_view> withOid;
    for (const auto& e : baseTree) withOid.insert(e.path);
    for (const auto& [p, e] : headMap) withOid.insert(p);
    readAllAhead(listing.candidates, withOid);
    if (base::Error e = ctx_.Err()) return base::Fail(e);
  }
  if (!baseCommit.empty()) {
    auto source = [this](const gitTreeEntry& e) { return fromWorktree(e); };
    VELMOR_ASSIGN(m.Base, r.readTreeEntries(m.Blobs, skippedPtr, baseTree, fileLimit_, source));
  } else if (opts_.Initial) {
    for (const auto& e : opts_.Initial->Target) {
      if (ws && skipped.contains(e.Path)) continue;
      m.Base.push_back(e);
      if (auto b = opts_.Initial->Blobs.find(e.Hash); b != opts_.Initial->Blobs.end()) m.Blobs.emplace(b->first, b->second);
    }
    hashesKnown = false;
  }

  int64_t total = 0;
  for (const auto& [h, b] : m.Blobs) total += static_cast<int64_t>(b.size());
  bool dirty = !indexClean;

  for (const std::string& path : listing.candidates) {
    if (base::Error e = ctx_.Err()) return base::Fail(e);
    if (ws && skipped.contains(path)) continue;
    auto it = ahead_.find(path);
    readAhead now;
    if (it == ahead_.end()) {
      now.file = readWorktreeFile(root, path, fileLimit_);
      if (now.file) {
        now.binary = ws && binarySource(now.file->contents);
        if (!now.binary) now.digest = Digest(now.file->contents);
      }
    }
    readAhead& a = it == ahead_.end() ? now : *it->second;
    if (!a.file) {
      const base::Error& err = a.file.error();
      if (ws && err.Is(ErrFileTooLarge())) {
        skipped[path] = kReasonTooLarge;
        continue;
      }
      if (err.Is(ErrSourceSymlink()) || base::IsNotExist(err)) continue;
      return base::Fail(base::Error::Wrap(err, fmt::format("capture {}", base::Quote(path))));
    }
    // A taken file is the base entry's object: its contents are among the
    // blobs and were tested there (a binary one has a reason by now).
    if (ws && a.binary) {
      skipped[path] = kReasonBinary;
      continue;
    }
    const std::string& mode = a.file->mode;
    auto hm = headMap.find(path);
    std::string oid;
    if (hm != headMap.end() && hm->second.mode == mode) {
      // The read-ahead hashed in the base commit's object format, which is
      // HEAD's: one repository has one format.
      oid = a.oid.size() == head.size() || a.taken ? a.oid : gitBlobHash(a.file->contents, head.size());
    }
    if (!a.taken && !m.Blobs.contains(a.digest)) {
      total += static_cast<int64_t>(a.file->contents.size());
      m.Blobs.emplace(a.digest, std::move(a.file->contents));
      if (total > lim.content) return base::Failf("snapshot content exceeds {} MiB", lim.content / kCaptureMiB);
    }
    m.Target.push_back({path, a.digest, mode});
    if (hm == headMap.end() || hm->second.mode != mode || oid != hm->second.oid) dirty = true;
  }
  ahead_.clear();
  aheadStore_.clear();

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

  // The second listing is a wait on `git`; the checks of the manifest and
  // its tree hashes are work of our own, done meanwhile. Only a manifest
  // that passes both is handed out.
  base::Result<worktreeListing> againRead = worktreeListing{};
  base::Result<std::string> headAgainRead = std::string();
  base::Status valid = base::Ok();
  concurrently({[&] {
                  valid = hashesKnown ? validateWithKnownHashes(m, ws) : validate(m, ws);
                  out.BaseTreeHash = TreeHash(m.Base);
                  out.TargetTreeHash = TreeHash(m.Target);
                },
                [&] { againRead = r.worktreeFiles(); }, [&] { headAgainRead = workspaceHead(r); }});
  if (!againRead) return base::Fail(againRead.error());
  if (!headAgainRead) return base::Fail(headAgainRead.error());
  if (*headAgainRead != head || againRead->index != listing.index || againRead->candidates != listing.candidates) {
    return base::Fail(worktreeChanged());
  }
  if (ws) {
    VELMOR_ASSIGN(std::string policyAgain, readIgnorePolicy(root));
    if (policyAgain != policy) return base::Fail(policyChanged());
  }
  if (m.Target.size() != headMap.size()) dirty = true;

  if (!valid) {
    return base::Fail(base::Error::Wrapf(
        valid.error(), fmt::format("cannot review snapshot: {} (choose --base to review committed changes)",
                                   valid.error().message())));
  }
  if (EncodedSize(m) > lim.encoded) {
    encodedTooLarge = true;
    return base::Failf("encoded snapshot exceeds {} MiB", lim.encoded / kCaptureMiB);
  }
  switch (opts_.Output) {
    case CaptureOutput::kEncoded:
      out.Bytes = EncodeReleasingBlobs(m, &out.Digest);
      break;
    case CaptureOutput::kEncodedAndManifest:
      out.Bytes = Encode(m);
      out.Digest = Digest(out.Bytes);
      out.Snapshot = std::make_shared<const Manifest>(std::move(m));
      break;
    case CaptureOutput::kManifest:
      out.Snapshot = std::make_shared<const Manifest>(std::move(m));
      break;
  }

  out.Source.HeadSHA = head;
  out.Source.Dirty = dirty;
  base::Result<std::string> branch = std::string();
  base::Result<std::string> remote = std::string();
  concurrently({[&] { out.Source.Repository = LocalRepositoryIdentifier(r.root); },
                [&] { branch = r.text({"symbolic-ref", "--quiet", "--short", "HEAD"}); },
                [&] { remote = r.text({"config", "--get", "remote.origin.url"}); },
                [&] { out.GitIdentity = r.gitIdentity(); }});
  if (branch) out.Source.Branch = *branch;
  if (remote) {
    if (std::string id = RepositoryIdentifier(*remote); !id.empty()) out.Source.Repository = id;
  }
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
