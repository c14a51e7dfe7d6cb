// The search of an agent tool's output for a document the program printed
// earlier (hypotheses, lead responses). Tool output is outside input: the
// walk is bounded in depth and string length and uses no recursion.
#pragma once

#include <cstddef>
#include <functional>

#include "base/json_record.h"

namespace velmor::hooks {

// Tool responses longer than this are not searched at all.
inline constexpr std::size_t kMaxToolOutputBytes = 262144;
// Values nested deeper than this (members, elements and decoded strings
// each count one) are not examined.
inline constexpr int kMaxToolOutputDepth = 6;

// Walks value from depth in document order: objects are offered to found
// (true ends the walk) and otherwise searched through their members
// "output", "stdout", "content", "text", "result" and "aggregated_output";
// arrays through their elements; strings of at most maxString bytes are
// decoded whole or, failing that, line by line where a trimmed line starts
// with "{". Returns whether found ended the walk.
bool searchToolOutput(const base::JSON& value, int depth, std::size_t maxString,
                      const std::function<bool(const base::JSON& object)>& found);

}  // namespace velmor::hooks
