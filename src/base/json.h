// JSON values, writing and strict reading.
//
// The value model is nlohmann's ordered_json, aliased as base::JSON, so
// records keep their members in the order they were set. Writing and
// reading go through our own code because the formats we exchange need
// things the library does not offer: HTML-safe escaping, byte-exact
// number output, duplicate-key detection, and lower-case error texts.
//
// Nothing here throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"

namespace velmor::base {

// JSON (nlohmann::ordered_json) is declared in json_record.h.

// ---------------------------------------------------------------- writing

struct WriteOptions {
  // Two-space indentation, one member or element per line; empty
  // containers stay "{}" and "[]".
  bool indent = false;
  // Written at the start of every line after the first when indenting.
  std::string prefix;
  // "<", ">" and "&" as \u003c, \u003e and \u0026. Off for output that
  // people read directly (the command output envelope).
  bool escape_html = true;
  // Write every object's members sorted by key (byte order), at every
  // level. For documents that are maps throughout; records that mix maps
  // and ordered members should build their maps with SortedObject instead.
  bool sort_keys = false;
  // Append "\n" after the value.
  bool newline = false;
};

// Encode a value. Integers are written as integers, floats in their
// shortest round-trip form ("1", "0.1", "1e+21", "1e-7"); NaN and
// infinities, which JSON cannot hold, are written as null. Strings that
// are not valid UTF-8 have each bad byte written as \ufffd. U+2028 and
// U+2029 are always escaped.
std::string Write(const JSON& value, const WriteOptions& opts = {});

// Write with indent set.
std::string WriteIndented(const JSON& value, WriteOptions opts = {});

// Append s as a quoted JSON string, escaped as Write does.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// An object whose members are the map's entries sorted by key, whatever
// the map's own order. Values are converted with nlohmann's conversions.
template <class Map>
JSON SortedObject(const Map& m) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  JSON out = JSON::object();
  for (const auto* e : entries) out[std::string(e->first)] = e->second;
  return out;
}

// A time as records carry it: RFC 3339 with the fraction trimmed and the
// time's own offset ("2006-01-02T15:04:05.5Z").
inline JSON TimeValue(const Time& t) { return FormatRFC3339Nano(t); }

// ---------------------------------------------------------------- reading

struct ParseOptions {
  // Fail on an object holding the same key twice ("duplicate key \"k\"").
  // Otherwise the last occurrence wins and keeps the first one's place.
  bool reject_duplicate_keys = false;
  // Accept anything after the first value (only the value is returned).
  bool allow_trailing_data = false;
};

// Parse one JSON document. Whitespace around the value is allowed; values
// nested more than 1000 deep are refused ("exceeded max depth").
// Integers that fit int64 (or uint64) become integer values, all other
// numbers floats. Invalid UTF-8 inside strings becomes U+FFFD. Errors read
// like "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value".
Result<JSON> Parse(std::string_view text, const ParseOptions& opts = {});

// Re-indent JSON text without decoding it: every token keeps its exact
// spelling (numbers, escapes, duplicate keys); lines after the first start
// with prefix, and each nesting level adds indent. Fails on invalid JSON.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// Remove insignificant whitespace from JSON text, keeping tokens as spelled.
Result<std::string> Compact(std::string_view text);

// ---------------------------------------------------------------- decoding records

struct DecodeOptions {
  // Match member names without regard to case when no member has the exact
  // name.
  bool fold_case = true;
  // Refuse members that no field asks for: json: unknown field "x".
  bool strict = false;
};

class ObjectReader;

namespace json_detail {
// A record with its own reading hook.
template <class T>
concept Record = requires(ObjectReader& r, T& v) { DecodeJSON(r, v); };
// Stands in for the writer and the reader where only a list's presence
// matters.
struct FieldProbe {
  template <class M, class... Option>
  void operator()(std::string_view, const M&, Option...) {}
};
// A record with a field list (json_record.h).
template <class T>
concept Listed = requires(FieldProbe& p, T& v) { JSONFields(p, v); };
}  // namespace json_detail

// Reads the listed members of the reader's object into a record, then
// Finish.
template <json_detail::Listed T>
Status DecodeFields(ObjectReader& r, T& record);

