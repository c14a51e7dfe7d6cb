// The OCI reference grammar: digests, strict and normalised references,
// and the registry client's references with defaults. A reference that
// parses must read back the same from its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oci/reference.h"
#include "ocigrammar/ocigrammar.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ocigrammar::CheckDigest(text);
  if (auto r = ocigrammar::Parse(text)) {
    auto again = ocigrammar::Parse(r->String());
    if (!again || again->String() != r->String()) std::abort();
  }
  if (auto r = ocigrammar::ParseNormalized(text)) {
    auto again = ocigrammar::ParseNormalized(r->String());
    if (!again || again->String() != r->String()) std::abort();
  }
  if (auto r = oci::ParseReferenceWithDefaults(text, "registry.example", "library")) {
    (void)r->Locator();
    (void)r->ManifestReference();
    (void)r->ShortName();
  }
  return 0;
}
