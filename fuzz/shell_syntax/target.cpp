// A hook event's command line: the parse (with its budget, so a hostile
// line ends), the walk over the tree, and the two questions every event
// asks of a line.
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "hooks/mutation.h"
#include "hooks/repository.h"
#include "shellsyntax/describe.h"
#include "shellsyntax/tree.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto& ctx = base::Context::Background();
  auto budget = shellsyntax::Budget::Default();
  if (auto tree = shellsyntax::Parse(ctx, line, budget)) {
    std::size_t nodes = 0;
    tree->Walk([&](shellsyntax::NodeId) { ++nodes; return true; });
    (void)shellsyntax::Describe(*tree);
  }
  (void)hooks::shellMutates(ctx, line);
  (void)hooks::shellWritePaths(ctx, line);
  (void)hooks::scriptMutates(line);
  return 0;
}