// Reads the members of one JSON object into a record, the way a strict
// struct decoder does. Errors are collected: the first one is kept and
// later reads do nothing, so a decoder is a plain list of Field calls
// followed by Finish.
//
//   base::Status DecodeJSON(base::ObjectReader& r, Auth& a) {
//     r.Field("token", a.token);
//     r.Field("expires_in", a.expires_in);
//     return r.Finish();
//   }
//   Auth a; VELMOR_TRY(base::Unmarshal(text, a, {.strict = true}));
//
// Field works for std::string, bool, the integer types (integral literals
// in range only: 1.0, 1e3 and 1.5 are refused), double, JSON (any value),
// Time (an RFC 3339 string), std::optional<T> (absent or null gives nullopt), std::vector<T>,
// std::map<std::string, T>, any record type with a DecodeJSON overload
// found by argument-dependent lookup, and any record with a field list
// (json_record.h). A null member sets the zero value.
class ObjectReader {
 public:
  // value must be an object or null (an empty object); anything else is an
  // error reported by Finish. The reader keeps a pointer to value, which
  // must outlive it. path names the enclosing field in errors
  // ("" at the top).
  explicit ObjectReader(const JSON& value, DecodeOptions opts = {}, std::string path = {});

  // The member matching name: an exact match wins, else (with fold_case)
  // a case-insensitive one. Marks it as known. nullptr when absent.
  const JSON* Find(std::string_view name);
  bool Has(std::string_view name) { return Find(name) != nullptr; }

  template <class T>
  void Field(std::string_view name, T& out) {
    if (!err_.empty()) return;
    const JSON* v = Find(name);
    if (v == nullptr) return;
    Status st = DecodeValue(*v, out, FieldPath(name));
    if (!st) err_ = st.error();
  }

  // Record an error of the caller's own checks (the first one is kept).
  void Fail(Error e) {
    if (err_.empty()) err_ = std::move(e);
  }

  // The first error, or, in strict mode, an unknown member.
  Status Finish();

  const DecodeOptions& options() const { return opts_; }
  const std::string& path() const { return path_; }

  // Decoding of one value at a field path; public so that element and
  // nested decoders share it.
  Status DecodeValue(const JSON& v, std::string& out, const std::string& field);
  Status DecodeValue(const JSON& v, bool& out, const std::string& field);
  Status DecodeValue(const JSON& v, double& out, const std::string& field);
  Status DecodeValue(const JSON& v, JSON& out, const std::string& field);
  // An RFC 3339 string (see ParseRFC3339); null leaves the zero time.
  Status DecodeValue(const JSON& v, Time& out, const std::string& field);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Status DecodeValue(const JSON& v, T& out, const std::string& field) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      VELMOR_TRY(DecodeInt(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), IntName<T>(), field));
      out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      VELMOR_TRY(DecodeUint(v, n, std::numeric_limits<T>::max(), IntName<T>(), field));
      out = static_cast<T>(n);
    }
    return Ok();
  }
  template <class T>
  Status DecodeValue(const JSON& v, std::optional<T>& out, const std::string& field) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    T inner{};
    VELMOR_TRY(DecodeValue(v, inner, field));
    out = std::move(inner);
    return Ok();
  }
  template <class T>
  Status DecodeValue(const JSON& v, std::vector<T>& out, const std::string& field) {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_array()) return TypeError(v, "array", field);
    out.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      VELMOR_TRY(DecodeValue(e, item, field));
      out.push_back(std::move(item));
    }
    return Ok();
  }
  template <class T>
  Status DecodeValue(const JSON& v, std::map<std::string, T>& out, const std::string& field) {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_object()) return TypeError(v, "object", field);
    for (const auto& [k, e] : v.items()) {
      T item{};
      VELMOR_TRY(DecodeValue(e, item, field.empty() ? k : field + "." + k));
      out.insert_or_assign(k, std::move(item));
    }
    return Ok();
  }
  template <json_detail::Record T>
  Status DecodeValue(const JSON& v, T& out, const std::string& field) {
    if (v.is_null()) {
      out = T{};
      return Ok();
    }
    if (!v.is_object()) return TypeError(v, "object", field);
    ObjectReader sub(v, opts_, field);
    return DecodeJSON(sub, out);
  }
  template <json_detail::Listed T>
    requires(!json_detail::Record<T>)
  Status DecodeValue(const JSON& v, T& out, const std::string& field) {
    if (v.is_null()) {
      out = T{};
      return Ok();
    }
    if (!v.is_object()) return TypeError(v, "object", field);
    ObjectReader sub(v, opts_, field);
    return DecodeFields(sub, out);
  }

  // "json: cannot unmarshal <kind> into field <field> of type <type>".
  static Status TypeError(const JSON& v, std::string_view type, const std::string& field);

 private:
  std::string FieldPath(std::string_view name) const;
  Status DecodeInt(const JSON& v, int64_t& out, int64_t lo, int64_t hi, std::string_view type,
                   const std::string& field);
  Status DecodeUint(const JSON& v, uint64_t& out, uint64_t hi, std::string_view type, const std::string& field);
  template <class T>
  static constexpr std::string_view IntName() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    } else {
      return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    }
  }

  const JSON* obj_;
  DecodeOptions opts_;
  std::string path_;
  std::vector<bool> known_;
  Error err_;
};

