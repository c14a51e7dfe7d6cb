#include "agentfiles/toml_decode.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Errors are values here: the library reports through parse_result
// instead of throwing. Header-only, so the program loads no shared
// library for it.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "agentfiles/toml_scan.h"

namespace velmor::agentfiles {

namespace toml_decode {

base::Error parseError(const toml::parse_error& err) {
  const auto& where = err.source().begin;
  return base::Error::New(fmt::format("toml: line {}, column {}: {}", where.line, where.column, err.description()));
}

// The code point of the UTF-8 sequence at s[at] and its length; a length
// of 0 when the bytes there are no valid sequence.
std::pair<uint32_t, std::size_t> codePointAt(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  const unsigned lead = byte(0);
  const std::size_t n = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (n == 0) return {0, 0};
  uint32_t cp = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// The library (toml++ 3.3.0 as Debian ships it) must never see text it
// mishandles: a non-ASCII character where it tests for white space can
// reach __builtin_unreachable(), and a malformed key trips an assumption
// of its key parser. Our own scanner refuses, first, every text with
// non-ASCII characters outside strings and comments, every malformed key
// and every invalid escape; the one such test left, of the character a
// line-ending backslash's trimming stops at in a multi-line basic string,
// is given that character as its escape, which decodes the same. An
// invalid sequence stays as it is: the library's reader refuses it first.
base::Result<toml::table> parse(std::string_view text) {
  VELMOR_ASSIGN(std::vector<std::size_t> trimEnds, ScanTomlForDecoder(text));
  std::string escaped;
  if (!trimEnds.empty()) {
    std::size_t from = 0;
    for (std::size_t at : trimEnds) {
      auto [cp, n] = codePointAt(text, at);
      if (n == 0) continue;
      escaped.append(text.substr(from, at - from));
      escaped += cp > 0xFFFF ? fmt::format("\\U{:08X}", cp) : fmt::format("\\u{:04X}", cp);
      from = at + n;
    }
    escaped.append(text.substr(from));
    text = escaped;
  }
  toml::parse_result result = toml::parse(text);
  if (!result) return base::Fail(parseError(result.error()));
  return std::move(result).table();
}

std::string dateText(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string timeText(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) out += fmt::format(".{:09}", t.nanosecond);
  return out;
}

base::JSON toJSON(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      base::JSON obj = base::JSON::object();
      for (const auto& [key, value] : *node.as_table()) obj[std::string(key.str())] = toJSON(value);
      return obj;
    }
    case toml::node_type::array: {
      base::JSON arr = base::JSON::array();
      for (const auto& value : *node.as_array()) arr.push_back(toJSON(value));
      return arr;
    }
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return dateText(node.as_date()->get());
    case toml::node_type::time:
      return timeText(node.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string out = dateText(dt.date) + "T" + timeText(dt.time);
      if (dt.offset) {
        int minutes = dt.offset->minutes;
        if (minutes == 0) {
          out += "Z";
        } else {
          out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
        }
      }
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace toml_decode

base::Status ValidateToml(std::string_view text) {
  VELMOR_TRY(toml_decode::parse(text));
  return base::Ok();
}

base::Result<TomlStringLookup> LookupTomlString(std::string_view text, std::string_view table, std::string_view key) {
  VELMOR_ASSIGN(toml::table doc, toml_decode::parse(text));
  TomlStringLookup out;
  const toml::table* t = doc[table].as_table();
  if (t == nullptr) return out;
  const toml::node* v = t->get(key);
  if (v == nullptr) return out;
  if (const auto* s = v->as_string()) {
    out.found = TomlFound::kString;
    out.value = s->get();
  } else {
    out.found = TomlFound::kOther;
  }
  return out;
}

base::Result<base::JSON> DecodeTomlJSON(std::string_view text) {
  VELMOR_ASSIGN(toml::table doc, toml_decode::parse(text));
  return toml_decode::toJSON(doc);
}

}  // namespace velmor::agentfiles
