// A checkout's release pin files. The first byte says which of the two
// exist (bit 0 Codex's, bit 1 Claude's); the rest is Codex's file, then
// after a NUL Claude's. A pin read is a stable version that the file it
// names carries on a pin line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "common/scratch.h"
#include "runtimeversion/runtimeversion.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto [codex, claude] = fuzz::splitNUL(body);
  const std::string root = fuzz::freshDir();
  if (data[0] & 1) fuzz::writeFile(root + "/" + std::string(runtimeversion::kCodexPinFile), codex);
  if (data[0] & 2) fuzz::writeFile(root + "/" + std::string(runtimeversion::kClaudePinFile), claude);
  auto pin = runtimeversion::Pin(root);
  if (!pin || pin->version.empty()) return 0;
  if (!runtimeversion::IsStableVersion(pin->version)) std::abort();
  auto text = base::ReadFile(pin->path);
  if (!text || text->find("## Select CLI release " + pin->version) == std::string::npos) std::abort();
  return 0;
}