// ---------------------------------------------------------------- field lists

template <class T>
JSON EncodeValue(const T& value);

namespace json_detail {

template <class T>
concept HasToJSON = requires(const T& v) {
  { ToJSON(v) } -> std::same_as<JSON>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    static_assert(!sizeof(T), "kOmitEmpty needs a string, number, bool, optional, list or map member");
  }
}

struct FieldWriter {
  JSON& out;

  template <class M>
  void operator()(std::string_view key, const M& m) {
    out[std::string(key)] = base::EncodeValue(m);
  }
  template <class M>
  void operator()(std::string_view key, const M& m, OmitEmptyField) {
    if (!IsZeroValue(m)) (*this)(key, m);
  }
  template <class M>
    requires(IsVector<M>::value || IsStringMap<M>::value)
  void operator()(std::string_view key, const M& m, NullWhenEmptyField) {
    if (m.empty()) {
      out[std::string(key)] = nullptr;
    } else {
      (*this)(key, m);
    }
  }
};

struct FieldReader {
  ObjectReader& r;

  template <class M, class... Option>
  void operator()(std::string_view key, M& m, Option...) {
    r.Field(key, m);
  }
};

}  // namespace json_detail

// The listed members of a record as an object, in list order.
template <json_detail::Listed T>
JSON EncodeFields(const T& record) {
  JSON out = JSON::object();
  json_detail::FieldWriter w{out};
  JSONFields(w, record);
  return out;
}

template <json_detail::Listed T>
Status DecodeFields(ObjectReader& r, T& record) {
  json_detail::FieldReader v{r};
  JSONFields(v, record);
  return r.Finish();
}

// The JSON form of a value, the writing side of Decode: a record through
// its ToJSON hook, else its field list; times as TimeValue; optionals as
// their value or null; lists as arrays; maps with string keys as objects
// in the map's order; strings, numbers and bools as themselves.
template <class T>
JSON EncodeValue(const T& value) {
  if constexpr (std::is_same_v<T, JSON>) {
    return value;
  } else if constexpr (json_detail::HasToJSON<T>) {
    return ToJSON(value);
  } else if constexpr (json_detail::Listed<T>) {
    return EncodeFields(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    return TimeValue(value);
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return value ? base::EncodeValue(*value) : JSON(nullptr);
  } else if constexpr (json_detail::IsVector<T>::value) {
    JSON out = JSON::array();
    for (const auto& e : value) out.push_back(base::EncodeValue(e));
    return out;
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    JSON out = JSON::object();
    for (const auto& [k, e] : value) out[k] = base::EncodeValue(e);
    return out;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return JSON(value);
  } else {
    static_assert(!sizeof(T), "no JSON form for this type");
  }
}

// Decode a parsed value into a record (or any type Field accepts).
template <class T>
Status Decode(const JSON& value, T& out, const DecodeOptions& opts = {}) {
  JSON empty = JSON::object();
  ObjectReader r(empty, opts);
  return r.DecodeValue(value, out, "");
}

// Parse text and decode it. Trailing data after the value is an error.
template <class T>
Status Unmarshal(std::string_view text, T& out, const DecodeOptions& opts = {}) {
  VELMOR_ASSIGN(JSON v, Parse(text));
  return Decode(v, out, opts);
}

}  // namespace velmor::base
