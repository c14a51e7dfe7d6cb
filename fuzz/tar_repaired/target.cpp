// The tar reader over plain bytes whose every 512-byte block carries a
// valid header checksum: mutation of a header would otherwise end at the
// checksum check almost every time, and the fields behind it (sizes,
// types, names, extended headers) would go untried.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archiveutil/archiveutil.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    char* block = bytes.data() + off;
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
    // An all-zero block stays the end marker.
    if (sum == 8 * ' ' && std::string_view(block, 148).find_first_not_of('\0') == std::string_view::npos &&
        std::string_view(block + 156, 356).find_first_not_of('\0') == std::string_view::npos) {
      std::memset(block + 148, 0, 8);
      continue;
    }
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    std::memcpy(block + 148, field, 7);
    block[155] = ' ';
  }
  (void)archiveutil::CheckTar(base::Context::Background(), bytes, false, archiveutil::PackageLayerLimits());
  return 0;
}
