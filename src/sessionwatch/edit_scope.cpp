#include "sessionwatch/edit_scope.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "sessionwatch/git_runner.h"
#include "sessionwatch/unified_diff.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/exclusions.h"

namespace velmor::sessionwatch {
namespace edit_scope_cpp {

// Where the branch a turn works on started: the merge base with the
// first default branch that exists, else HEAD itself.
base::Result<std::string> editBase(const base::Context& ctx, const base::Environment& env, const std::string& root) {
  static constexpr std::string_view kCandidates[] = {"refs/remotes/origin/HEAD", "refs/remotes/origin/main",
                                                     "refs/remotes/origin/master", "refs/heads/main",
                                                     "refs/heads/master"};
  for (std::string_view ref : kCandidates) {
    git::Call verify = filesystemGit(root, {"rev-parse", "--verify", "--quiet", std::string(ref) + "^{commit}"});
    verify.allow_exit_codes = true;
    verify.discard_stderr = true;
    VELMOR_ASSIGN(base::RunResult found, git::Run(ctx, env, verify));
    if (found.exit_code != 0) continue;
    auto mb = git::Run(ctx, env, filesystemGit(root, {"merge-base", "HEAD", std::string(ref)}));
    // No common history exits 1 without a word: name the command.
    if (!mb) return base::Wrapped(mb.error(), "git merge-base HEAD " + std::string(ref));
    return std::string(base::TrimSpace(mb->stdout_data));
  }
  return std::string("HEAD");
}

base::Result<EditBaseline> committedBaseline(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root) {
  VELMOR_ASSIGN(std::string base, editBase(ctx, env, root));
  std::vector<std::string> names;
  // Without "--" a worktree file named like the base (HEAD) makes the
  // revision ambiguous; without --no-renames a rename staged earlier lists
  // its new name only, and the old one would later read as the turn's
  // deletion.
  VELMOR_TRY(appendNames(ctx, env, root, {"diff", "--no-renames", "--name-only", "-z", base, "--"}, names));
  VELMOR_TRY(appendNames(ctx, env, root, {"ls-files", "--others", "--exclude-standard", "-z"}, names));
  EditBaseline out;
  VELMOR_TRY(sourcesnapshot::ReadReviewFiles(
      ctx, env, root, names,
      [&out](const std::string& path, const std::string* contents, std::string_view mode, std::string_view reason) {
        InitialFile f;
        if (contents != nullptr) f.Body = *contents;
        f.Mode = std::string(mode);
        f.Excluded = std::string(reason);
        f.Deleted = f.Mode.empty() && f.Excluded.empty();
        out.insert_or_assign(path, std::move(f));
      }));
  return out;
}

// A plain directory, or a repository without a commit: everything there is
// part of the baseline.
base::Result<EditBaseline> directoryBaseline(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root) {
  sourcesnapshot::Capture capture;
  base::Status st = sourcesnapshot::CaptureWorktree(
      ctx, {.Workspace = true, .Dir = root, .Output = sourcesnapshot::CaptureOutput::kManifest, .Env = env},
      capture);
  EditBaseline out;
  for (const auto& [path, reason] : capture.Skipped) out[path] = InitialFile{.Excluded = reason};
  if (!st) {
    if (st.error().Is(sourcesnapshot::ErrNoChanges())) return out;
    return base::Fail(st.error());
  }
  sourcesnapshot::Manifest m = *capture.Snapshot;
  VELMOR_TRY(sourcesnapshot::Materialize(ctx, m));
  for (const auto& e : m.Target) {
    auto blob = m.Blobs.find(e.Hash);
    out[e.Path] = InitialFile{.Body = blob == m.Blobs.end() ? std::string() : blob->second, .Mode = e.Mode};
  }
  return out;
}

}  // namespace edit_scope_cpp

base::Result<EditBaseline> initialEditFiles(const base::Context& ctx, const base::Environment& env,
                                            const std::string& root) {
  VELMOR_ASSIGN(sourcesnapshot::WorkspaceFiles state, sourcesnapshot::WorkspaceState(ctx, env, root));
  if (!state.Head.empty()) return edit_scope_cpp::committedBaseline(ctx, env, root);
  return edit_scope_cpp::directoryBaseline(ctx, env, root);
}

sourcesnapshot::Manifest scopedManifest(const EditBaseline& baseline, const sourcesnapshot::SkipMap& skipped,
                                        const sourcesnapshot::Manifest& m) {
  using sourcesnapshot::Entry;
  std::unordered_map<std::string_view, Entry> base;
  base.reserve(m.Base.size());
  for (const auto& e : m.Base) base.emplace(e.Path, e);
  std::map<std::string, std::string> bodies;  // baseline contents by hash
  for (const auto& [path, f] : baseline) {
    // A path excluded then or now keeps its base commit's entry.
    if (!f.Excluded.empty() || skipped.contains(path)) continue;
    if (f.Deleted) {
      base.erase(path);
      continue;
    }
    std::string hash = sourcesnapshot::Digest(f.Body);
    base.insert_or_assign(path, Entry{path, hash, f.Mode});
    bodies.emplace(std::move(hash), f.Body);
  }

  sourcesnapshot::Manifest out;
  out.Version = m.Version;
  out.Scope = m.Scope;
  out.BaseRef = m.BaseRef;
  out.HeadRef = m.HeadRef;
  out.Stored = m.Stored;
  auto keepBlob = [&](const std::string& hash) {
    if (out.Blobs.contains(hash)) return;
    if (auto it = m.Blobs.find(hash); it != m.Blobs.end()) {
      out.Blobs.emplace(hash, it->second);
    } else if (auto b = bodies.find(hash); b != bodies.end() && !(m.Stored && m.Stored->Find(hash))) {
      out.Blobs.emplace(hash, b->second);
    }
  };
  // Only the paths whose sides differ: a diff prints nothing for the rest,
  // and the contents of the whole tree are not copied.
  std::unordered_map<std::string_view, const Entry*> target;
  target.reserve(m.Target.size());
  for (const auto& e : m.Target) {
    target.emplace(e.Path, &e);
    auto b = base.find(e.Path);
    if (b != base.end() && b->second == e) continue;
    out.Target.push_back(e);
    keepBlob(e.Hash);
  }
  for (const auto& [path, e] : base) {
    auto t = target.find(path);
    if (t != target.end() && *t->second == e) continue;
    out.Base.push_back(e);
    keepBlob(e.Hash);
  }
  std::sort(out.Base.begin(), out.Base.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return out;
}

base::Result<std::string> editScope(const base::Context& ctx, const EditBaseline& baseline, const sourcesnapshot::SkipMap& skipped,
                                    const sourcesnapshot::Manifest& m) {
  return Diff(ctx, scopedManifest(baseline, skipped, m));
}

}  // namespace velmor::sessionwatch
