#include "cmd/entry.h"

#include <fmt/format.h>

#include "base/build_config.h"

namespace velmor::cmd {

int Main(int, char**) {
  fmt::print("velmor {} (commit {}, built {})\n", build::kVersion, build::kCommit, build::kBuildTime);
  return 0;
}

}  // namespace velmor::cmd
