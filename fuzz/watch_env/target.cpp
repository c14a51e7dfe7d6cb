// A checkout's .velmor.env. What the reader accepts holds no value with a
// line break or NUL and no relative configuration directory, and written
// back as quoted assignments reads as the same map.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watch/watch_env.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = watch::parseWatchEnvironment(text);
  if (!env) return 0;
  std::string again;
  for (const auto& [key, value] : *env) {
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) std::abort();
    if (key == "VELMOR_CONFIG_DIR" && !value.empty() && value.front() != '/') std::abort();
    again += key + "=\"" + value + "\"\n";
  }
  // The quotes may take a file at the size bound past it.
  if (again.size() > 64 * 1024) return 0;
  auto back = watch::parseWatchEnvironment(again);
  if (!back || *back != *env) std::abort();
  return 0;
}
