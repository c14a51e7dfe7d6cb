#include "base/json.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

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
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (neg) out.push_back('-');
  double a = std::fabs(f);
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
  if (exp >= nd - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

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
        if (opts.indent) Newline(depth);
        out.push_back(']');
        break;
      }
      case JSON::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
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

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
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
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

std::string Write(const JSON& value, const WriteOptions& opts) {
  Writer w{opts, {}};
  w.Value(value, 0);
  if (opts.newline) w.out.push_back('\n');
  return std::move(w.out);
}

std::string WriteIndented(const JSON& value, WriteOptions opts) {
  opts.indent = true;
  return Write(value, opts);
}

// ---------------------------------------------------------------- parser

namespace {

// The character in an error, as 'x', '\n', '"' or '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string enc;
  AppendRune(enc, c);
  std::string q = Quote(enc);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts) : s_(text), opts_(opts) {}

  // Parses one value into out (or only checks it when out is null), then
  // what follows it.
  Status Document(JSON* out) {
    SkipWS();
    VELMOR_TRY(Value(out, 0));
    if (opts_.allow_trailing_data) return Ok();
    SkipWS();
    if (pos_ < s_.size()) return Invalid("after top-level value");
    return Ok();
  }

 private:
  void SkipWS() {
    while (pos_ < s_.size() && IsWS(s_[pos_])) ++pos_;
  }

  std::unexpected<Error> Eof() { return Fail("unexpected end of JSON input"); }
  std::unexpected<Error> Invalid(std::string_view context) {
    return Failf("invalid character {} {}", QuoteChar(static_cast<unsigned char>(s_[pos_])), context);
  }

  Status Value(JSON* out, int depth) {
    if (pos_ >= s_.size()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string str;
        VELMOR_TRY(String(out ? &str : nullptr));
        if (out) *out = std::move(str);
        return Ok();
      }
      case 't':
        VELMOR_TRY(Literal("true"));
        if (out) *out = true;
        return Ok();
      case 'f':
        VELMOR_TRY(Literal("false"));
        if (out) *out = false;
        return Ok();
      case 'n':
        VELMOR_TRY(Literal("null"));
        if (out) *out = nullptr;
        return Ok();
      default:
        if (c == '-' || IsDigit(c)) return Number(out);
        return Invalid("looking for beginning of value");
    }
  }

  Status Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(static_cast<unsigned char>(word[i]))));
      }
      ++pos_;
    }
    return Ok();
  }

  Status Number(JSON* out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (out == nullptr) return Ok();
    std::string_view lit = s_.substr(start, pos_ - start);
    const char* b = lit.data();
    const char* e = b + lit.size();
    if (integral) {
      int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        *out = i;
        return Ok();
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        *out = u;
        return Ok();
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero; only overflow is an error.
      if (std::string_view(lit).find_first_of("eE") != std::string_view::npos) {
        size_t epos = lit.find_first_of("eE");
        if (lit.size() > epos + 1 && lit[epos + 1] == '-') {
          *out = lit[0] == '-' ? -0.0 : 0.0;
          return Ok();
        }
      }
      return Failf("json: cannot unmarshal number {} into value of type float64", lit);
    }
    if (r.ec != std::errc() || r.ptr != e) return Failf("json: cannot unmarshal number {} into value of type float64", lit);
    *out = d;
    return Ok();
  }

  // A string at pos_ (on its opening quote); decoded into out unless null.
  Status String(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return Eof();
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Eof();
        char e = s_[pos_];
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default:
            return Invalid("in string escape code");
        }
        if (simple != 0) {
          if (out) out->push_back(simple);
          ++pos_;
          continue;
        }
        ++pos_;
        char32_t r = 0;
        VELMOR_TRY(Hex4(r));
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs only with an escaped low one that follows.
          if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            char32_t lo = 0;
            VELMOR_TRY(Hex4(lo));
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              r = 0xFFFD;
              pos_ = save;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        if (out) AppendRune(*out, r);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      auto [r, w] = DecodeRune(s_.substr(pos_));
      if (out) {
        if (r == 0xFFFD && w == 1) {
          *out += "\xEF\xBF\xBD";
        } else {
          out->append(s_.substr(pos_, w));
        }
      }
      pos_ += w;
    }
  }

  Status Hex4(char32_t& r) {
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return Eof();
      int h = HexVal(s_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return Ok();
  }

  Status Object(JSON* out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    if (out) *out = JSON::object();
    // Position of each key among the members, for duplicates.
    std::unordered_map<std::string, size_t, KeyedStringHash, CountedKeyEqual> seen;
    bool first = true;
    for (;;) {
      SkipWS();
      if (pos_ >= s_.size()) return Eof();
      if (first && s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      first = false;
      if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      bool track = out != nullptr || opts_.reject_duplicate_keys;
      VELMOR_TRY(String(track ? &key : nullptr));
      SkipWS();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipWS();
      JSON member;
      VELMOR_TRY(Value(out ? &member : nullptr, depth));
      if (track) {
        auto [it, inserted] = seen.try_emplace(key, seen.size());
        if (!inserted && opts_.reject_duplicate_keys) return Failf("duplicate key {}", Quote(key));
        if (out) {
          auto& obj = out->get_ref<JSON::object_t&>();
          if (inserted) {
            obj.emplace_back(std::move(key), std::move(member));
          } else {
            (obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(member);
          }
        }
      }
      SkipWS();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      return Invalid("after object key:value pair");
    }
  }

  Status Array(JSON* out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    if (out) *out = JSON::array();
    SkipWS();
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipWS();
      if (out) {
        JSON elem;
        VELMOR_TRY(Value(&elem, depth));
        out->push_back(std::move(elem));
      } else {
        VELMOR_TRY(Value(nullptr, depth));
      }
      SkipWS();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      return Invalid("after array element");
    }
  }

  std::string_view s_;
  const ParseOptions& opts_;
  size_t pos_ = 0;
};

// Copies JSON text token by token, re-spacing it. The text must already be
// known valid.
std::string Respace(std::string_view s, bool indent, std::string_view prefix, std::string_view unit) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(unit);
  };
  size_t i = 0;
  while (i < s.size() && IsWS(s[i])) ++i;
  size_t end = s.size();
  while (end > i && IsWS(s[end - 1])) --end;
  bool open_pending = false;  // a bracket opened and nothing written after it yet
  auto before_value = [&] {
    if (open_pending) {
      ++depth;
      if (indent) newline();
      open_pending = false;
    }
  };
  while (i < end) {
    char c = s[i];
    if (IsWS(c)) {
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (open_pending) {
        open_pending = false;  // "[]" and "{}" stay closed up
      } else {
        --depth;
        if (indent) newline();
      }
      out.push_back(c);
      ++i;
      continue;
    }
    before_value();
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        open_pending = true;
        ++i;
        break;
      case ',':
        out.push_back(',');
        if (indent) newline();
        ++i;
        break;
      case ':':
        out.append(indent ? ": " : ":");
        ++i;
        break;
      case '"': {
        size_t j = i + 1;
        while (s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        break;
      }
      default: {
        size_t j = i;
        while (j < end && !IsWS(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != ':') ++j;
        out.append(s.substr(i, j - i));
        i = j;
      }
    }
  }
  return out;
}

}  // namespace

