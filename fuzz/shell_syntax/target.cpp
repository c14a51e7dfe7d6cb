// A hook event's command line: the parse (with its budget, so a hostile
// line ends), the walk over the tree, and the two questions every event
// asks of a line. Each call gets a budget far below the hooks' own: the
// parser's error recovery spends whatever time it is given, and a fuzzing
// run is after the lines that misbehave within a bound, not the bound.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "hooks/mutation.h"
#include "hooks/repository.h"
#include "shellsyntax/describe.h"
#include "shellsyntax/tree.h"

using namespace velmor;

namespace {

shellsyntax::Budget fuzzBudget() {
  return {std::chrono::steady_clock::now() + std::chrono::milliseconds(5), std::size_t{64} << 10,
          shellsyntax::Budget::kDefaultDepth};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto& ctx = base::Context::Background();
  auto budget = fuzzBudget();
  if (auto tree = shellsyntax::Parse(ctx, line, budget)) {
    std::size_t nodes = 0;
    tree->Walk([&](shellsyntax::NodeId) { ++nodes; return true; });
    (void)shellsyntax::Describe(*tree);
  }
  budget = fuzzBudget();
  (void)hooks::shellMutates(ctx, line, budget);
  budget = fuzzBudget();
  (void)hooks::shellWritePaths(ctx, line, budget);
  (void)hooks::scriptMutates(line);
  return 0;
}
