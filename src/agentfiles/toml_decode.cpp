#include "agentfiles/toml_decode.h"

#include <fmt/format.h>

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

}  // namespace velmor::agentfiles
