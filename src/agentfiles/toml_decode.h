// Decoding a TOML document to read one value, with errors as values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace velmor::agentfiles {

// Checks that text is a valid TOML document. The error reads
// "toml: line L, column C: <what>".
base::Status ValidateToml(std::string_view text);

enum class TomlFound {
  kAbsent,  // the table or the key is missing, or the table is no table
  kString,
  kOther,  // present, but not a string
};

struct TomlStringLookup {
  TomlFound found = TomlFound::kAbsent;
  std::string value;
};

// Decodes the whole document and reads table.key (table a top-level key).
base::Result<TomlStringLookup> LookupTomlString(std::string_view text, std::string_view table, std::string_view key);

// Decodes the whole document as JSON values: tables as objects in key
// order, dates and times as their RFC 3339 text.
base::Result<base::JSON> DecodeTomlJSON(std::string_view text);

}  // namespace velmor::agentfiles
