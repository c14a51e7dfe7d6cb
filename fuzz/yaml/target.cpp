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
  // Plain block documents skip the event parser: the two readings must
  // give the same nodes, or the same error.
  base::yaml::RawReader reader(text);
  base::yaml::RawReader events(text, base::yaml::kRawMaxDepth, true);
  for (int i = 0; i < 4; ++i) {
    auto doc = reader.Next();
    auto want = events.Next();
    if (doc.has_value() != want.has_value()) __builtin_trap();
    if (!doc) {
      if (doc.error().message() != want.error().message()) __builtin_trap();
      break;
    }
    if (doc->has_value() != want->has_value()) __builtin_trap();
    if (!*doc) break;
    const auto& a = **doc;
    const auto& b = **want;
    if (a.size() != b.size()) __builtin_trap();
    for (std::size_t n = 0; n < a.size(); ++n) {
      const auto& x = a.node(static_cast<uint32_t>(n));
      const auto& y = b.node(static_cast<uint32_t>(n));
      if (x.kind != y.kind || x.plain != y.plain || x.line != y.line || x.column != y.column || x.tag != y.tag ||
          x.anchor != y.anchor || x.value != y.value || x.first_child != y.first_child ||
          x.next_sibling != y.next_sibling || x.child_count != y.child_count) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
