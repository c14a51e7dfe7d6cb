// Which modules one JavaScript module loads: static imports and
// re-exports, side-effect and dynamic imports, and calls of anything that
// may hold a require function at that point, however it got there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsimports/scanner.h"

namespace velmor::jsimports {

struct ModuleLoads {
  // The module loads the SDK, or may: a load whose target is not a fixed
  // string, an SDK name written with escapes, a source the scanner
  // rejects, or more work than the budget allows.
  bool needs_sdk = false;
  // Relative specifiers ("./", "../") in the order met, repeats kept.
  std::vector<std::string> local_specifiers;
  // Every fixed specifier recorded, in order; what the oracles compare.
  std::vector<std::string> loads;
};

// "@ferrowick/sdk" or "@quillon/sdk", or below either, byte for byte.
bool IsSDKModule(std::string_view specifier);

// Steps the analysis of one module may take per token before it gives up
// and answers that the module may load the SDK. Real modules need a few
// dozen; code built to make the pattern rules rescan needs more.
inline constexpr std::uint64_t kWorkPerToken = 256;
inline constexpr std::uint64_t kWorkFloor = std::uint64_t{1} << 22;

// Each block the walk is inside holds a scope and a level of its own;
// real code nests a few dozen deep, so deeper nesting is taken as built
// to exhaust memory and answered as a possible SDK load.
inline constexpr std::size_t kMaxBlockDepth = 4096;

// The walk over one module's tokens.
ModuleLoads WalkModuleTokens(const TokenList& tokens, std::uint64_t budget);
// Scan and walk one module's bytes: the whole analysis of one module
// without touching any file.
ModuleLoads AnalyzeModuleSource(std::string_view source);

}  // namespace velmor::jsimports
