// The tar reader over the first gzip member of the input, as layers
// arrive.
#include <cstdint>
#include <string_view>

#include "archiveutil/archiveutil.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)archiveutil::CheckTar(base::Context::Background(), bytes, true, archiveutil::PackageLayerLimits());
  return 0;
}
