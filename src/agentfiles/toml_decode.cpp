#include "agentfiles/toml_decode.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Errors are values here: the library reports through parse_result
// instead of throwing. Header-only, so the program loads no shared
// library for it.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace velmor::agentfiles {

namespace toml_decode {

base::Error parseError(const toml::parse_error& err) {
  const auto& where = err.source().begin;
  return base::Error::New(fmt::format("toml: line {}, column {}: {}", where.line, where.column, err.description()));
}

base::Result<toml::table> parse(std::string_view text) {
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
