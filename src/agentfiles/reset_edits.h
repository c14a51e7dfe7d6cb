// The edits an onboarding reset makes to files of other programs: finding
// our own hook handlers by their command line, cutting a table out of a
// TOML file while keeping every other byte, and cutting our own reviewer
// authorisation blocks out of a policy text. Each recognises only what it
// can tell for certain is ours; everything else stays.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentfiles/spelled_json.h"
#include "base/error.h"
#include "base/json_record.h"
#include "shellsyntax/tree.h"

namespace velmor::agentfiles {

// Whether a hook command line runs the program's own hook ("watch hook" or
// "agent-hook" after an executable named velmor or velmor-beta, directly
// or through env), anywhere in the line's parse tree. A line that does not
// parse is not ours.
bool ResetVelmorCommand(std::string_view command_line);

// The literal text of one word (plain, single-quoted and double-quoted
// parts); empty when any part is an expansion or substitution.
std::string ResetShellLiteral(const shellsyntax::Tree& tree, shellsyntax::NodeId word);

struct ResetHookRemoval {
  // "<file>:<event trust name>:<group>:<handler>" of each removed handler.
  std::vector<std::string> trust_keys;
  int removed = 0;
};

// Removes our own handlers from a hooks table (event name to a list of
// groups, each with a "hooks" list of handlers) in place; emptied groups
// and events go. "state" is left alone, and every number keeps its
// spelling. On error the table may be partly changed and must be
// discarded.
base::Result<ResetHookRemoval> ResetHookGroups(SpelledJSON& table, std::string_view path);
// The same on a table decoded from TOML.
base::Result<ResetHookRemoval> ResetHookGroups(base::JSON& table, std::string_view path);

// The file with every top-level section whose header's first key part is
// name cut out (with the comments and blank lines directly above the next
// header that follows such a section), and, when replacement is a
// non-empty object, that table encoded again at the end.
base::Result<std::string> ResetPatchTable(std::string_view toml, std::string_view name, const base::JSON& replacement);

// Renders the block a scope line stands for, or none when the line is no
// scope we render blocks for.
using PolicyBlockRenderer = std::function<std::optional<std::string>(std::string_view scope_line)>;

struct ResetPolicies {
  std::string text;
  int removed = 0;
};

// Cuts every block that begins exactly with the rendering of its own scope
// line out of a reviewer policy text.
ResetPolicies ResetRemovePolicies(std::string_view text, const PolicyBlockRenderer& render);

// path and every parent up to "/" (or ".") must be real directories, not
// links; "/var" and "/tmp" may be the system's links into "/private".
// Fails with "not a regular directory: <component>".
base::Status ResetCheckDirectory(const std::string& path);

}  // namespace velmor::agentfiles
