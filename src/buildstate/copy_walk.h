// The walk both build copies share (package-internal): depth first, each
// directory's names in byte order, a directory before its contents,
// nothing ever followed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "buildstate/tree_copy.h"

namespace velmor::buildstate::internal {

struct CopyRules {
  // Names the messages give the tree and its totals: "build source" and
  // "build source" for the staging copy, "source" and "build output" for
  // the dist copy.
  std::string_view source_noun;
  std::string_view limit_noun;
  // Top-level names left out with everything below them.
  std::vector<std::string_view> excluded_top;
  // Links below the top-level node_modules are remembered as dependency
  // links instead of being refused.
  bool allow_dependency_links = false;
  CopyLimits limits;
};

// A link met below node_modules, as read during the walk; nothing is
// created for it by the walk.
struct DependencyLink {
  std::string path;  // slash-separated, relative to the tree
  std::string target;
};

// A copied directory whose permission bits are set once the whole copy is
// in place (inner directories first), so that nothing is ever written into
// a directory we have made read-only.
struct PendingMode {
  std::string path;
  mode_t mode;
};

struct CopyResult {
  std::uint64_t files = 0;
  std::vector<DependencyLink> links;
  std::vector<PendingMode> modes;  // in the order to apply them
};

// Called before each read of a file's copy with the file's path in the
// tree and the bytes copied so far; null in the program. Tests set it,
// before any copy starts, to act at an exact point inside a copy.
using CopyReadHook = void (*)(std::string_view rel, std::uint64_t copied);
void SetCopyReadHookForTesting(CopyReadHook hook);

// Copies the tree open at src (a directory descriptor) into the directory
// open at dst, both of which stay the caller's.
base::Result<CopyResult> CopyTree(const base::Context& ctx, int src, int dst, const CopyRules& rules);

// Sets the pending modes below dst, never through a link.
base::Status ApplyModes(const base::Context& ctx, const base::ConfinedRoot& dst, const std::vector<PendingMode>& modes);

// The target of the link name below dir, read twice with its identity
// checked between: a link swapped or retargeted meanwhile is refused.
base::Result<std::string> StableLinkTarget(int dir, const std::string& name, const std::string& rel,
                                           const struct stat& seen);

// Refuses a dependency link target that is empty, absolute, holds a
// backslash, colon or NUL, or that leads out of the tree or to its top.
base::Status ValidateLinkTarget(std::string_view path, std::string_view target);

}  // namespace velmor::buildstate::internal
