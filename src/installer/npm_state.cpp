#include "installer/npm_state.h"

#include <cstdint>

#include "base/json_tokens.h"
#include "installer/npm_file.h"
#include "paths/paths.h"
#include "watch/store.h"

namespace velmor::installer {

namespace npm_state {

// The value that follows a key in a JSON object: after the key's closing
// quote come white space, ':' and white space. The tokenizer has already
// accepted that text, so no other character is possible.
std::size_t valueStart(std::string_view text, std::size_t afterKey) {
  std::size_t i = afterKey;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && space(text[i])) i++;
  if (i < text.size() && text[i] == ':') i++;
  while (i < text.size() && space(text[i])) i++;
  return i;
}

// The members of one JSON object with each value's text exactly as written
// (no white space around it). A repeated key keeps its last value. The
// JSON null gives nullopt.
base::Result<std::optional<npmSetupState::Values>> rawMembers(std::string_view text) {
  base::JSONTokenizer tokens(text);
  VELMOR_ASSIGN(base::JSONToken first, tokens.Next());
  if (first.kind == base::JSONTokenKind::Null) {
    VELMOR_TRY(tokens.Finish());
    return std::optional<npmSetupState::Values>();
  }
  if (first.kind == base::JSONTokenKind::End) return base::Fail("unexpected end of JSON input");
  if (first.kind != base::JSONTokenKind::BeginObject) {
    // The kit's decoder words the refusal of any other document.
    std::map<std::string, base::JSON> object;
    VELMOR_TRY(base::Unmarshal(text, object));
    return base::Fail("json: not an object");
  }
  npmSetupState::Values values;
  base::JSONToken t;
  while (tokens.More()) {
    VELMOR_TRY(tokens.Read(t));
    std::string key = std::move(t.text);
    const std::size_t start = valueStart(text, tokens.Offset());
    VELMOR_TRY(tokens.Read(t));
    // Containers are read through to their close: the depth is back at the
    // outer object's once the value has ended.
    if (t.kind == base::JSONTokenKind::BeginObject || t.kind == base::JSONTokenKind::BeginArray) {
      while (tokens.Depth() > 1) VELMOR_TRY(tokens.Read(t));
    }
    values[std::move(key)] = std::string(text.substr(start, tokens.Offset() - start));
  }
  VELMOR_TRY(tokens.Read(t));  // the object's close
  VELMOR_TRY(tokens.Finish());
  return std::optional<npmSetupState::Values>(std::move(values));
}

}  // namespace npm_state

const base::Error& ErrUnsupportedState() {
  static const base::Error err = base::Error::Sentinel("unsupported personal installer state");
  return err;
}

std::string npmSetupState::raw(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

base::Result<watch::agentHookState> npmSetupState::consent() const { return watch::decodeAgentHookState(text()); }

std::string npmSetupState::text() const {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : values_) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    base::AppendQuoted(out, key);
    out += ": ";
    out += value;
  }
  out += "\n}\n";
  return out;
}

base::Result<npmSetupState> readNPMSetupState(const std::string& home) {
  npmSetupState::Values values{{"version", "1"}, {"agents", "[]"}, {"grants", "[]"}};
  auto fail = [](const base::Error& e) { return base::Wrapped(e, "read installer state"); };
  auto data = watch::ReadBytes(paths::Join({home, "state.json"}));
  if (!data && !base::IsNotExist(data.error())) return fail(data.error());
  if (data) {
    auto members = npm_state::rawMembers(*data);
    if (!members) return fail(members.error());
    if (!*members) return base::Fail("read installer state: <nil>");
    for (auto& [key, value] : **members) values[key] = std::move(value);
  }
  npmSetupState state(std::move(values));
  int64_t version = 0;
  if (state.has("managed") || !state.get("version", version) || version != 1) return base::Fail(ErrUnsupportedState());
  return state;
}

base::Status writeNPMSetupState(const std::string& home, const npmSetupState& state) {
  return writeNPMFile(paths::Join({home, "state.json"}), state.text(), 0600);
}

}  // namespace velmor::installer