Result<JSON> Parse(std::string_view text, const ParseOptions& opts) {
  Parser p(text, opts);
  JSON out;
  try {
    VELMOR_TRY(p.Document(&out));
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return Failf("parse JSON: {}", e.what());
  }
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent) {
  ParseOptions opts;
  Parser p(text, opts);
  VELMOR_TRY(p.Document(nullptr));
  std::string out = Respace(text, true, prefix, indent);
  // Trailing white space of the source is kept.
  size_t end = text.size();
  while (end > 0 && IsWS(text[end - 1])) --end;
  out.append(text.substr(end));
  return out;
}

Result<std::string> Compact(std::string_view text) {
  ParseOptions opts;
  Parser p(text, opts);
  VELMOR_TRY(p.Document(nullptr));
  return Respace(text, false, {}, {});
}

// ---------------------------------------------------------------- records

ObjectReader::ObjectReader(const JSON& value, DecodeOptions opts, std::string path)
    : obj_(&value), opts_(opts), path_(std::move(path)) {
  if (value.is_object()) {
    known_.assign(value.size(), false);
  } else if (!value.is_null()) {
    err_ = TypeError(value, "object", path_).error();
  }
}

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
    default: kind = "number"; break;
  }
  if (field.empty()) return Failf("json: cannot unmarshal {} into value of type {}", kind, type);
  return Failf("json: cannot unmarshal {} into field {} of type {}", kind, field, type);
}

namespace {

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
  out = v.get<double>();
  return Ok();
}

Status ObjectReader::DecodeValue(const JSON& v, JSON& out, const std::string&) {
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
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) {
      out = n;
      return Ok();
    }
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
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
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= hi) {
      out = static_cast<uint64_t>(n);
      return Ok();
    }
  }
  return NumberError(v, type, field);
}

}  // namespace velmor::base
