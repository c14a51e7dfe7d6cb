// One hook decision out of several: the releases of a fan-out each answer
// the same event, and the agent reads one object.
#pragma once

#include <optional>
#include <vector>

#include "base/json.h"

namespace velmor::cmd {

// Merges hook outputs in list order. Texts (systemMessage, reason,
// stopReason) are joined by a blank line; a "block" decision and a false
// continue win over anything else; hookSpecificOutput members are
// copied, later ones replacing earlier ones, except that additionalContext
// texts are joined by a blank line. Every other key, and every absent or
// non-object output, contributes nothing; merging nothing gives {}.
base::JSON mergeHookOutputs(const std::vector<std::optional<base::JSON>>& outputs);

// {"systemMessage": text}: a notice of the dispatcher's own.
base::JSON hookNotice(std::string text);

}  // namespace velmor::cmd
