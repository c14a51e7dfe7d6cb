/*
 * Reads a Git workspace in two ways: its current paths and head commit, and the contents of a base
 * commit as a manifest. WorkspaceState can carry a WorkspaceMemory from call to call to reuse an
 * earlier untracked listing, while CaptureBaseline keeps nothing between calls. CaptureBaseline
 * first settles exclusions from the ignore file and the files on disk, then reads the base blobs,
 * and last reads the ignore file again to see that those exclusions still hold.
 */
#include <filesystem>
#include <unordered_map>

#include "base/text.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/untracked_record.h"

namespace velmor::sourcesnapshot {
namespace {

// 1 GiB; a total of exactly this much still passes.
constexpr int64_t kBaselineLimit = 1073741824;

}  // namespace

base::Result<WorkspaceFiles> WorkspaceState(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                            WorkspaceMemory* memory) {
  // A repository whose layout its own files tell is read without asking
  // Git where it is.
  std::optional<workspaceResult> plain = plainWorkspaceReader(ctx, env, dir, true);
  if (!plain) {
    VELMOR_ASSIGN(workspaceResult ws, workspaceReader(ctx, env, dir, true));
    plain = std::move(ws);
  }
  const gitReader& r = plain->reader;
  // What is remembered belongs to one root. Another root clears it all, so neither its head nor
  // its untracked record is reused here.
  if (memory && memory->root != r.root) *memory = WorkspaceMemory{.root = r.root};
  WorkspaceFiles out;
  if (memory) {
    VELMOR_ASSIGN(out.Head, workspaceHeadAgain(r, memory->head));
  } else {
    VELMOR_ASSIGN(out.Head, workspaceHead(r));
  }
  // The untracked files as Git last listed them, while nothing Git would
  // look at for them has changed since.
  std::optional<untrackedSettings> settings;
  if (memory && r.gitDir.empty() && !r.plainCommonDir.empty()) {
    // Read before the listing, so a record made below carries the settings from before Git looked,
    // not ones changed meanwhile.
    settings = readUntrackedSettings(env, r.plainCommonDir, r.root);
  }
  // Without settings both pointers are null and the old record is not offered. The proof only
  // borrows, so settings and memory must outlive the listing call.
  const untrackedProof proof{settings ? memory->untracked.get() : nullptr, settings ? &*settings : nullptr};
  VELMOR_ASSIGN(worktreeListing listing, r.worktreeFiles(nullptr, proof));
  if (memory) {
    memory->head = out.Head;
    // A listing answered from the record leaves that record in place. After a fresh one it is
    // replaced, or dropped when there are no settings or no listing time to build on.
    if (!listing.untrackedFromRecord) {
      untrackedRecord made;
      if (settings && listing.listedAt.tv_sec != 0) {
        made = untrackedRecord::Make(r.root, listing.untracked, listing.index, *settings, listing.listedAt,
                                     [&r](const std::vector<std::string>& dirs) { return r.excludedDirectories(dirs); });
      }
      memory->untracked = made.empty() ? nullptr : std::make_shared<const untrackedRecord>(std::move(made));
    }
  }
  out.Paths = std::move(listing.candidates);
  return out;
}

base::Result<Baseline> CaptureBaseline(const base::Context& ctx, CaptureOptions opts) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(opts.Dir.empty() ? "." : opts.Dir, ec);
  if (ec) return base::Fail(base::Error::Errno("abs", opts.Dir, ec.value()));
  gitReader r{true, ctx, opts.Env, abs.lexically_normal().string(), {}};
  VELMOR_ASSIGN(r.root, r.text({"rev-parse", "--show-toplevel"}));
  // Resolved even when another base is asked for: the manifest names both commits, and a
  // repository without a commit fails here.
  VELMOR_ASSIGN(std::string head, r.commit("HEAD"));
  VELMOR_ASSIGN(std::string baseCommit, r.baseline(base::TrimSpace(opts.Base), head));

