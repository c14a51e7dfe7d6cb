/*
 * Turns JSON values into text, JSON text into values or re-spaced text, and object members into
 * typed record fields. Writing recurses over the value and appends to one string. Reading pulls
 * tokens one at a time from a JSONTokenizer: ReadFrom builds values from them, while Respace
 * copies their spelling without building any. Where nothing may follow the value, the tokenizer's
 * Finish is called last. An ObjectReader then looks up members of a finished value, keeping its
 * first error and a mark for each member asked for, so its own Finish has to come after the field
 * reads.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_tokens.h"
#include "base/keyset.h"
#include "base/text.h"

namespace velmor::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Nesting limit. Parsing, copying, writing and freeing values all recurse,
// so the limit keeps a hostile document from exhausting the stack of any
// thread; real documents nest a handful of levels.
constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------- writer

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as f, placed as fixed or exponent
  // notation: fixed for 1e-6 <= |f| < 1e21, where large values end in
  // zeros rather than in the binary value's exact digits.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. The text is then
  // split into bare digits and an exponent: 1234.5 prints as "1.2345e+03", which leaves digits
  // "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over first.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (neg) out.push_back('-');
  double a = std::fabs(f);
  // Zero lies below 1e-6 too, but it must take the fixed branch, where its single digit gives "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10 && exp >= 0) out.push_back('0');
    out += std::to_string(ae);
    return;
  }
  auto nd = static_cast<int>(digits.size());
  // The digits end at or before the decimal point, so zeros fill the gap: 1500 has digits "15" and
  // exp 3, and 3 - 1 = 2 zeros follow.
  if (exp >= nd - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 becomes
    // "1234.5".
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    // A value below one needs -exp - 1 zeros after the point: 0.00015 has digits "15" and exp -4,
    // so three zeros come first.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

// One writing pass. It holds the options by reference, so it must not outlive them; Write keeps it
// on its own stack.
struct Writer {
  const WriteOptions& opts;
  std::string out;

  void Newline(int depth) {
    out.push_back('\n');
    out += opts.prefix;
    for (int i = 0; i < depth; ++i) out += "  ";
  }

  void Value(const JSON& v, int depth) {
    switch (v.type()) {
      case JSON::value_t::null:
      case JSON::value_t::discarded:
        out += "null";
        break;
      case JSON::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case JSON::value_t::number_integer:
        out += fmt::format("{}", v.get<int64_t>());
        break;
      case JSON::value_t::number_unsigned:
        out += fmt::format("{}", v.get<uint64_t>());
        break;
      case JSON::value_t::number_float:
        AppendFloat(out, v.get<double>());
        break;
      case JSON::value_t::string:
        AppendQuoted(out, v.get_ref<const std::string&>(), opts.escape_html);
        break;
      case JSON::value_t::binary: {
        // Not produced by our parser; written as its byte array.
        JSON bytes = JSON::array();
        // The bytes are passed back through Value as an ordinary array at the same depth, so
        // indentation and commas come out as for a parsed array.
        for (uint8_t b : v.get_binary()) bytes.push_back(b);
        Value(bytes, depth);
        break;
      }
      case JSON::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          if (opts.indent) Newline(depth + 1);
          Value(e, depth + 1);
        }
        // Back at the container's own depth, so the closing bracket lines up with the line that
        // opened it. Empty containers returned early and never get here.
        if (opts.indent) Newline(depth);
        out.push_back(']');
        break;
      }
      case JSON::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        // Pointers are collected and sorted instead of the members, so nothing is copied and the
        // value keeps its own order. They stay valid because the value is not changed while it is
        // written.
        std::vector<std::pair<const std::string*, const JSON*>> members;
        members.reserve(v.size());
        for (const auto& [k, e] : v.items()) members.emplace_back(&k, &e);
        if (opts.sort_keys) {
          std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : members) {
          if (!first) out.push_back(',');
          first = false;
          if (opts.indent) Newline(depth + 1);
          AppendQuoted(out, *k, opts.escape_html);
          out += opts.indent ? ": " : ":";
          Value(*e, depth + 1);
        }
        if (opts.indent) Newline(depth);
        out.push_back('}');
        break;
      }
    }
  }
};

}  // namespace

// Each pass of the loop consumes one of three things: a run of plain bytes, a single ASCII byte
// that needs an escape, or one multi-byte character. Existing content of out is kept, which lets
// Writer call this in the middle of a document.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  // Bytes that stand for themselves go in runs: most text is all of them.
  auto plain = [escape_html](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
  };
  for (size_t i = 0; i < s.size();) {
    size_t end = i;
    while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      // In this switch, continue goes on with the outer loop because the escape has been written,
      // while break leads to the byte being written as it is.
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '<': case '>': case '&':
          if (!escape_html) break;
          [[fallthrough]];
        default:
          if (b >= 0x20 && b != '<' && b != '>' && b != '&') break;
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          continue;
      }
      out.push_back(static_cast<char>(b));
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the text: the genuine one takes three
    // bytes in UTF-8 and is copied through by the last branch.
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    // The loop ends only if w is at least 1 whenever input remains.
    i += w;
  }
  out.push_back('"');
}

std::string Write(const JSON& value, const WriteOptions& opts) {
  Writer w{opts, {}};
  w.Value(value, 0);
  if (opts.newline) w.out.push_back('\n');
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(w.out);
}

// opts is a copy, so setting indent here does not reach the caller's options.
std::string WriteIndented(const JSON& value, WriteOptions opts) {
  opts.indent = true;
  return Write(value, opts);
}

// ---------------------------------------------------------------- parser
//
// The grammar is the tokenizer's (json_tokens.cpp); what follows turns its
// tokens into values or re-spaces them. Both loops keep their own stack,
// so depth costs heap, not the thread's stack.

namespace {

// A number as written becomes an integer when it is an integer literal that
// fits int64 or uint64, else a float.
Result<JSON> NumberValue(std::string_view lit) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    // int64 is tried first, so a literal becomes unsigned only above the int64 range: 5 is signed,
    // 9223372036854775808 is unsigned, and 18446744073709551616 fits neither and goes on to the
    // float path. DecodeInt and DecodeUint have to accept both integer kinds for this reason.
    int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return JSON(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return JSON(u);
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow is an error.
    size_t epos = lit.find_first_of("eE");
    if (epos != std::string_view::npos && lit.size() > epos + 1 && lit[epos + 1] == '-') {
      return JSON(lit[0] == '-' ? -0.0 : 0.0);
    }
    return Failf("json: cannot unmarshal number {} into value of type float64", lit);
  }
  if (r.ec != std::errc() || r.ptr != e) return Failf("json: cannot unmarshal number {} into value of type float64", lit);
  return JSON(d);
}

// A container being filled while a document is read.
struct OpenValue {
  // Always an array or an object; its type decides how Place stores the next finished value.
  JSON value;
  // Objects: the member whose value is being read, and whether its key
  // repeats an earlier one (whose place it then takes).
  size_t slot = 0;
  // Set anew for each key, since the repeat can only be reported once the value is complete.
  bool repeated = false;
  // Position of each key among the members.
  std::unordered_map<std::string, size_t, KeyedStringHash, CountedKeyEqual> seen;
};

// Adds a finished element, or the value of the member whose key came last.
// A repeated key is refused only now, so that an error inside its value is
// the one reported.
Status Place(OpenValue& into, JSON&& v, const ParseOptions& opts) {
  if (into.value.is_array()) {
    into.value.push_back(std::move(v));
    return Ok();
  }
  // slot is an index because a pointer to the member would break when the member list grows and
  // reallocates. For {"a":1,"b":2,"a":3} the third value goes to slot 0, giving {"a":3,"b":2}.
  auto& member = *(into.value.get_ref<JSON::object_t&>().begin() + static_cast<std::ptrdiff_t>(into.slot));
  if (into.repeated && opts.reject_duplicate_keys) return Failf("duplicate key {}", Quote(member.first));
  member.second = std::move(v);
  return Ok();
}

// Reads on from t, a value's first token, to that value's end.
Result<JSON> ReadFrom(JSONTokenizer& tokens, JSONToken& t, const ParseOptions& opts) {
  // The containers begun but not yet ended, innermost last. A finished one leaves the stack and is
  // placed in the one below it.
  std::vector<OpenValue> open;
  JSON root;
  // A finished value goes into its container, or is the one read.
  auto finish = [&](JSON&& v) -> Status {
    if (!open.empty()) return Place(open.back(), std::move(v), opts);
    root = std::move(v);
    return Ok();
  };
  for (;;) {
    switch (t.kind) {
      case JSONTokenKind::End:
        // Only before the first value: inside one the tokenizer reports
        // the missing rest itself.
        return Fail("unexpected end of JSON input");
      case JSONTokenKind::BeginObject:
      case JSONTokenKind::BeginArray:
        if (tokens.Depth() > kMaxDepth) return Fail("exceeded max depth");
        open.push_back({t.kind == JSONTokenKind::BeginObject ? JSON::object() : JSON::array()});
        break;
      case JSONTokenKind::EndObject:
      case JSONTokenKind::EndArray: {
        // The value is moved out before the pop destroys its entry, and the pop comes before
        // finish so that open.back() is then the parent. In the other order a container would be
        // placed into itself.
        JSON done = std::move(open.back().value);
        open.pop_back();
        VELMOR_TRY(finish(std::move(done)));
        break;
      }
      case JSONTokenKind::String:
        if (t.key) {
          OpenValue& o = open.back();
          auto& members = o.value.get_ref<JSON::object_t&>();
          // members.size() is the index a new member will get. try_emplace leaves an existing
          // entry alone, so a repeated key yields its first position. The map also avoids
          // searching the ordered member list for every key, which would make large objects
          // quadratic.
          auto [it, inserted] = o.seen.try_emplace(t.text, members.size());
          o.slot = it->second;
          o.repeated = !inserted;
          // The null holds the place until Place stores the real value.
          if (inserted) members.emplace_back(t.text, nullptr);
          break;
        }
        VELMOR_TRY(finish(JSON(std::move(t.text))));
        break;
      case JSONTokenKind::Number: {
        VELMOR_ASSIGN(JSON n, NumberValue(t.text));
        VELMOR_TRY(finish(std::move(n)));
        break;
      }
      case JSONTokenKind::True: VELMOR_TRY(finish(JSON(true))); break;
      case JSONTokenKind::False: VELMOR_TRY(finish(JSON(false))); break;
      case JSONTokenKind::Null: VELMOR_TRY(finish(JSON())); break;
    }
    // An empty stack means the top value is complete, so the loop leaves before reading another
    // token. What follows the value is left for the caller to accept or refuse.
    if (open.empty()) return root;
    VELMOR_TRY(tokens.Read(t));
  }
}

// Errors inside the value are reported before trailing data, because Finish runs only after
// ReadFrom has succeeded.
Result<JSON> ReadDocument(std::string_view text, const ParseOptions& opts) {
  JSONTokenizer tokens(text);
  JSONToken t;
  VELMOR_TRY(tokens.Read(t));
  VELMOR_ASSIGN(JSON v, ReadFrom(tokens, t, opts));
  if (!opts.allow_trailing_data) VELMOR_TRY(tokens.Finish());
  return v;
}

// Checks JSON text and writes its tokens as spelled, re-spaced: with indent,
// one member or element per line, lines after the first starting with
// prefix and one unit per level; "[]" and "{}" stay closed up. trailing
// receives the offset just after the value.
Result<std::string> Respace(std::string_view text, bool indent, std::string_view prefix, std::string_view unit,
                            size_t* trailing = nullptr) {
  JSONTokenizer tokens(text);
  struct Level {
    bool object;
    bool written;  // a member or element already stands in it
  };
  // One entry for each container still open. Its size is also the indentation level that newline
  // uses.
  std::vector<Level> open;
  std::string out;
  out.reserve(text.size());
  JSONToken t;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (size_t i = 0; i < open.size(); ++i) out.append(unit);
  };
  for (;;) {
    VELMOR_TRY(tokens.Read(t));
    switch (t.kind) {
      case JSONTokenKind::End:
        return Fail("unexpected end of JSON input");
      case JSONTokenKind::EndObject:
      case JSONTokenKind::EndArray: {
        // Read before the pop discards it. The pop has to precede newline so that the closing
        // bracket is indented like its container: at the outermost level it gets the prefix and no
        // unit.
        const bool written = open.back().written;
        open.pop_back();
        if (written && indent) newline();
        out.push_back(t.kind == JSONTokenKind::EndObject ? '}' : ']');
        break;
      }
      default:
        if (!open.empty()) {
          Level& in = open.back();
          // A key or an array element begins a new item and needs a comma if another came before
          // it. Anything else inside an object is the value after a key and needs only the colon.
          // So {"a":[1,2]} puts a comma before 2 and a colon before the bracket.
          if (t.key || !in.object) {
            if (in.written) out.push_back(',');
            in.written = true;
            if (indent) newline();
          } else {
            out.append(indent ? ": " : ":");
          }
        }
        switch (t.kind) {
          case JSONTokenKind::BeginObject:
          case JSONTokenKind::BeginArray:
            if (tokens.Depth() > kMaxDepth) return Fail("exceeded max depth");
            // This push may reallocate the stack, so the reference taken to the enclosing level
            // above must not be used after it.
            open.push_back({t.kind == JSONTokenKind::BeginObject, false});
            out.push_back(t.kind == JSONTokenKind::BeginObject ? '{' : '[');
            break;
          case JSONTokenKind::String:
            out.push_back('"');
            out.append(t.raw);
            out.push_back('"');
            break;
          case JSONTokenKind::Number: out.append(t.text); break;
          case JSONTokenKind::True: out.append("true"); break;
          case JSONTokenKind::False: out.append("false"); break;
          default: out.append("null"); break;
        }
    }
    if (open.empty()) break;
  }
  // Recorded before Finish, while the tokenizer stands right behind the value; Indent uses it to
  // find the white space to keep.
  if (trailing != nullptr) *trailing = tokens.Offset();
  VELMOR_TRY(tokens.Finish());
  return out;
}

}  // namespace

Result<JSON> Parse(std::string_view text, const ParseOptions& opts) {
  try {
    return ReadDocument(text, opts);
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return Failf("parse JSON: {}", e.what());
  }
}

// first is taken by value because ReadFrom overwrites it with each later token; the caller's token
// stays as it was. A key is refused although it is a string, since on its own it is only half a
// member. On success the tokenizer has consumed the value and nothing after it.
Result<JSON> ReadValue(JSONTokenizer& tokens, JSONToken first, const ParseOptions& opts) {
  if (!first.IsValueStart() || first.key) return Fail("read JSON value: not at the start of a value");
  try {
    return ReadFrom(tokens, first, opts);
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return Failf("parse JSON: {}", e.what());
  }
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  size_t end = 0;
  VELMOR_ASSIGN(std::string out, Respace(text, true, prefix, indent, &end));
  // Trailing white space of the source is kept.
  out.append(text.substr(end));
  return out;
}

// Unlike Indent, this drops white space after the value as well.
Result<std::string> Compact(std::string_view text) { return Respace(text, false, {}, {}); }

// ---------------------------------------------------------------- records

ObjectReader::ObjectReader(const JSON& value, DecodeOptions opts, std::string path)
    : obj_(&value), opts_(opts), path_(std::move(path)) {
  if (value.is_object()) {
    // One mark per member, in the object's order. Find and Finish index it by counting members, so
    // the object must not gain, lose or reorder members while the reader is in use.
    known_.assign(value.size(), false);
  } else if (!value.is_null()) {
    // The error is only stored, as a constructor cannot return it; Finish hands it out. It is
    // built from path_ because path has already been moved from.
    err_ = TypeError(value, "object", path_).error();
  }
}

// Goes through the whole object without stopping at a match, so that every spelling of the name is
// marked. With {"Token":1,"token":2}, asking for "token" returns 2 and marks both, and strict mode
// then accepts the object. If only case variants exist, the last one wins.
const JSON* ObjectReader::Find(std::string_view name) {
  if (!obj_->is_object()) return nullptr;
  const JSON* exact = nullptr;
  const JSON* folded = nullptr;
  size_t i = 0;
  for (const auto& [k, v] : obj_->items()) {
    if (k == name) {
      exact = &v;
      known_[i] = true;
    } else if (opts_.fold_case && EqualFold(k, name)) {
      folded = &v;
      known_[i] = true;
    }
    ++i;
  }
  return exact != nullptr ? exact : folded;
}

// A stored error takes precedence over unknown members, and of those the first in object order is
// named. Calling this before all fields are read would report the unread ones as unknown in strict
// mode.
Status ObjectReader::Finish() {
  if (!err_.empty()) return std::unexpected(err_);
  if (opts_.strict && obj_->is_object()) {
    size_t i = 0;
    for (const auto& [k, v] : obj_->items()) {
      if (!known_[i]) return Failf("json: unknown field {}", Quote(k));
      ++i;
    }
  }
  return Ok();
}

std::string ObjectReader::FieldPath(std::string_view name) const {
  if (path_.empty()) return std::string(name);
  return path_ + "." + std::string(name);
}

Status ObjectReader::TypeError(const JSON& v, std::string_view type, const std::string& field) {
  std::string kind;
  switch (v.type()) {
    case JSON::value_t::null: kind = "null"; break;
    case JSON::value_t::boolean: kind = "bool"; break;
    case JSON::value_t::string: kind = "string"; break;
    case JSON::value_t::array: kind = "array"; break;
    case JSON::value_t::object: kind = "object"; break;
    // Signed, unsigned and floating values share the one name, as JSON itself has a single number
    // type.
    default: kind = "number"; break;
  }
  if (field.empty()) return Failf("json: cannot unmarshal {} into value of type {}", kind, type);
  return Failf("json: cannot unmarshal {} into field {} of type {}", kind, field, type);
}

namespace {

// The source text of the number is gone by now, so it is written again from the value. AppendFloat
// prints 1.0 as "1", which would make the refusal of a float for an integer field puzzling, so
// ".0" is put back: 1e3 is reported as 1000.0, while 1e+21 stays as it is.
Status NumberError(const JSON& v, std::string_view type, const std::string& field) {
  std::string lit = Write(v);
  if (v.is_number_float() && lit.find_first_of(".e") == std::string::npos) lit += ".0";
  if (field.empty()) return Failf("json: cannot unmarshal number {} into value of type {}", lit, type);
  return Failf("json: cannot unmarshal number {} into field {} of type {}", lit, field, type);
}

}  // namespace

Status ObjectReader::DecodeValue(const JSON& v, std::string& out, const std::string& field) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_string()) return TypeError(v, "string", field);
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status ObjectReader::DecodeValue(const JSON& v, bool& out, const std::string& field) {
  if (v.is_null()) {
    out = false;
    return Ok();
  }
  if (!v.is_boolean()) return TypeError(v, "bool", field);
  out = v.get<bool>();
  return Ok();
}

Status ObjectReader::DecodeValue(const JSON& v, double& out, const std::string& field) {
  if (v.is_null()) {
    out = 0;
    return Ok();
  }
  if (!v.is_number()) return TypeError(v, "float64", field);
  // Integer values are accepted too and converted, so 3 gives 3.0; integers beyond 2^53 may be
  // rounded.
  out = v.get<double>();
  return Ok();
}

Status ObjectReader::DecodeValue(const JSON& v, JSON& out, const std::string&) {
  // Copies the whole subtree, so out does not depend on the document's lifetime. A null is stored
  // as null.
  out = v;
  return Ok();
}

Status ObjectReader::DecodeValue(const JSON& v, Time& out, const std::string& field) {
  if (v.is_null()) {
    out = Time();
    return Ok();
  }
  if (!v.is_string()) return TypeError(v, "time", field);
  VELMOR_ASSIGN(out, ParseRFC3339(v.get_ref<const std::string&>()));
  return Ok();
}

Status ObjectReader::DecodeInt(const JSON& v, int64_t& out, int64_t lo, int64_t hi, std::string_view type,
                               const std::string& field) {
  if (v.is_null()) {
    out = 0;
    return Ok();
  }
  if (!v.is_number()) return TypeError(v, type, field);
  // nlohmann's is_number_integer is also true for unsigned values, hence the second test. A float
  // matches neither branch and falls through to NumberError, even if it is whole like 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) {
      out = n;
      return Ok();
    }
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // An unsigned value cannot lie below lo, so only the upper bound is compared. The cast of hi
    // relies on hi not being negative, which holds for the maximum of every signed type.
    if (n <= static_cast<uint64_t>(hi)) {
      out = static_cast<int64_t>(n);
      return Ok();
    }
  }
  return NumberError(v, type, field);
}

Status ObjectReader::DecodeUint(const JSON& v, uint64_t& out, uint64_t hi, std::string_view type,
                                const std::string& field) {
  if (v.is_null()) {
    out = 0;
    return Ok();
  }
  if (!v.is_number()) return TypeError(v, type, field);
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= hi) {
      out = n;
      return Ok();
    }
  } else if (v.is_number_integer()) {
    // The usual path for parsed input, since NumberValue stores 5 as signed. The sign is tested
    // before the cast because -1 would otherwise turn into the largest uint64 and could pass for a
    // field of that type. For a uint8 field hi is 255, so 256 is refused with NumberError and out
    // stays unchanged.
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= hi) {
      out = static_cast<uint64_t>(n);
      return Ok();
    }
  }
  return NumberError(v, type, field);
}

}  // namespace velmor::base
