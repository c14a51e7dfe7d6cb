// Which project files stay out of a package: built-in rules for tool and
// secret directories, then the project's own .ziruvovodignore lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace velmor::pack {

inline constexpr std::string_view kIgnoreFileName = ".ziruvovodignore";

struct IgnoreRules {
  std::vector<std::string> rules;

  // First match wins; path is slash-separated and relative to the project.
  bool Ignored(std::string_view path, bool is_dir) const;
};

// The built-in rules followed by the lines of .ziruvovodignore. A missing
// file adds nothing; a file that is there and cannot be read fails, since
// packing without its rules would pack what it meant to keep out.
base::Result<IgnoreRules> LoadIgnore(const base::ConfinedRoot& root);

// Shell-style matching over a whole name: "*" and "?" never match "/",
// "[...]" classes with "^" negation and "-" ranges, "\" quotes. A
// malformed pattern matches nothing.
bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace velmor::pack
