/*
 * Looks for a JSON object that the caller's predicate accepts, inside tool output that may wrap it
 * in objects, arrays or encoded strings. Each value taken from the stack is tested or opened, and
 * its children go back on the stack one level deeper, until the predicate accepts an object or the
 * stack is empty.
 */
#include "hooks/tool_output_search.h"

#include <memory>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace velmor::hooks {
namespace tool_output_search {
namespace {

constexpr std::string_view kSearchedMembers[] = {"output", "stdout", "content", "text", "result", "aggregated_output"};

// A value still to be visited; the pointer leads into the caller's document or into one held in
// decoded.
struct pendingValue {
  const base::JSON* value;
  int depth;
};

}  // namespace
}  // namespace tool_output_search

bool searchToolOutput(const base::JSON& value, int depth, std::size_t maxString,
                      const std::function<bool(const base::JSON& object)>& found) {
  using tool_output_search::pendingValue;
  // Values decoded from strings live here for the whole walk; the stack
  // holds pointers into them. The stack is last in, first out, so children
  // go on in reverse to be visited in document order.
  std::vector<std::unique_ptr<base::JSON>> decoded;
  std::vector<pendingValue> stack{{&value, depth}};
  std::vector<pendingValue> children;
  while (!stack.empty()) {
    pendingValue at = stack.back();
    stack.pop_back();
    // The limit itself is still examined: with a limit of 6, a value at depth 6 is opened and its
    // children at 7 are dropped.
    if (at.depth > kMaxToolOutputDepth) continue;
    const base::JSON& v = *at.value;
    children.clear();
    if (v.is_object()) {
      if (found(v)) return true;
      // Members are followed in the order of this list, not in the order the object holds them.
      for (std::string_view name : tool_output_search::kSearchedMembers) {
        auto it = v.find(name);
        if (it != v.end()) children.push_back({&*it, at.depth + 1});
      }
    } else if (v.is_array()) {
      for (const base::JSON& element : v) children.push_back({&element, at.depth + 1});
    } else if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      if (text.size() > maxString) continue;
      if (auto whole = base::Parse(text)) {
        // Held by pointer so that the document keeps its address when the vector grows.
        decoded.push_back(std::make_unique<base::JSON>(std::move(*whole)));
        children.push_back({decoded.back().get(), at.depth + 1});
      } else {
        std::string_view rest = text;
        while (!rest.empty()) {
          std::size_t nl = rest.find('\n');
          std::string_view line = rest.substr(0, nl);
          rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
          std::string trimmed = base::TrimSpace(line);
          if (!trimmed.starts_with("{")) continue;
          auto doc = base::Parse(trimmed);
          // A line that merely looks like an object is passed over, and the lines after it are
          // still tried.
          if (!doc) continue;
          decoded.push_back(std::make_unique<base::JSON>(std::move(*doc)));
          children.push_back({decoded.back().get(), at.depth + 1});
        }
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return false;
}

}  // namespace velmor::hooks
