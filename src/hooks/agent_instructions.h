// The block of standing instructions for a coding agent in a checkout's
// instruction file (CLAUDE.md, AGENTS.md), between our two markers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::hooks {

inline constexpr std::string_view kInstructionsStart = "<!-- velmor-review:start -->";
inline constexpr std::string_view kInstructionsEnd = "<!-- velmor-review:end -->";

// The block to install: with a provenance header naming commit when it is
// a real commit (40 lower-case hex digits, not all zeros), plain otherwise.
std::string installedAgentInstructions(std::string_view commit);
// The same for the commit this program was built from.
std::string installedAgentInstructions();

// Adds the block to the agent's instruction file in dir ("claude":
// CLAUDE.md, "codex": AGENTS.md), replaces an older copy between the
// markers, or leaves the file alone when it already holds this block. The
// file keeps its permission bits and everything outside the markers; a
// link or any other non-regular file is refused.
base::Status EnsureAgentInstructions(const std::string& dir, std::string_view agent);

}  // namespace velmor::hooks
