#include "agentfiles/guarded_file.h"

namespace velmor::agentfiles {

base::Result<ResetRead> ResetReadFile(const std::string&) { return base::Fail("not built yet"); }
base::Status ResetWriteFile(const std::string&, std::string_view, std::string_view, mode_t) {
  return base::Fail("not built yet");
}
namespace internal {
void SetBeforeGuardedSwapForTesting(std::function<void(const std::string&)>) {}
}  // namespace internal

}  // namespace velmor::agentfiles
