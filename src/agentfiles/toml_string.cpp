/*
 * Picks the quoting of a value or key by looking at its bytes: a literal string or a bare key when
 * they allow it, otherwise the shared fallback basic, whose escapes keep the result on one line.
 */
#include "agentfiles/toml_string.h"

#include <fmt/format.h>

namespace velmor::agentfiles {

namespace toml_string {

// Takes unsigned char so that UTF-8 bytes from 0x80 up are not negative and do not count as
// controls.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A tab counts as a control here, so text with one becomes a basic string.
bool fitsLiteral(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\'' || isControl(c)) return false;
  }
  return true;
}

bool isBareKey(std::string_view key) {
  // An empty key has no bare form and is written as "".
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string basic(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (isControl(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace toml_string

std::string RenderTomlString(std::string_view text) {
  if (toml_string::fitsLiteral(text)) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
  }
  return toml_string::basic(text);
}

std::string RenderTomlKey(std::string_view key) {
  if (toml_string::isBareKey(key)) return std::string(key);
  return toml_string::basic(key);
}

}  // namespace velmor::agentfiles
