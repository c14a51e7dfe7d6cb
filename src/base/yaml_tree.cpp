#include "base/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velmor::base::yaml {

namespace {

Error RawLineError(std::size_t line0, std::string_view text) {
  return Error::New(fmt::format("yaml: line {}: {}", line0 + 1, text));
}

}  // namespace

// Texts of one document, copied into blocks that never move.
struct RawDocument::Arena {
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;  // small texts, packed
  std::vector<std::unique_ptr<char[]>> large;   // one block each
  std::size_t used = kBlock;                    // bytes used in blocks.back()

  std::string_view Store(const char* data, std::size_t n) {
    if (n == 0) return {};
    if (n > kBlock / 4) {
      large.push_back(std::make_unique<char[]>(n));
      std::memcpy(large.back().get(), data, n);
      return {large.back().get(), n};
    }
    if (used + n > kBlock) {
      blocks.push_back(std::make_unique<char[]>(kBlock));
      used = 0;
    }
    char* dst = blocks.back().get() + used;
    std::memcpy(dst, data, n);
    used += n;
    return {dst, n};
  }
  std::string_view Store(const yaml_char_t* s) {
    if (s == nullptr) return {};
    const char* c = reinterpret_cast<const char*>(s);
    return Store(c, std::strlen(c));
  }
};

RawDocument::RawDocument() : arena_(std::make_unique<Arena>()) {}
RawDocument::~RawDocument() = default;
RawDocument::RawDocument(RawDocument&&) noexcept = default;
RawDocument& RawDocument::operator=(RawDocument&&) noexcept = default;

uint32_t RawDocument::Append(const RawNode& n) {
  const auto index = static_cast<uint32_t>(size_);
  if ((index & (kChunkSize - 1)) == 0) chunks_.push_back(std::make_unique_for_overwrite<RawNode[]>(kChunkSize));
  mutable_node(index) = n;
  ++size_;
  return index;
}

const Error& ErrNoDocument() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

