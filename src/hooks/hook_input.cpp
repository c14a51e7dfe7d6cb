/*
 * Converts one hook event between JSON and HookInput, and builds and writes the JSON of a
 * decision. The kMembers table drives both directions: decodeHookInput looks each key up in it and
 * stores through the row's member pointer, while encodeHookInput writes the rows in table order.
 * Decoding walks tokens rather than building a tree, so raw members keep their source bytes.
 * Grammar errors end decoding at once, but a member of the wrong type is only remembered and
 * reported after the whole object has been read.
 */
#include "hooks/hook_input.h"

#include <array>

#include "base/json_tokens.h"
#include "base/text.h"

namespace velmor::hooks {
namespace hook_input {
namespace {

enum class Kind { Text, Raw, Flag };

// Text and Raw rows set text, Flag rows set flag, and the other pointer stays null. The decoder
// and encoder choose the pointer by kind without a null check, so a row must fill the one its kind
// uses.
struct Member {
  std::string_view key;
  Kind kind;
  std::string HookInput::*text = nullptr;
  bool HookInput::*flag = nullptr;
};

// Row order is the member order of the encoded event, and a row's position is also its index in
// the decoder's exactSeen array.
constexpr std::array<Member, 13> kMembers = {{
    {"tool_name", Kind::Text, &HookInput::Tool},
    {"tool_input", Kind::Raw, &HookInput::Input},
    {"tool_response", Kind::Raw, &HookInput::ToolResponse},
    {"session_id", Kind::Text, &HookInput::Session},
    {"turn_id", Kind::Text, &HookInput::Turn},
    {"prompt_id", Kind::Text, &HookInput::PromptID},
    {"cwd", Kind::Text, &HookInput::CWD},
    {"hook_event_name", Kind::Text, &HookInput::Event},
    {"tool_use_id", Kind::Text, &HookInput::ToolID},
    {"reason", Kind::Text, &HookInput::Reason},
    {"stop_hook_active", Kind::Flag, nullptr, &HookInput::StopActive},
    {"last_assistant_message", Kind::Text, &HookInput::Message},
    {"prompt", Kind::Text, &HookInput::Prompt},
}};

// Folds ASCII letters only and does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member a key names: an exact match, else a folded one.
const Member* find(std::string_view key, bool& exact) {
  // The whole table is tried for an exact match before folding is considered. When neither pass
  // matches, exact is left as the caller set it.
  for (const Member& m : kMembers) {
    if (m.key == key) {
      exact = true;
      return &m;
    }
  }
  for (const Member& m : kMembers) {
    if (equalFolded(m.key, key)) {
      exact = false;
      return &m;
    }
  }
  return nullptr;
}

std::string_view kindName(base::JSONTokenKind k) {
  switch (k) {
    case base::JSONTokenKind::BeginObject:
      return "object";
    case base::JSONTokenKind::BeginArray:
      return "array";
    case base::JSONTokenKind::String:
      return "string";
    case base::JSONTokenKind::Number:
      return "number";
    case base::JSONTokenKind::True:
    case base::JSONTokenKind::False:
      return "bool";
    default:
      return "value";
  }
}

// A number under "cwd" gives "json: cannot unmarshal number into field cwd of type string".
base::Error typeError(base::JSONTokenKind k, std::string_view key, std::string_view want) {
  return base::Error::New(std::string("json: cannot unmarshal ") + std::string(kindName(k)) +
                          " into field " + std::string(key) + " of type " + std::string(want));
}

// Reads to the end of a container whose opening token was just read.
base::Status skipContainer(base::JSONTokenizer& tok) {
  // Starts at 1 for the opening token the caller has already read. For "[{}]" the remaining tokens
  // take depth to 2, back to 1, then to 0.
  std::size_t depth = 1;
  base::JSONToken t;
  while (depth > 0) {
    VELMOR_TRY(tok.Read(t));
    if (t.kind == base::JSONTokenKind::BeginObject || t.kind == base::JSONTokenKind::BeginArray) ++depth;
    if (t.kind == base::JSONTokenKind::EndObject || t.kind == base::JSONTokenKind::EndArray) --depth;
    // Without this check, input cut off inside a container would never bring depth to zero.
    if (t.kind == base::JSONTokenKind::End) return base::Fail("unexpected end of JSON input");
  }
  return base::Ok();
}

// The bytes of a value that begins after the key ending at from.
std::string_view rawValue(std::string_view data, std::size_t from, std::size_t to) {
  // The slice still starts with the separator. In {"tool_input" : [1]} the key ends at offset 13
  // and the value at 19, so the slice is " : [1]" and trimming leaves "[1]". No JSON value begins
  // with a colon, so trimming cannot eat into one.
  std::string_view s = data.substr(from, to - from);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == ':')) {
    s.remove_prefix(1);
  }
  return s;
}

}  // namespace
}  // namespace hook_input

