// A repository's fingerprint: changes whenever HEAD moves or a listed
// file of its worktree is added, removed, rewritten or touched. Compared
// only with earlier fingerprints of the same process; never stored.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::sourcesnapshot {
struct WorkspaceMemory;
}

namespace velmor::sessionwatch {

// memory, when given, is what the last fingerprint of the same repository
// left (see WorkspaceState): where the repository's files show that HEAD
// and Git's listing of the untracked files still stand, no Git is
// started.
base::Result<std::string> workspaceFingerprint(const base::Context& ctx, const base::Environment& env,
                                               const std::string& root,
                                               sourcesnapshot::WorkspaceMemory* memory = nullptr);

struct Fingerprint {
  std::string key;
  // The commit HEAD names; empty for a plain directory and a repository
  // without a commit.
  std::string head;
};

// workspaceFingerprint with the HEAD it was taken at.
base::Result<Fingerprint> fingerprintAndHead(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root,
                                             sourcesnapshot::WorkspaceMemory* memory = nullptr);

}  // namespace velmor::sessionwatch