bool RawNode::IsNull() const {
  if (kind != RawKind::Scalar) return false;
  if (tag == "tag:yaml.org,2002:null") return true;
  if (!tag.empty() || !plain) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// Reads the plainest block documents straight from the text: one
// document of block mappings and block sequences, nested by indentation,
// whose keys are plain words and whose values are plain scalars on one
// line or single-quoted ones without escapes, in printable ASCII without
// tabs, comments, flow collections, anchors, tags or document markers.
// Such a document is well-formed YAML whatever it holds, and the event
// parser would give the same nodes at the same places; it spends most of
// its time per event, which a mapping of many short keys is made of.
// Anything else (or anything doubtful) leaves the text to the event
// parser: nullopt.
class SimpleBlockReader {
 public:
  SimpleBlockReader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<RawDocument> Read() {
    std::size_t line = 0;
    for (std::size_t pos = 0; pos < s_.size(); line++) {
      std::size_t eol = s_.find('\n', pos);
      if (eol == std::string_view::npos) eol = s_.size();
      if (!Line(s_.substr(pos, eol - pos), static_cast<int>(line) + 1)) return std::nullopt;
      pos = eol + 1;
    }
    if (stack_.empty()) return std::nullopt;  // nothing but blank lines
    if (pending_ && !EmptyValue()) return std::nullopt;
    return std::move(doc_);
  }

 private:
  struct Open {
    uint32_t node;
    uint32_t last = kNoNode;
    std::size_t indent;
    bool mapping;
  };

  static bool Printable(char c) { return c >= 0x20 && c <= 0x7e; }
  // The first byte of a plain key or value: nothing that YAML reads as an
  // indicator there.
  static bool WordStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/';
  }

  bool Line(std::string_view text, int line) {
    if (text.empty()) return true;
    for (char c : text) {
      if (!Printable(c) || c == '#') return false;
    }
    std::size_t indent = text.find_first_not_of(' ');
    if (indent == std::string_view::npos || text.back() == ' ') return false;
    if (text.starts_with("---") || text.starts_with("...")) return false;
    const bool item = text[indent] == '-';
    std::size_t at;  // where the line's scalar (the key, or the item) starts
    std::size_t colon = 0;
    if (item) {
      if (indent + 1 >= text.size() || text[indent + 1] != ' ') return false;
      at = text.find_first_not_of(' ', indent + 1);
    } else {
      at = indent;
      if (!WordStart(text[at])) return false;
      colon = text.find(':', at);
      // Keys stay well inside the parser's bound on simple keys, and
      // without spaces.
      if (colon == std::string_view::npos || colon - at > 512) return false;
      if (text.substr(at, colon - at).find(' ') != std::string_view::npos) return false;
      if (colon + 1 < text.size() && text[colon + 1] != ' ') return false;
    }
    const int column = static_cast<int>(indent) + 1;

    if (pending_) {
      pending_ = false;
      if (indent > stack_.back().indent) {
        if (!OpenContainer(item, indent, line, column)) return false;
      } else {
        // A sequence at its key's indentation is left to the event parser.
        if (item && indent == stack_.back().indent) return false;
        if (!EmptyValue()) return false;
      }
    } else if (stack_.empty()) {
      if (indent != 0) return false;
      if (!OpenContainer(item, indent, line, column)) return false;
    }
    while (!stack_.empty() && stack_.back().indent > indent) stack_.pop_back();
    if (stack_.empty() || stack_.back().indent != indent || stack_.back().mapping == item) return false;

    if (item) return Scalar(text, at, line);
    RawNode key;
    key.line = line;
    key.column = column;
    key.value = Store(text.substr(at, colon - at));
    if (!Add(key)) return false;
    std::size_t value = text.find_first_not_of(' ', colon + 1);
    if (value == std::string_view::npos) {
      pending_ = true;
      pending_line_ = line;
      pending_column_ = static_cast<int>(colon) + 2;  // just past the colon
      return true;
    }
    return Scalar(text, value, line);
  }

  // A scalar from at to the end of the line.
  bool Scalar(std::string_view text, std::size_t at, int line) {
    RawNode n;
    n.line = line;
    n.column = static_cast<int>(at) + 1;
    std::string_view rest = text.substr(at);
    if (rest.front() == '\'') {
      if (rest.size() < 2 || rest.find('\'', 1) != rest.size() - 1) return false;
      n.plain = false;
      n.tag = "!";
      n.value = Store(rest.substr(1, rest.size() - 2));
      return Add(n);
    }
    if (!WordStart(rest.front()) || rest.find(':') != std::string_view::npos) return false;
    n.value = Store(rest);
    return Add(n);
  }

  bool EmptyValue() {
    RawNode n;
    n.line = pending_line_;
    n.column = pending_column_;
    return Add(n);
  }

  bool OpenContainer(bool sequence, std::size_t indent, int line, int column) {
    if (stack_.size() >= max_depth_) return false;
    RawNode n;
    n.kind = sequence ? RawKind::Sequence : RawKind::Mapping;
    n.line = line;
    n.column = column;
    if (!Add(n)) return false;
    stack_.push_back(Open{static_cast<uint32_t>(doc_.size_ - 1), kNoNode, indent, !sequence});
    return true;
  }

  // Appends the node as the next child of the innermost open container.
  bool Add(const RawNode& n) {
    if (doc_.size_ >= kNoNode - 1) return false;
    const uint32_t index = doc_.Append(n);
    if (!stack_.empty()) {
      Open& parent = stack_.back();
      if (parent.last == kNoNode) {
        doc_.mutable_node(parent.node).first_child = index;
      } else {
        doc_.mutable_node(parent.last).next_sibling = index;
      }
      parent.last = index;
      ++doc_.mutable_node(parent.node).child_count;
    }
    return true;
  }

  std::string_view Store(std::string_view t) { return doc_.arena_->Store(t.data(), t.size()); }

  std::string_view s_;
  std::size_t max_depth_;
  RawDocument doc_;
  std::vector<Open> stack_;
  // A key whose value is on the lines below, or empty.
  bool pending_ = false;
  int pending_line_ = 0;
  int pending_column_ = 0;
};