  Baseline out;
  Manifest& m = out.Snapshot;
  m = Manifest{.Version = 1, .Scope = "worktree", .BaseRef = baseCommit, .HeadRef = head};
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(r.root));
  VELMOR_ASSIGN(int64_t fileLimit, reviewFileLimit(true, opts.Env));
  auto treeRead = r.treeEntries(baseCommit);
  if (!treeRead) return base::Fail(MissingBaseContent(treeRead.error(), baseCommit));
  std::vector<gitTreeEntry> tree = std::move(*treeRead);
  VELMOR_ASSIGN(std::string policy, readIgnorePolicy(root));
  std::vector<std::string> paths;
  paths.reserve(tree.size());
  for (const auto& e : tree) paths.push_back(e.path);
  VELMOR_ASSIGN(SkipMap reasons, r.ignoredPaths(policy, paths));

  // Worktree files that are the committed object itself give their bytes
  // to the baseline, so Git need not stream them.
  std::unordered_map<std::string, suppliedContent> same;
  for (const auto& e : tree) {
    if (reasons.contains(e.path)) continue;
    if (base::Error err = ctx.Err()) return base::Fail(err);
    auto f = readWorktreeFile(root, e.path, fileLimit);
    if (!f) {
      const base::Error& err = f.error();
      if (err.Is(ErrFileTooLarge())) {
        // Size and binary content are judged on the worktree file, so a path can be excluded
        // although its committed version is small text.
        reasons[e.path] = kReasonTooLarge;
      } else if (!base::IsNotExist(err) && !err.Is(ErrSourceSymlink()) && !err.Is(ErrNotRegularFile())) {
        return base::Fail(base::Error::Wrap(err, fmt::format("capture {}", base::Quote(e.path))));
      }
      continue;
    }
    if (binarySource(f->contents)) {
      reasons[e.path] = kReasonBinary;
      continue;
    }
    // The commit id's length tells the hash format: 40 hex digits for SHA-1, 64 for SHA-256. An
    // edited file hashes differently, and its base content then comes from Git.
    if (gitBlobHash(f->contents, baseCommit.size()) == e.oid) {
      std::string digest = Digest(f->contents);
      same.emplace(e.path, suppliedContent{std::move(f->contents), std::move(digest), false});
    }
  }
  // Moves the bytes out and erases the entry, so they are not held twice; nullopt leaves the blob
  // to Git.
  auto source = [&](const gitTreeEntry& e) -> base::Result<std::optional<suppliedContent>> {
    auto it = same.find(e.path);
    if (it == same.end()) return std::nullopt;
    suppliedContent c = std::move(it->second);
    same.erase(it);
    return c;
  };
  auto baseRead = r.readTreeEntries(m.Blobs, &reasons, tree, fileLimit, source);
  if (!baseRead) return base::Fail(MissingBaseContent(baseRead.error(), baseCommit));
  m.Base = std::move(*baseRead);
  same.clear();
  int64_t total = 0;
  // Blobs are keyed by hash, so files with equal contents count once.
  for (const auto& [h, b] : m.Blobs) total += static_cast<int64_t>(b.size());
  if (total > kBaselineLimit) return base::Fail("baseline exceeds workspace limit");

  VELMOR_ASSIGN(std::string policyAgain, readIgnorePolicy(root));
  // The exclusions were worked out from the first reading; if the text differs now, they may no
  // longer fit, and the capture is refused.
  if (policyAgain != policy) {
    return base::Failf("{} changed while capturing; try again after edits finish", kReasonIgnoreFile);
  }
  out.Repository = LocalRepositoryIdentifier(r.root);
  // A missing remote is no error: the identifier made from the root stays.
  if (auto remote = r.text({"config", "--get", "remote.origin.url"})) {
    if (std::string id = RepositoryIdentifier(*remote); !id.empty()) out.Repository = id;
  }
  return out;
}

}  // namespace velmor::sourcesnapshot
