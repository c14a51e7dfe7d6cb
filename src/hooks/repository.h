// Which Git worktree a hook event's tool call works in: from the paths and
// working directories its tool input names, the headers of a patch, the
// plain write targets of a shell line, and last the event's own working
// directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "shellsyntax/tree.h"

namespace velmor::hooks {

// The tool input named a working directory, and none of what it named is
// in a worktree. Callers treat it apart from every other failure.
const base::Error& ErrExplicitOutsideGit();
// The tool input names paths in more than one worktree.
const base::Error& ErrSpansRepositories();

// The worktree root of the event (tool_input is the raw JSON of the
// tool's input, cwd the event's working directory). fallback, when not
// empty, stands in for a cwd outside Git when the input named nothing.
// git runs over env, once per distinct directory, and not at all after a
// second root.
base::Result<std::string> hookRepository(const base::Context& ctx, const base::Environment& env,
                                         std::string_view fallback, std::string_view tool_input,
                                         std::string_view cwd);

// The write targets of a shell line: redirection targets and the paths
// given to cp (its destination), mv, rm and tee; empty when the line does
// not parse or does anything beyond read-only commands and those.
std::vector<std::string> shellWritePaths(const base::Context& ctx, std::string_view line);
// As shellWritePaths, drawing on the caller's budget.
std::vector<std::string> shellWritePaths(const base::Context& ctx, std::string_view line, shellsyntax::Budget& budget);

// One word's literal text and whether it is a plain path: no glob, brace,
// tilde or backslash in its unquoted parts.
struct WritePath {
  std::string text;
  bool plain = false;
};
WritePath shellWritePath(const shellsyntax::Tree& tree, shellsyntax::NodeId word);

}  // namespace velmor::hooks
