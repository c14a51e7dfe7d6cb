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

struct RawReader::Impl {
  yaml_parser_t parser{};
  std::size_t max_depth = kRawMaxDepth;
  bool ended = false;
  Error failed;

  ~Impl() { yaml_parser_delete(&parser); }
};

RawReader::RawReader(std::string_view text, std::size_t max_depth) : impl_(std::make_unique<Impl>()) {
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  impl_->max_depth = max_depth;
}

RawReader::~RawReader() = default;

Result<std::optional<RawDocument>> RawReader::Next() {
  Impl& im = *impl_;
  if (!im.failed.empty()) return Fail(im.failed);
  if (im.ended) return std::optional<RawDocument>();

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
