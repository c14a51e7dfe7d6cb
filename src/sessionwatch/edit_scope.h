// The edit scope of a turn: what already differed from a repository's
// base when the watcher first saw it (the edit baseline), and the turn's
// diff, which starts from that state instead of the base commit.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {

// One path as the watcher first found it.
struct InitialFile {
  std::string Body;      // empty when absent or excluded
  std::string Mode;      // "100644" or "100755"; empty when absent or excluded
  bool Deleted = false;  // no file there
  std::string Excluded;  // why captures leave the path out; empty when reviewable
};

// Slash-separated repository-relative path → its state at the start.
using EditBaseline = std::map<std::string, InitialFile>;

// The baseline of a worktree root (or a plain directory, where every
// file belongs to it). Git runs under env without its GIT_* variables.
base::Result<EditBaseline> initialEditFiles(const base::Context& ctx, const base::Environment& env,
                                            const std::string& root);

// The two ways initialEditFiles takes, for a caller that knows (or will
// know) HEAD already: a worktree whose HEAD names a commit (the files
// changed against the branch's base and the untracked ones), and a plain
// directory or a repository without a commit (every file).
base::Result<EditBaseline> committedEditFiles(const base::Context& ctx, const base::Environment& env,
                                              const std::string& root);
base::Result<EditBaseline> directoryEditFiles(const base::Context& ctx, const base::Environment& env,
                                              const std::string& root);

// The manifest whose base side is the baseline wherever the path was
// reviewable both then and now (skipped: the current capture's exclusions);
// only the paths whose two sides differ, which is all a diff shows.
sourcesnapshot::Manifest scopedManifest(const EditBaseline& baseline, const sourcesnapshot::SkipMap& skipped,
                                        const sourcesnapshot::Manifest& m);

// The turn's diff: scopedManifest's unified diff.
base::Result<std::string> editScope(const base::Context& ctx, const EditBaseline& baseline, const sourcesnapshot::SkipMap& skipped,
                                    const sourcesnapshot::Manifest& m);

}  // namespace velmor::sessionwatch
