#include "sessionwatch/edit_scope.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/text.h"
#include "sessionwatch/git_runner.h"
#include "sessionwatch/unified_diff.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/exclusions.h"

namespace velmor::sessionwatch {
namespace edit_scope_cpp {

// Where the branch a turn works on started: the merge base with the
// first default branch that exists, else HEAD itself. The candidates are
// verified in one git call; a candidate that is HEAD's own commit is its
// own merge base, so the common case starts no second git.
base::Result<std::string> editBase(const base::Context& ctx, const base::Environment& env, const std::string& root) {
  static constexpr std::string_view kCandidates[] = {"refs/remotes/origin/HEAD", "refs/remotes/origin/main",
                                                     "refs/remotes/origin/master", "refs/heads/main",
                                                     "refs/heads/master"};
  std::string questions = "HEAD^{commit}\n";
  for (std::string_view ref : kCandidates) questions += std::string(ref) + "^{commit}\n";
  git::Call verify = filesystemGit(root, {"cat-file", "--batch-check"});
  verify.input = std::move(questions);
  VELMOR_ASSIGN(base::RunResult found, git::Run(ctx, env, verify));
  // One answer line per question: "<oid> commit <size>" for a commit,
  // "<question> missing" (or another type) otherwise.
  std::vector<std::string> commits;
  for (std::string_view rest = found.stdout_data; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t sp = line.find(' ');
    bool commit = sp != std::string_view::npos && line.substr(sp + 1).starts_with("commit ");
    commits.emplace_back(commit ? line.substr(0, sp) : std::string_view());
  }
  if (commits.size() != std::size(kCandidates) + 1) return base::Fail("git cat-file: unexpected answer");
  for (size_t i = 0; i < std::size(kCandidates); ++i) {
    const std::string& oid = commits[i + 1];
    if (oid.empty()) continue;
    if (oid == commits[0]) return oid;
    std::string ref(kCandidates[i]);
    auto mb = git::Run(ctx, env, filesystemGit(root, {"merge-base", "HEAD", ref}));
    // No common history exits 1 without a word: name the command.
    if (!mb) return base::Wrapped(mb.error(), "git merge-base HEAD " + ref);
    return std::string(base::TrimSpace(mb->stdout_data));
  }
  return std::string("HEAD");
}

base::Result<EditBaseline> committedBaseline(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root) {
  // The changed files against the base, and beside them (each walks the
  // worktree) the untracked files.
  std::vector<std::string> names;
  std::vector<std::string> untracked;
  base::Status changed = base::Ok();
  base::Status others = base::Ok();
  base::Concurrently({
      [&] {
        auto base = editBase(ctx, env, root);
        if (!base) {
          changed = base::Fail(base.error());
          return;
        }
        // Without "--" a worktree file named like the base (HEAD) makes the
        // revision ambiguous; without --no-renames a rename staged earlier
        // lists its new name only, and the old one would later read as the
        // turn's deletion.
        changed = appendNames(ctx, env, root, {"diff", "--no-renames", "--name-only", "-z", *base, "--"}, names);
      },
      [&] { others = appendNames(ctx, env, root, {"ls-files", "--others", "--exclude-standard", "-z"}, untracked); },
  });
  VELMOR_TRY(changed);
  VELMOR_TRY(others);
  names.insert(names.end(), std::make_move_iterator(untracked.begin()), std::make_move_iterator(untracked.end()));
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

base::Result<EditBaseline> committedEditFiles(const base::Context& ctx, const base::Environment& env,
                                              const std::string& root) {
  return edit_scope_cpp::committedBaseline(ctx, env, root);
}

base::Result<EditBaseline> directoryEditFiles(const base::Context& ctx, const base::Environment& env,
                                              const std::string& root) {
  return edit_scope_cpp::directoryBaseline(ctx, env, root);
}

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
