/*
 * Folds the answers that several hook runs gave to one event into a single JSON object, walking
 * the list once and adding to the same accumulator. Top-level texts go through joinText, while
 * hookSpecificOutput is rebuilt member by member, with textOf turning a non-string context into
 * text when it has to be appended. Top-level values of an unexpected type are skipped without an
 * error.
 */
#include "cmd/watch/hook_merge.h"

#include <string>
#include <string_view>

namespace velmor::cmd {
namespace hook_merge {

// The text a value stands for when appended: strings as they are, other
// values in their JSON form.
std::string textOf(const base::JSON& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Write(v);
}

// With "A" stored, "B" makes it "A\n\nB"; an empty text returns early, so it neither creates the
// key nor leaves a stray blank line.
void joinText(base::JSON& out, std::string_view key, const std::string& text) {
  if (text.empty()) return;
  auto it = out.find(key);
  if (it != out.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    *it = it->get<std::string>() + "\n\n" + text;
    return;
  }
  out[std::string(key)] = text;
}

}  // namespace hook_merge

base::JSON mergeHookOutputs(const std::vector<std::optional<base::JSON>>& outputs) {
  base::JSON out = base::JSON::object();
  for (const auto& output : outputs) {
    if (!output || !output->is_object()) continue;
    const base::JSON& o = *output;
    for (std::string_view key : {"systemMessage", "reason", "stopReason"}) {
      auto it = o.find(key);
      if (it != o.end() && it->is_string()) hook_merge::joinText(out, key, it->get<std::string>());
    }
    // No branch writes another decision, so a later "allow" cannot undo a block.
    if (auto it = o.find("decision"); it != o.end() && it->is_string() && it->get<std::string>() == "block") {
      out["decision"] = "block";
    }
    if (auto it = o.find("continue"); it != o.end() && it->is_boolean() && !it->get<bool>()) out["continue"] = false;
    auto specific = o.find("hookSpecificOutput");
    if (specific == o.end() || !specific->is_object()) continue;
    auto merged = out.find("hookSpecificOutput");
    if (merged == out.end()) {
      // The iterator from the failed lookup is end(), so the member is looked up again once it
      // exists.
      out["hookSpecificOutput"] = base::JSON::object();
      merged = out.find("hookSpecificOutput");
    }
    for (auto member = specific->begin(); member != specific->end(); ++member) {
      // Joining needs a non-empty string already in place; otherwise the member is copied below
      // with its own type.
      if (member.key() == "additionalContext") {
        auto prev = merged->find("additionalContext");
        if (prev != merged->end() && prev->is_string() && !prev->get_ref<const std::string&>().empty()) {
          // An empty or null context adds nothing to one already there.
          if (member->is_null() || (member->is_string() && member->get_ref<const std::string&>().empty())) continue;
          *prev = prev->get<std::string>() + "\n\n" + hook_merge::textOf(*member);
          continue;
        }
      }
      (*merged)[member.key()] = *member;
    }
  }
  return out;
}

base::JSON hookNotice(std::string text) {
  base::JSON out = base::JSON::object();
  out["systemMessage"] = std::move(text);
  return out;
}

}  // namespace velmor::cmd
