/*
 * Holds typed command-line flags and parses an argument list into them. A definition writes the
 * default into the flag's target, records its printed form and adds the flag to the set, where a
 * duplicate name or shorthand aborts the program. Parse then walks the arguments, sends each
 * dashed one to ParseLong or ParseShort, and both hand the chosen text to SetFlag, which converts
 * it through Flag::Set and marks the flag changed. The other arguments collect in args_. Getters
 * look a flag up by name and check its type before reading, so flags must be defined before
 * parsing or reading.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"

namespace velmor::cli {
namespace {

// The texts the flag values fail with are those of the usual number, bool
// and duration parsers, so that "invalid argument" errors read the same
// whatever the flag type.
base::Error SyntaxError(std::string_view fn, std::string_view s) {
  return base::Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, base::Quote(s)));
}

// Accepts exactly these twelve spellings; mixed case such as "tRUE", words such as "yes" and the
// empty string are syntax errors.
base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(SyntaxError("ParseBool", s));
}

// Letters count on from 10, so 'f' is 15 and 'z' is 35. The 99 for other characters lies above the
// largest base, 16, so the caller's one test against the base rejects both a wrong digit and a
// non-digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading
// 0 for octal); underscores may separate digits only after a prefix.
base::Result<int> ParseInt(std::string_view text) {
  // The sign and prefix are cut from s while text stays whole, so errors quote what the user
  // typed.
  std::string_view s = text;
  if (s.empty()) return std::unexpected(SyntaxError("ParseInt", text));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" fails the size test and is read as decimal. "010" becomes octal 8, and "08" is a
  // syntax error because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds X, O and B to lower case, so "0X1F" reads like "0x1f".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  // Catches input that was only a sign or only a prefix, such as "-" or "0x", which the digit loop
  // would otherwise accept as zero.
  if (s.empty()) return std::unexpected(SyntaxError("ParseInt", text));
  // Underscores only between digits (or right after the prefix).
  bool last_underscore = !prefixed;  // a leading "_" needs a prefix
  // The magnitude is gathered unsigned and the sign applied at the end, so both ends of the int
  // range go through the same loop.
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      // "1_000" fails for want of a prefix and "0x1__0" for the doubled underscore, while "0x_10"
      // passes and gives 16.
      if (!prefixed || last_underscore) return std::unexpected(SyntaxError("ParseInt", text));
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    int d = DigitValue(c);
    if (d >= base) return std::unexpected(SyntaxError("ParseInt", text));
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The loop goes on
    // after an overflow so that a bad digit further along is still reported as a syntax error
    // rather than as out of range.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // A trailing underscore, as in "0x1_", has no digit after it.
  if (last_underscore && prefixed) return std::unexpected(SyntaxError("ParseInt", text));
  // The negative side reaches one further: with a 32-bit int, "-2147483648" is accepted and
  // "2147483648" is out of range.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT_MAX) + 1 : static_cast<uint64_t>(INT_MAX);
  if (overflow || value > limit) {
    return base::Failf("strconv.ParseInt: parsing {}: value out of range", base::Quote(text));
  }
  // Negation happens in 64 bits because the magnitude of INT_MIN does not fit in an int.
  return neg ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
}

// One CSV record: fields split at commas, double-quoted fields may hold
// commas and doubled quotes.
base::Result<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text means no fields at all, whereas a pair of quotes with nothing between them yields
  // one empty field.
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      size_t start_col = i;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // A doubled quote stands for one quote and keeps the field open; a single one closes it.
          // The text "a""b",c therefore gives the fields a"b and c.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += s[i++];
      }
      // After the closing quote only a comma or the end may follow. Columns count bytes from 1:
      // "a"b is reported at column 4, where the stray b stands, while an unclosed field is
      // reported at its opening quote.
      if (!closed || (i < s.size() && s[i] != ',')) {
        return base::Failf("parse error on line 1, column {}: extraneous or missing \" in quoted-field",
                           closed ? i + 1 : start_col + 1);
      }
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') return base::Failf("parse error on line 1, column {}: bare \" in non-quoted-field", i + 1);
        field += s[i++];
      }
    }
    out.push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the comma
    // A comma at the very end opens one more, empty field, so "a," gives two fields. Without this
    // step the loop would have to read a field past the end.
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Produces the display form of a list: {"a,b", "c"} becomes ["a,b",c] and an empty list becomes
// []. The brackets are for display; ReadCSV does not strip them.
std::string WriteCSV(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    const std::string& f = v[i];
    // A field is quoted when it holds a separator, a quote or a line break, or starts with a
    // space. The first character is decoded as a rune so that a multi-byte space counts too.
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                 (!f.empty() && base::IsSpace(base::DecodeRune(f).first));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return "[" + out + "]";
}

// For mistakes in the program's own flag definitions, not for user input, which is answered with
// an error value. It does not return, so callers may go on as if the checked condition held.
[[noreturn]] void FlagDefinitionError(const std::string& text) {
  std::fprintf(stderr, "velmor: programming error: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

const char* TypeNameOf(FlagType t) {
  switch (t) {
    case FlagType::kString: return "string";
    case FlagType::kBool: return "bool";
    case FlagType::kInt: return "int";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringSlice: return "stringSlice";
    case FlagType::kStringArray: return "stringArray";
  }
  return "string";
}

}  // namespace

std::string Flag::TypeName() const { return TypeNameOf(type_); }

// The overload is picked by the pointer type held in target_, not by type_. Slice and array flags
// both hold a vector pointer and so print alike.
std::string Flag::ValueString() const {
  struct V {
    std::string operator()(std::string* p) const { return *p; }
    std::string operator()(bool* p) const { return *p ? "true" : "false"; }
    std::string operator()(int* p) const { return std::to_string(*p); }
    std::string operator()(std::chrono::nanoseconds* p) const { return base::FormatDuration(*p); }
    std::string operator()(std::vector<std::string>* p) const { return WriteCSV(*p); }
  };
  return std::visit(V{}, target_);
}

// Text is converted before the target is written, so a value that fails to parse leaves the old
// one in place.
base::Status Flag::Set(std::string_view text) {
  switch (type_) {
    case FlagType::kString:
      *std::get<std::string*>(target_) = std::string(text);
      return {};
    case FlagType::kBool: {
      VELMOR_ASSIGN(bool b, ParseBool(text));
      *std::get<bool*>(target_) = b;
      return {};
    }
    case FlagType::kInt: {
      VELMOR_ASSIGN(int n, ParseInt(text));
      *std::get<int*>(target_) = n;
      return {};
    }
    case FlagType::kDuration: {
      VELMOR_ASSIGN(auto d, base::ParseDuration(text));
      *std::get<std::chrono::nanoseconds*>(target_) = d;
      return {};
    }
    case FlagType::kStringSlice: {
      VELMOR_ASSIGN(auto v, ReadCSV(text));
      auto* target = std::get<std::vector<std::string>*>(target_);
      // The first value replaces the default and later ones append. With default [x], setting
      // "a,b" and then "c" gives [a,b,c].
      if (!slice_set_) {
        *target = std::move(v);
      } else {
        target->insert(target->end(), v.begin(), v.end());
      }
      slice_set_ = true;
      return {};
    }
    case FlagType::kStringArray: {
      auto* target = std::get<std::vector<std::string>*>(target_);
      // Follows the same replace-then-append rule as the slice, but the text is not split: "a,b"
      // stays one element.
      if (!slice_set_) target->clear();
      target->emplace_back(text);
      slice_set_ = true;
      return {};
    }
  }
  return {};
}

// ---- FlagSet definitions ----


#define VELMOR_CLI_DEFINE(Kind, CType, TypeEnum, Extra)                                                          \
  void FlagSet::Kind##Var(CType* target, std::string name, std::string shorthand, CType def, std::string usage) { \
    auto f = std::make_shared<Flag>();                                                                             \
    f->name = std::move(name);                                                                                     \
    f->shorthand = std::move(shorthand);                                                                           \
    f->usage = std::move(usage);                                                                                   \
    f->type_ = TypeEnum;                                                                                           \
    *target = std::move(def);                                                                                      \
    f->target_ = target;                                                                                           \
    f->def_value = f->ValueString();                                                                               \
    Extra;                                                                                                         \
    Add(std::move(f));                                                                                             \
  }                                                                                                                \
  CType* FlagSet::Kind(std::string name, std::string shorthand, CType def, std::string usage) {                   \
    auto storage = std::make_shared<CType>();                                                                      \
    Kind##Var(storage.get(), std::move(name), std::move(shorthand), std::move(def), std::move(usage));             \
    flags_.back()->owned_ = storage;                                                                               \
    return storage.get();                                                                                          \
  }

// Each line yields two definers. The Var form overwrites the caller's variable with the default
// and keeps its pointer, so the variable must outlive the flag. The other form allocates storage
// and gives the flag a share in it; flags_.back() is that flag because Add has just appended it.
// Bool alone sets no_opt_def_val, so a bare --flag means true and in "--flag false" the second
// word is left as a positional argument.
VELMOR_CLI_DEFINE(String, std::string, FlagType::kString, )
VELMOR_CLI_DEFINE(Bool, bool, FlagType::kBool, f->no_opt_def_val = "true")
VELMOR_CLI_DEFINE(Int, int, FlagType::kInt, )
VELMOR_CLI_DEFINE(Duration, std::chrono::nanoseconds, FlagType::kDuration, )
VELMOR_CLI_DEFINE(StringSlice, std::vector<std::string>, FlagType::kStringSlice, )
VELMOR_CLI_DEFINE(StringArray, std::vector<std::string>, FlagType::kStringArray, )

#undef VELMOR_CLI_DEFINE

void FlagSet::Add(std::shared_ptr<Flag> f) {
  // The tree is the same on every run, so building it in any test shows
  // these mistakes; going on would leave one of two flags unreachable.
  if (Lookup(f->name) != nullptr) FlagDefinitionError(fmt::format("flag redefined: {}", f->name));
  // An empty shorthand means the flag has only its long name. Any other must be a single byte,
  // since ParseShort takes clusters apart byte by byte.
  if (!f->shorthand.empty()) {
    if (f->shorthand.size() != 1) {
      FlagDefinitionError(fmt::format("{} shorthand of flag {} is more than one character", base::Quote(f->shorthand),
                                      f->name));
    }
    if (const Flag* other = LookupShorthand(f->shorthand[0]); other != nullptr) {
      FlagDefinitionError(fmt::format("unable to redefine {} shorthand for flag {}: it is already used for flag {}",
                                      base::Quote(f->shorthand), f->name, other->name));
    }
  }
  flags_.push_back(std::move(f));
}

// Unlike Add, a clash here is skipped quietly and the flag already present wins. A clash of
// shorthand alone drops the whole flag. Both sets point to the same Flag, so a value parsed
// through one is seen through the other.
void FlagSet::AddShared(const std::shared_ptr<Flag>& f) {
  if (Lookup(f->name) != nullptr) return;
  if (!f->shorthand.empty() && LookupShorthand(f->shorthand[0]) != nullptr) return;
  flags_.push_back(f);
}

// The pointer is borrowed; the flag lives as long as some set or other holder keeps its
// shared_ptr.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Same search as Lookup, but the caller gets a share in the flag, the form that AddShared takes.
std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

// An undefined name answers false, just like a flag that was not set.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

// Hiding affects HasVisible here; parsing still accepts the flag.
base::Status FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Failf("no such flag {}", base::Quote(name));
  f->hidden = true;
  return {};
}

// Only records the mark. Parse does not look at it, so a required flag left out is no parse error.
base::Status FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Failf("no such flag {}", base::Quote(name));
  f->required = true;
  return {};
}

namespace {

template <class T>
base::Result<T> GetTyped(const FlagSet& fs, std::string_view name, FlagType type) {
  // The type must match exactly. A StringArray flag read through GetStringSlice is refused
  // although both store a vector of strings.
  const Flag* f = fs.Lookup(name);
  if (f == nullptr) return base::Failf("flag accessed but not defined: {}", name);
  if (f->type() != type) {
    return base::Failf("trying to get {} value of flag of type {}", TypeNameOf(type), f->TypeName());
  }
  return f->template Value<T>();
}

}  // namespace

base::Result<std::string> FlagSet::GetString(std::string_view name) const {
  return GetTyped<std::string>(*this, name, FlagType::kString);
}
base::Result<bool> FlagSet::GetBool(std::string_view name) const {
  return GetTyped<bool>(*this, name, FlagType::kBool);
}
base::Result<int> FlagSet::GetInt(std::string_view name) const { return GetTyped<int>(*this, name, FlagType::kInt); }
base::Result<std::chrono::nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  return GetTyped<std::chrono::nanoseconds>(*this, name, FlagType::kDuration);
}
base::Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  return GetTyped<std::vector<std::string>>(*this, name, FlagType::kStringSlice);
}

// Keeps the order of definition; Sorted starts from this list and orders it by the bytes of the
// name.
std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<Flag*> FlagSet::Sorted() const {
  auto out = All();
  std::stable_sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasVisible() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

// ---- Parsing ----

base::Status FlagSet::SetFlag(Flag& f, std::string_view value) {
  // The error names the flag with both forms when it has a shorthand, such as "-n, --count". The
  // changed mark is set only after the value was accepted, so Changed does not report a failed
  // attempt.
  if (auto st = f.Set(value); !st) {
    std::string flag_name = f.shorthand.empty() ? "--" + f.name : fmt::format("-{}, --{}", f.shorthand, f.name);
    return base::Failf("invalid argument {} for {} flag: {}", base::Quote(value), base::Quote(flag_name),
                       st.error().message());
  }
  f.changed = true;
  return {};
}

namespace {

// An unknown flag written without "=" takes the next argument as its value
// unless that argument is another flag.
void StripUnknownFlagValue(Args& rest) {
  if (rest.empty()) return;
  // A lone "-" counts as a flag here and stays in the list, while an empty argument is removed as
  // a value.
  if (!rest.front().empty() && rest.front()[0] == '-') return;
  rest.erase(rest.begin());
}

// A byte quoted as a single character, the way the shorthand errors show
// it: 'x'.
std::string QuoteChar(char c) {
  // The byte goes through unsigned char because a plain char may be negative, which would upset
  // the range tests and the hex output.
  unsigned char u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (u < 0x20 || u == 0x7f) return fmt::format("'\\x{:02x}'", u);
  if (u >= 0x80 && !base::IsPrint(u)) return fmt::format("'\\u{:04x}'", u);
  std::string out = "'";
  base::AppendRune(out, static_cast<char32_t>(u));
  return out + "'";
}

}  // namespace

base::Status FlagSet::ParseLong(const std::string& s, Args& rest, bool allow_unknown) {
  std::string_view name = std::string_view(s).substr(2);
  // Rejects "---x" and "--=x". A bare "--" does not get here, because Parse handles it first.
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Failf("bad flag syntax: {}", s);
  std::optional<std::string_view> value;
  // Only the first "=" splits, so "--a=b=c" gives a the value "b=c". "--a=" has a value that is
  // empty, which differs from having none.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (f == nullptr) {
    if (allow_unknown) {
      // With "--name=value" the value is already part of this argument, so nothing further may be
      // dropped.
      if (!value) StripUnknownFlagValue(rest);
      return {};
    }
    return base::Failf("unknown flag: --{}", name);
  }
  std::string v;
  // The value after "=" wins, then the flag's own no-value default, then the next argument. That
  // argument is taken even if it starts with a dash, so "--count -5" sets -5.
  if (value) {
    v = std::string(*value);
  } else if (!f->no_opt_def_val.empty()) {
    v = f->no_opt_def_val;
  } else if (!rest.empty()) {
    v = rest.front();
    rest.erase(rest.begin());
  } else {
    return base::Failf("flag needs an argument: {}", s);
  }
  return SetFlag(*f, v);
}

base::Status FlagSet::ParseShort(const std::string& s, Args& rest, bool allow_unknown) {
  // Every letter of a cluster reads its value from the arguments as they
  // were after the cluster; the last letter decides what remains.
  const Args after = rest;
  // Trace of "-vn5" with v a bool and n an int: v takes its no-value default and leaves "n5", then
  // n takes "5" and ends the cluster.
  std::string_view shorthands = std::string_view(s).substr(1);
  while (!shorthands.empty()) {
    Args out = after;
    char c = shorthands[0];
    std::string_view next = shorthands.substr(1);
    Flag* f = LookupShorthand(c);
    if (f == nullptr) {
      if (!allow_unknown) return base::Failf("unknown shorthand flag: {} in -{}", QuoteChar(c), shorthands);
      // For an unknown letter, "=value" belongs to it and ends the cluster. Otherwise the
      // following argument may be dropped as its value, and the remaining letters are still read.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        next = {};
      } else {
        StripUnknownFlagValue(out);
      }
      rest = std::move(out);
      shorthands = next;
      continue;
    }
    std::string value;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));
      next = {};
    } else if (!f->no_opt_def_val.empty()) {
      // next is left alone here, so the letters after a flag that needs no value are read as flags
      // in their turn.
      value = f->no_opt_def_val;
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));
      next = {};
    } else if (!out.empty()) {
      value = out.front();
      out.erase(out.begin());
    } else {
      return base::Failf("flag needs an argument: {} in -{}", QuoteChar(c), shorthands);
    }
    VELMOR_TRY(SetFlag(*f, value));
    // Moved only after the value was accepted; on failure the caller's list keeps its earlier
    // state.
    rest = std::move(out);
    shorthands = next;
  }
  return {};
}

base::Status FlagSet::Parse(const Args& input, bool allow_unknown) {
  // Only the positional arguments are reset. Flag values and changed marks from an earlier Parse
  // stay.
  args_.clear();
  Args rest = input;
  while (!rest.empty()) {
    std::string s = std::move(rest.front());
    rest.erase(rest.begin());
    // An empty argument and a lone "-" are positional. Flags may still follow positional
    // arguments, so "a -v b" sets v and keeps a and b.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(std::move(s));
      continue;
    }
    if (s[1] == '-') {
      // Everything after "--" is positional, dashes or not, and the "--" itself is dropped.
      if (s.size() == 2) {
        args_.insert(args_.end(), rest.begin(), rest.end());
        break;
      }
      // The first error ends parsing, and flags set before it keep their new values.
      VELMOR_TRY(ParseLong(s, rest, allow_unknown));
    } else {
      VELMOR_TRY(ParseShort(s, rest, allow_unknown));
    }
  }
  return {};
}

}  // namespace velmor::cli
