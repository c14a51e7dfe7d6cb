// A JSON document edited in place of its owner: every number keeps the
// spelling it was written with (1.50, 1e400, 12345678901234567890123), so
// rewriting a user's file never changes a value we did not mean to touch.
// The kit's JSON value turns numbers into doubles and integers, which
// cannot hold them all.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::agentfiles {

struct SpelledJSON {
  enum class Kind { Null, True, False, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // A string's text, or a number as written.
  std::string text;
  // An array's elements, or an object's values beside their keys (in the
  // order first seen; a repeated key's last value wins).
  std::vector<SpelledJSON> items;
  std::vector<std::string> keys;

  static SpelledJSON Object() { return SpelledJSON{.kind = Kind::Object}; }
  static SpelledJSON Array() { return SpelledJSON{.kind = Kind::Array}; }
  static SpelledJSON String(std::string s) { return SpelledJSON{.kind = Kind::String, .text = std::move(s)}; }
  static SpelledJSON Number(std::string spelled) {
    return SpelledJSON{.kind = Kind::Number, .text = std::move(spelled)};
  }

  bool is(Kind k) const { return kind == k; }
  // An object's member, nullptr when absent.
  const SpelledJSON* Find(std::string_view key) const;
  SpelledJSON* Find(std::string_view key);
  // The member, with fold: an exact match first, else one equal without
  // regard to ASCII case (how record decoders match keys).
  const SpelledJSON* FindFolded(std::string_view key) const;
  // Sets an object's member, keeping its place when present.
  void Set(std::string_view key, SpelledJSON value);
  // Removes an object's member; nothing when absent.
  void Erase(std::string_view key);
};

// Parses one document (at most 1000 levels deep). Errors as the kit's JSON
// reader words them.
base::Result<SpelledJSON> ParseSpelled(std::string_view text);

// Compact, object keys sorted by byte order, "<", ">" and "&" escaped,
// numbers as spelled, no final newline.
std::string WriteSpelledSorted(const SpelledJSON& value);

}  // namespace velmor::agentfiles
