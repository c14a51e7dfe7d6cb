// The YAML reader: the value tree with its emitter, and the raw node tree
// over a stream of documents.
#include <cstdint>
#include <string_view>

#include "base/yaml.h"
#include "base/yaml_tree.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = base::yaml::Parse(text)) (void)base::yaml::Emit(*node);
  // A few documents: each costs its node chunk and text arena up front,
  // which under the sanitizers is most of a run.
  base::yaml::RawReader reader(text);
  for (int i = 0; i < 4; ++i) {
    auto doc = reader.Next();
    if (!doc || !*doc) break;
  }
  return 0;
}
