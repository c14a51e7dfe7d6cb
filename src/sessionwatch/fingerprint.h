// A repository's fingerprint: changes whenever HEAD moves or a listed
// file of its worktree is added, removed, rewritten or touched. Compared
// only with earlier fingerprints of the same process; never stored.
#pragma once

#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::sessionwatch {

base::Result<std::string> workspaceFingerprint(const base::Context& ctx, const base::Environment& env,
                                               const std::string& root);

struct Fingerprint {
  std::string key;
  // The commit HEAD names; empty for a plain directory and a repository
  // without a commit.
  std::string head;
};

// workspaceFingerprint with the HEAD it was taken at.
base::Result<Fingerprint> fingerprintAndHead(const base::Context& ctx, const base::Environment& env,
                                             const std::string& root);

}  // namespace velmor::sessionwatch
