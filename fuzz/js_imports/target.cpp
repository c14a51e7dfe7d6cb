// A packed module's bytes: the token scan and the walk that decides which
// modules it loads. Both must end in linear time on any input.
#include <cstdint>
#include <string_view>

#include "jsimports/module_loads.h"
#include "jsimports/scanner.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  (void)jsimports::Scan(source);
  (void)jsimports::AnalyzeModuleSource(source);
  return 0;
}
