#include "base/process.h"
#include "base/text.h"
#include "projectbuild/builders.h"

namespace velmor::projectbuild {

base::Status ValidateNodeRuntime(const base::Context& ctx, const BuildEnvironment& tools,
                                 const std::vector<std::string>& childEnv) {
  // npm and the build script find node on their PATH, where npm's own
  // directory comes first: a Node 22 elsewhere on ours proves nothing
  // about the one they run under.
  auto node = base::LookPath("node", childEnv);
  if (!node) return base::Fail("build failed: Node 22 was not found next to npm or on captured PATH");
  if (!tools.Run) return base::Fail(std::string(kNoRunner));
  RunOutcome ran = tools.Run(ctx, BuildRun{.program = *node, .args = {"--version"}, .env = childEnv, .capture = true});
  if (!ran.status) return base::Wrapped(ran.status.error(), "build failed: determine Node version");
  const std::string version = base::TrimSpace(ran.captured);
  if (!version.starts_with("v22.")) {
    return base::Failf("build failed: Node {} does not match the supported execution runtime (v22.x)",
                       base::Quote(version));
  }
  return base::Ok();
}

}  // namespace velmor::projectbuild
