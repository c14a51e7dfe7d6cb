// The package manifest: the strict reader over YAML, its rules, runtime
// constraints, project names and image names. What the reader returns has
// passed the rules, so the rules must pass it again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = manifest::Parse(text)) {
    if (!m->Validate()) std::abort();
  }
  // Short inputs are also names, constraints and images.
  if (size <= 512) {
    (void)manifest::RuntimeConstraint(text);
    (void)manifest::ValidateProjectName(text);
    (void)manifest::CanonicalRuntimeImage(text);
    (void)manifest::CleanPath(text);
  }
  return 0;
}
