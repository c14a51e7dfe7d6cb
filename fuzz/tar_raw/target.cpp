// The tar reader over plain bytes, with every check extraction makes of
// the entries.
#include <cstdint>
#include <string_view>

#include "archiveutil/archiveutil.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)archiveutil::CheckTar(base::Context::Background(), bytes, false, archiveutil::PackageLayerLimits());
  return 0;
}
