#include "sessionwatch/turn_diff.h"

#include "sourcesnapshot/diff.h"

namespace velmor::sessionwatch {

// MERGE: until the in-process generator lands beside this file, the
// snapshot's `git diff --no-index` stands in for it; replace this body
// with the call to that generator (env is then unused).
base::Result<std::string> snapshotDiff(const base::Context& ctx, const base::Environment& env,
                                       const sourcesnapshot::Manifest& m) {
  return sourcesnapshot::Diff(ctx, env, m);
}

}  // namespace velmor::sessionwatch