base::Result<HookInput> decodeHookInput(std::string_view data) {
  using base::JSONTokenKind;
  base::JSONTokenizer tok(data);
  base::JSONToken t;
  VELMOR_TRY(tok.Read(t));
  if (t.kind == JSONTokenKind::End) return base::Fail("unexpected end of JSON input");
  if (t.kind != JSONTokenKind::BeginObject) {
    // The array is read to its end first, so that a malformed one reports its grammar error
    // instead of the type error.
    if (t.kind == JSONTokenKind::BeginArray) VELMOR_TRY(hook_input::skipContainer(tok));
    return base::Fail(std::string("json: cannot unmarshal ") + std::string(hook_input::kindName(t.kind)) +
                      " into hook input");
  }
  HookInput in;
  std::array<bool, hook_input::kMembers.size()> exactSeen{};
  // Holds only the first type mismatch. Reading goes on after it, so a grammar error further along
  // is the one returned.
  base::Error firstErr;
  for (;;) {
    VELMOR_TRY(tok.Read(t));
    if (t.kind == JSONTokenKind::EndObject) break;
    // A key (the tokenizer checks the grammar).
    std::string key = t.text;
    const std::size_t afterKey = tok.Offset();
    bool exact = false;
    const hook_input::Member* m = hook_input::find(key, exact);
    VELMOR_TRY(tok.Read(t));
    const JSONTokenKind kind = t.kind;
    std::string text = std::move(t.text);
    if (kind == JSONTokenKind::BeginObject || kind == JSONTokenKind::BeginArray) {
      // Done for unknown keys too, so that the next read in the loop yields a key or the closing
      // brace.
      VELMOR_TRY(hook_input::skipContainer(tok));
    }
    if (m == nullptr) continue;
    const std::size_t index = static_cast<std::size_t>(m - hook_input::kMembers.data());
    // An exact key wins over a folded one wherever it stands.
    if (!exact && exactSeen[index]) continue;
    // With "CWD":"/a", then "cwd":"/b", then "Cwd":"/c", the field ends as "/b": the exact key
    // overwrites the first and the last is skipped. Among repeated exact keys the later one wins.
    if (exact) exactSeen[index] = true;
    switch (m->kind) {
      case hook_input::Kind::Raw:
        // Null is stored as an empty string, which encodeHookInput turns back into null. Other
        // values are copied out of data, so the result does not depend on the caller's buffer.
        in.*(m->text) = kind == JSONTokenKind::Null ? std::string()
                                                    : std::string(hook_input::rawValue(data, afterKey, tok.Offset()));
        break;
      case hook_input::Kind::Text:
        if (kind == JSONTokenKind::String) {
          in.*(m->text) = std::move(text);
        } else if (kind == JSONTokenKind::Null) {
          (in.*(m->text)).clear();
        } else if (firstErr.empty()) {
          firstErr = hook_input::typeError(kind, m->key, "string");
        }
        break;
      case hook_input::Kind::Flag:
        if (kind == JSONTokenKind::True || kind == JSONTokenKind::False || kind == JSONTokenKind::Null) {
          // Null counts as false.
          in.*(m->flag) = kind == JSONTokenKind::True;
        } else if (firstErr.empty()) {
          firstErr = hook_input::typeError(kind, m->key, "bool");
        }
        break;
    }
  }
  if (!firstErr.empty()) return base::Fail(firstErr);
  return in;
}

// Writes every row even when its field is empty, so a Text member that arrived as null or was
// absent comes out as "". Raw fields are inserted unchecked: one set by hand must already be valid
// JSON, or the output is not.
std::string encodeHookInput(const HookInput& in) {
  std::string out = "{";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (const hook_input::Member& m : hook_input::kMembers) {
    sep();
    base::AppendQuoted(out, m.key);
    out += ':';
    switch (m.kind) {
      case hook_input::Kind::Text:
        base::AppendQuoted(out, in.*(m.text));
        break;
      case hook_input::Kind::Raw:
        out += (in.*(m.text)).empty() ? std::string_view("null") : std::string_view(in.*(m.text));
        break;
      case hook_input::Kind::Flag:
        out += in.*(m.flag) ? "true" : "false";
        break;
    }
  }
  out += '}';
  return out;
}

std::string agentName(const std::vector<std::string>& agents) {
  if (!agents.empty() && (agents.front() == "codex" || agents.front() == "claude")) return agents.front();
  return "other";
}

std::string encodeDecision(const base::JSON& decision) {
  return base::Write(decision, {.escape_html = true, .sort_keys = true, .newline = true});
}

base::JSON contextDecision(std::string_view event, std::string_view text) {
  base::JSON specific = base::JSON::object();
  specific["hookEventName"] = std::string(event);
  specific["additionalContext"] = std::string(text);
  base::JSON out = base::JSON::object();
  out["hookSpecificOutput"] = std::move(specific);
  return out;
}

}  // namespace velmor::hooks
