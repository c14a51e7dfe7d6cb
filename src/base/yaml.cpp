/*
 * Turns YAML text into a tree of nodes and back, on top of libyaml's event parser and emitter.
 * Parse keeps a stack of open collections; a finished node goes into the collection on top, or
 * becomes the root when the stack is empty. Scalars keep their spelling plus a flag for text, and
 * their type is worked out on demand by Resolve, which the typed reads and the writer share. Emit
 * walks the tree recursively and quotes text that the same word rules would take for another type.
 */
#include "base/yaml.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/keyset.h"
#include "base/text.h"

namespace velmor::base::yaml {

namespace {

// Deeper documents are refused so that a hostile file cannot exhaust the
// stack of the recursive walks over the tree.
constexpr std::size_t kMaxDepth = 128;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The empty string fails, so a bare "0x" or a lone "-" does not count as a number.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view StripSign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool IsTrueWord(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool IsFalseWord(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// A sign is accepted before decimal digits alone: "-12" is an integer, while "-0x1f" fails at the
// x and ends up as text.
bool IsIntWord(std::string_view s) {
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOctal);
  if (s.starts_with("0x")) return AllOf(s.substr(2), IsHex);
  return AllOf(StripSign(s), IsDigit);
}

// Scans an optional sign, digits, a fraction and an exponent, and accepts if that uses up the
// whole word. "-1.5e3" passes with one integer digit, one fraction digit and one exponent digit;
// "1e" fails for want of exponent digits, and "1.2.3" because the scan stops at the second dot.
// Plain integers pass too, so callers must test for those first.
bool IsFloatWord(std::string_view s) {
  std::string_view u = StripSign(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  // Compared with the sign still on, so "-.nan" is not a number word, unlike "-.inf" above.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  std::size_t intDigits = 0;
  while (i < u.size() && IsDigit(u[i])) ++i, ++intDigits;
  std::size_t fracDigits = 0;
  bool dot = false;
  if (i < u.size() && u[i] == '.') {
    dot = true;
    ++i;
    while (i < u.size() && IsDigit(u[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (intDigits == 0 && !dot) return false;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < u.size() && IsDigit(u[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == u.size();
}

// Words that older YAML readers take for booleans; written quoted so that
// any reader gets the text back.
bool IsLegacyBoolWord(std::string_view s) {
  // ResolvePlain does not know these words and leaves them as text, so AsBool refuses "yes". They
  // matter when EmitNode decides on quotes.
  static constexpr std::array<std::string_view, 16> kWords = {"y",  "Y",   "yes", "Yes", "YES", "n",  "N",   "no",
                                                             "No", "NO",  "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// The order counts: IsFloatWord also accepts "12", so the integer test has to come first.
ScalarType ResolvePlain(std::string_view s) {
  if (IsNullWord(s)) return ScalarType::Null;
  if (IsTrueWord(s) || IsFalseWord(s)) return ScalarType::Bool;
  if (IsIntWord(s)) return ScalarType::Int;
  if (IsFloatWord(s)) return ScalarType::Float;
  return ScalarType::String;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "nothing";
    case Kind::Scalar: return "a scalar";
    case Kind::Sequence: return "a sequence";
    case Kind::Mapping: return "a mapping";
  }
  return "nothing";
}

// Real lines start at 1; a node built in code carries 0 and gets a message without a position.
Error LineError(int line, std::string_view text) {
  if (line <= 0) return Error::New(fmt::format("yaml: {}", text));
  return Error::New(fmt::format("yaml: line {}: {}", line, text));
}

// Frees what libyaml allocated for an event. The flag is set after a successful parse, so a failed
// one deletes nothing. The event's strings die with the guard, so anything kept from them must be
// copied out first.
struct EventGuard {
  yaml_event_t event{};
  bool live = false;
  ~EventGuard() {
    if (live) yaml_event_delete(&event);
  }
};

struct ParserGuard {
  yaml_parser_t parser{};
  ParserGuard() { yaml_parser_initialize(&parser); }
  ~ParserGuard() { yaml_parser_delete(&parser); }
};

struct EmitterGuard {
  yaml_emitter_t emitter{};
  EmitterGuard() { yaml_emitter_initialize(&emitter); }
  ~EmitterGuard() { yaml_emitter_delete(&emitter); }
};

}  // namespace

// Node befriends this class by its name in the yaml namespace. Moved into the unnamed namespace it
// would be a different class and lose access to the private fields.
class Builder {
 public:
  static Node Make(Kind k, int line, int column) {
    Node n;
    n.kind_ = k;
    n.line_ = line;
    n.column_ = column;
    return n;
  }
  static void SetScalar(Node& n, std::string value, bool text) {
    n.value_ = std::move(value);
    n.text_ = text;
  }
  static bool IsText(const Node& n) { return n.text_; }
};

Node Node::Text(std::string value) {
  Node n = Builder::Make(Kind::Scalar, 0, 0);
  Builder::SetScalar(n, std::move(value), true);
  return n;
}

Node Node::Plain(std::string value) {
  Node n = Builder::Make(Kind::Scalar, 0, 0);
  Builder::SetScalar(n, std::move(value), false);
  return n;
}

Node Node::Mapping() { return Builder::Make(Kind::Mapping, 0, 0); }
Node Node::Sequence() { return Builder::Make(Kind::Sequence, 0, 0); }

bool Node::IsNull() const { return kind_ == Kind::Null || (kind_ == Kind::Scalar && Resolve() == ScalarType::Null); }

// Quoted text and collections also come out as String, so a caller that needs a real scalar must
// check the kind as well.
ScalarType Node::Resolve() const {
  if (kind_ == Kind::Null) return ScalarType::Null;
  if (kind_ != Kind::Scalar || text_) return ScalarType::String;
  return ResolvePlain(value_);
}

// A linear scan in document order. Looking up many keys of a large mapping this way costs a pass
// per lookup.
const Node* Node::Find(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  // Counted, so that tests bounding the key comparisons of a read catch a
  // search per key wherever it creeps in.
  const CountedKeyEqual equal;
  for (const auto& [k, v] : entries_) {
    if (equal(k.value_, key)) return &v;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node*>(this)->Find(key));
}

// A replaced entry keeps its place and its original key node, so the order in the written document
// does not change. On a node that is not a mapping the call has no effect.
void Node::Set(std::string_view key, Node value) {
  if (kind_ != Kind::Mapping) return;
  if (Node* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  // The key is stored as text, so a key such as "true" is written with quotes and stays a string.
  entries_.emplace_back(Text(std::string(key)), std::move(value));
}

bool Node::Remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first.value_ == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Error Node::ErrorAt(std::string_view text) const { return LineError(line_, text); }

// A plain "null" or "~" reads as the empty string, like an absent value, while a quoted "null"
// keeps its four letters.
Result<std::string> Node::AsText() const {
  if (kind_ == Kind::Null) return std::string();
  if (kind_ != Kind::Scalar) return Fail(ErrorAt(fmt::format("expected a scalar, found {}", KindName(kind_))));
  if (Resolve() == ScalarType::Null) return std::string();
  return value_;
}

Result<bool> Node::AsBool() const {
  // Resolve has already limited the value to the true and false words, so anything that is not a
  // true word is false.
  if (kind_ == Kind::Scalar && Resolve() == ScalarType::Bool) return IsTrueWord(value_);
  if (kind_ == Kind::Scalar) return Fail(ErrorAt(fmt::format("cannot read {} as a boolean", Quote(value_))));
  return Fail(ErrorAt(fmt::format("expected a boolean, found {}", KindName(kind_))));
}

Result<int64_t> Node::AsInt() const {
  if (kind_ != Kind::Scalar) return Fail(ErrorAt(fmt::format("expected an integer, found {}", KindName(kind_))));
  // Built up front because several refusals below share it.
  Error bad = ErrorAt(fmt::format("cannot read {} as an integer", Quote(value_)));
  // Turns down quoted digits as well, since text does not resolve to Int.
  if (Resolve() != ScalarType::Int) return Fail(bad);
  std::string_view s = value_;
  int base = 10;
  bool negative = false;
  // std::from_chars understands neither these prefixes nor a leading plus, so they are taken off
  // and the base is set by hand. For "0x1f" it sees "1f" in base 16 and gives 31.
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Catches magnitudes beyond 64 bits, which the word test lets through because it looks at digits
  // and not at size.
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(bad);
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return Fail(bad);
    // The magnitude 9223372036854775808 is valid with a minus sign alone. It does not fit an
    // int64_t before negation, so INT64_MIN is returned directly; smaller ones such as 12 are
    // negated the normal way.
    return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return Fail(bad);
  return static_cast<int64_t>(magnitude);
}

namespace {

// One collection that is still open. In a mapping, haveKey tells whether the next finished node is
// a value for the stored key or a new key.
struct Frame {
  Node node;
  bool haveKey = false;
  Node key;
  // The keys of a mapping so far: a duplicate check per key in constant
  // time, where a search of the entries would make a mapping quadratic.
  KeySet keys;
};

// Checks the anchor and tag of a node event; text is set when the tag
// makes the scalar a text.
Status CheckProperties(const yaml_mark_t& mark, const yaml_char_t* anchor, const yaml_char_t* tag, bool& text) {
  // libyaml counts lines from 0, messages from 1.
  int line = static_cast<int>(mark.line) + 1;
  if (anchor != nullptr) {
    return Fail(LineError(line, fmt::format("anchors are not allowed (&{})", reinterpret_cast<const char*>(anchor))));
  }
  if (tag == nullptr) return Ok();
  std::string_view t = reinterpret_cast<const char*>(tag);
  if (t == "!") return Ok();  // the non-specific tag of a quoted scalar
  if (t.starts_with(kCoreTagPrefix)) {
    std::string_view name = t.substr(kCoreTagPrefix.size());
    // The flag is raised here and not cleared anywhere in this function, so a quoted scalar stays
    // text whatever tag it carries.
    if (name == "str") {
      text = true;
      return Ok();
    }
    // Accepted without effect: the type still follows from the quoting and the spelling.
    if (name == "int" || name == "bool" || name == "null" || name == "float" || name == "map" || name == "seq") {
      return Ok();
    }
  }
  return Fail(LineError(line, fmt::format("unsupported tag {}", Quote(t))));
}

}  // namespace

Result<Node> Parse(std::string_view text) {
  ParserGuard p;
  // libyaml keeps a pointer to this memory and does not copy it, so the text must stay alive until
  // the loop ends.
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  std::vector<Frame> stack;
  // Stays a Null node when the stream ends without a document, which is how empty input is
  // reported.
  Node root;
  int documents = 0;

  // Places a finished node into its parent, or makes it the document.
  auto place = [&](Node node) -> Status {
    if (stack.empty()) {
      root = std::move(node);
      return Ok();
    }
    Frame& top = stack.back();
    if (top.node.IsSequence()) {
      top.node.items().push_back(std::move(node));
      return Ok();
    }
    // Keys and values arrive as separate nodes in turn. For "a: 1" the first call stores a as the
    // pending key, and the second appends the pair and clears haveKey.
    if (!top.haveKey) {
      if (!node.IsScalar()) return Fail(node.ErrorAt("mapping keys must be scalars"));
      // Keys are compared by their text, so 1 and "1" in the same mapping are duplicates. The
      // check must come before the node is moved away below.
      if (!top.keys.insert(node.value()).second) {
        return Fail(node.ErrorAt(fmt::format("duplicate key {}", Quote(node.value()))));
      }
      top.key = std::move(node);
      top.haveKey = true;
      return Ok();
    }
    top.node.entries().emplace_back(std::move(top.key), std::move(node));
    top.key = Node();
    top.haveKey = false;
    return Ok();
  };

  for (;;) {
    // Declared inside the loop so that an event is freed before the next one is parsed, and on the
    // early returns too.
    EventGuard ev;
    if (!yaml_parser_parse(&p.parser, &ev.event)) {
      int line = static_cast<int>(p.parser.problem_mark.line) + 1;
      return Fail(LineError(line, p.parser.problem != nullptr ? p.parser.problem : "cannot parse"));
    }
    ev.live = true;
    const yaml_event_t& e = ev.event;
    int line = static_cast<int>(e.start_mark.line) + 1;
    int column = static_cast<int>(e.start_mark.column) + 1;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return root;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return Fail(LineError(line, "multiple documents are not allowed"));
        break;
      case YAML_ALIAS_EVENT:
        // Without aliases no node is shared or expanded, so the tree cannot grow far beyond its
        // input.
        return Fail(LineError(
            line, fmt::format("aliases are not allowed (*{})", reinterpret_cast<const char*>(e.data.alias.anchor))));
      case YAML_SCALAR_EVENT: {
        // Single-quoted, double-quoted, literal and folded scalars are text; a plain one is
        // resolved later from its spelling.
        bool isText = e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE;
        VELMOR_TRY(CheckProperties(e.start_mark, e.data.scalar.anchor, e.data.scalar.tag, isText));
        Node n = Builder::Make(Kind::Scalar, line, column);
        // The length is passed on because a quoted scalar may decode to a value with a NUL inside,
        // which would otherwise cut it short.
        Builder::SetScalar(n, std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
                           isText);
        VELMOR_TRY(place(std::move(n)));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool mapping = e.type == YAML_MAPPING_START_EVENT;
        // CheckProperties needs somewhere to put its answer, but collections have no text flag.
        bool unused = false;
        VELMOR_TRY(CheckProperties(e.start_mark, mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor,
                                   mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag, unused));
        // Checked before the push, so 128 open collections are accepted and the 129th is refused.
        if (stack.size() >= kMaxDepth) return Fail(LineError(line, "document nested too deeply"));
        stack.push_back(Frame{Builder::Make(mapping ? Kind::Mapping : Kind::Sequence, line, column)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame must be popped before placing, so that the top of the stack is the parent and
        // not the collection itself. A collection used as a mapping key is refused at this point,
        // with the line on which it started.
        Node n = std::move(stack.back().node);
        stack.pop_back();
        VELMOR_TRY(place(std::move(n)));
        break;
      }
      default:
        break;
    }
  }
}

namespace {

// Looks at one level: nested mappings need their own call. Entries are visited in document order,
// so the error names the earliest unknown key.
Status CheckKeysImpl(const Node& mapping, auto&& isAllowed) {
  if (!mapping.IsMapping()) return Ok();
  for (const auto& [k, v] : mapping.entries()) {
    if (!isAllowed(k.value())) return Fail(k.ErrorAt(fmt::format("unknown key {}", Quote(k.value()))));
  }
  return Ok();
}

}  // namespace

Status CheckKeys(const Node& mapping, std::initializer_list<std::string_view> allowed) {
  return CheckKeysImpl(mapping, [&](const std::string& k) {
    for (auto a : allowed) {
      if (a == k) return true;
    }
    return false;
  });
}

Status CheckKeys(const Node& mapping, const std::vector<std::string>& allowed) {
  return CheckKeysImpl(mapping, [&](const std::string& k) {
    for (const auto& a : allowed) {
      if (a == k) return true;
    }
    return false;
  });
}

namespace {

// The write callback given to libyaml; data is the string that Emit returns, and 1 reports
// success.
int WriteToString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// yaml_emitter_emit takes over the event whether it succeeds or fails. Callers must not delete it,
// and may reuse the same variable for the next one.
Status EmitEvent(yaml_emitter_t& em, yaml_event_t& ev) {
  if (!yaml_emitter_emit(&em, &ev)) {
    return Fail(Error::New(fmt::format("yaml: {}", em.problem != nullptr ? em.problem : "cannot write document")));
  }
  return Ok();
}

Status EmitScalar(yaml_emitter_t& em, std::string_view value, bool quoted) {
  yaml_event_t ev;
  // With the "any" style libyaml picks plain where the syntax allows it and adds quotes itself for
  // text such as "a: b".
  auto style = quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE;
  // libyaml copies the value into the event, so the const_cast serves the signature and the bytes
  // are not modified. The two 1s allow the scalar to be written without a tag in both plain and
  // quoted form.
  if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                    reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                    static_cast<int>(value.size()), 1, 1, style)) {
    return Fail(Error::New("yaml: cannot write document"));
  }
  return EmitEvent(em, ev);
}

Status EmitNode(yaml_emitter_t& em, const Node& n) {
  yaml_event_t ev;
  switch (n.kind()) {
    case Kind::Null:
      return EmitScalar(em, "null", false);
    case Kind::Scalar: {
      bool text = n.Resolve() == ScalarType::String;
      // Written with its own spelling, so 0x1f is not turned into 31.
      if (!text) return EmitScalar(em, n.value(), false);
      // A text that reads as something else in plain style keeps its quotes.
      bool quote = ResolvePlain(n.value()) != ScalarType::String || IsLegacyBoolWord(n.value());
      return EmitScalar(em, n.value(), quote);
    }
    case Kind::Sequence:
      yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      VELMOR_TRY(EmitEvent(em, ev));
      for (const auto& item : n.items()) VELMOR_TRY(EmitNode(em, item));
      yaml_sequence_end_event_initialize(&ev);
      return EmitEvent(em, ev);
    case Kind::Mapping:
      yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      VELMOR_TRY(EmitEvent(em, ev));
      for (const auto& [k, v] : n.entries()) {
        // Keys take the same path as values and so follow the same quoting rules.
        VELMOR_TRY(EmitNode(em, k));
        VELMOR_TRY(EmitNode(em, v));
      }
      yaml_mapping_end_event_initialize(&ev);
      return EmitEvent(em, ev);
  }
  return Ok();
}

}  // namespace

Result<std::string> Emit(const Node& node) {
  std::string out;
  EmitterGuard g;
  yaml_emitter_set_output(&g.emitter, WriteToString, &out);
  yaml_emitter_set_unicode(&g.emitter, 1);
  // A negative width turns off line folding, so long values stay on one line.
  yaml_emitter_set_width(&g.emitter, -1);
  yaml_emitter_set_indent(&g.emitter, 2);

  yaml_event_t ev;
  // The emitter insists on this order: stream start, document start, one root node, document end,
  // stream end.
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  VELMOR_TRY(EmitEvent(g.emitter, ev));
  // The final 1 makes the start implicit, so no "---" line is written; the document end below does
  // the same for "...".
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  VELMOR_TRY(EmitEvent(g.emitter, ev));
  VELMOR_TRY(EmitNode(g.emitter, node));
  yaml_document_end_event_initialize(&ev, 1);
  VELMOR_TRY(EmitEvent(g.emitter, ev));
  yaml_stream_end_event_initialize(&ev);
  VELMOR_TRY(EmitEvent(g.emitter, ev));
  // The emitter buffers its output, so whatever is still held has to reach the string before it is
  // returned.
  if (!yaml_emitter_flush(&g.emitter)) return Fail(Error::New("yaml: cannot write document"));
  return out;
}

}  // namespace velmor::base::yaml