struct RawReader::Impl {
  yaml_parser_t parser{};
  std::string_view text;
  std::size_t max_depth = kRawMaxDepth;
  bool simple = true;  // the plain block reading may still be tried
  bool plainly = false;
  bool ended = false;
  Error failed;

  ~Impl() { yaml_parser_delete(&parser); }
};

RawReader::RawReader(std::string_view text, std::size_t max_depth, bool events_only)
    : impl_(std::make_unique<Impl>()) {
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  impl_->text = text;
  impl_->max_depth = max_depth;
  impl_->simple = !events_only;
}

RawReader::~RawReader() = default;

bool RawReader::read_plainly() const { return impl_->plainly; }

Result<std::optional<RawDocument>> RawReader::Next() {
  Impl& im = *impl_;
  if (!im.failed.empty()) return Fail(im.failed);
  if (im.ended) return std::optional<RawDocument>();
  if (im.simple) {
    im.simple = false;
    if (auto doc = SimpleBlockReader(im.text, im.max_depth).Read()) {
      im.ended = im.plainly = true;
      return doc;
    }
  }
  im.plainly = false;

  RawDocument doc;
  // Open containers: the node and its last child so far. The tree is built
  // without recursion, so depth costs heap, not stack.
  struct Open {
    uint32_t node;
    uint32_t last = kNoNode;
  };
  std::vector<Open> stack;
  bool inDocument = false;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&im.parser, &ev)) {
      im.failed = RawLineError(im.parser.problem_mark.line, im.parser.problem ? im.parser.problem : "cannot parse");
      return Fail(im.failed);
    }
    struct Deleter {
      yaml_event_t* e;
      ~Deleter() { yaml_event_delete(e); }
    } del{&ev};
    const std::size_t line0 = ev.start_mark.line;
    RawNode node;
    node.line = static_cast<int>(line0) + 1;
    node.column = static_cast<int>(ev.start_mark.column) + 1;
    bool opens = false;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        im.ended = true;
        return std::optional<RawDocument>();
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        continue;
      case YAML_DOCUMENT_END_EVENT:
        if (inDocument && doc.size_ > 0) return std::optional<RawDocument>(std::move(doc));
        continue;
      case YAML_ALIAS_EVENT:
        node.kind = RawKind::Alias;
        node.value = doc.arena_->Store(ev.data.alias.anchor);
        break;
      case YAML_SCALAR_EVENT:
        node.kind = RawKind::Scalar;
        node.anchor = doc.arena_->Store(ev.data.scalar.anchor);
        node.tag = doc.arena_->Store(ev.data.scalar.tag);
        node.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (node.tag.empty() && !node.plain) node.tag = "!";
        node.value = doc.arena_->Store(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        if (stack.size() >= im.max_depth) {
          im.failed = RawLineError(line0, "document nested too deeply");
          return Fail(im.failed);
        }
        node.kind = mapping ? RawKind::Mapping : RawKind::Sequence;
        node.anchor = doc.arena_->Store(mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
        node.tag = doc.arena_->Store(mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag);
        opens = true;
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        stack.pop_back();
        continue;
      default:
        continue;
    }
    if (doc.size_ >= kNoNode - 1) {
      im.failed = RawLineError(line0, "document has too many nodes");
      return Fail(im.failed);
    }
    const uint32_t index = doc.Append(node);
    if (!stack.empty()) {
      Open& parent = stack.back();
      if (parent.last == kNoNode) {
        doc.mutable_node(parent.node).first_child = index;
      } else {
        doc.mutable_node(parent.last).next_sibling = index;
      }
      parent.last = index;
      ++doc.mutable_node(parent.node).child_count;
    }
    if (opens) stack.push_back(Open{index});
  }
}

}  // namespace velmor::base::yaml
