#include "base/yaml_tree.h"

#include <yaml.h>

#include <fmt/format.h>

namespace velmor::base::yaml {

namespace {

Error RawLineError(std::size_t line0, std::string_view text) {
  return Error::New(fmt::format("yaml: line {}: {}", line0 + 1, text));
}

std::string CString(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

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
  bool started = false;
  bool ended = false;
  Error failed;

  ~Impl() { yaml_parser_delete(&parser); }

  // One event; the caller deletes it.
  Status NextEvent(yaml_event_t& ev) {
    if (!yaml_parser_parse(&parser, &ev)) {
      failed = RawLineError(parser.problem_mark.line, parser.problem ? parser.problem : "cannot parse");
      return Fail(failed);
    }
    return Ok();
  }
};

RawReader::RawReader(std::string_view text, std::size_t max_depth) : impl_(std::make_unique<Impl>()) {
  yaml_parser_initialize(&impl_->parser);
  yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  impl_->max_depth = max_depth;
}

RawReader::~RawReader() = default;

Result<std::optional<RawNode>> RawReader::Next() {
  Impl& im = *impl_;
  if (!im.failed.empty()) return Fail(im.failed);
  if (im.ended) return std::optional<RawNode>();

  // Nodes under construction, outermost first; the tree is built without
  // recursion so that depth costs heap, not stack.
  std::vector<RawNode> stack;
  std::optional<RawNode> root;
  bool inDocument = false;
  for (;;) {
    yaml_event_t ev;
    VELMOR_TRY(im.NextEvent(ev));
    struct Deleter {
      yaml_event_t* e;
      ~Deleter() { yaml_event_delete(e); }
    } del{&ev};
    const std::size_t line0 = ev.start_mark.line;
    RawNode node;
    node.line = static_cast<int>(line0) + 1;
    node.column = static_cast<int>(ev.start_mark.column) + 1;
    bool complete = false;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
        continue;
      case YAML_STREAM_END_EVENT:
        im.ended = true;
        return std::optional<RawNode>();
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        continue;
      case YAML_DOCUMENT_END_EVENT:
        if (inDocument) return root;
        continue;
      case YAML_ALIAS_EVENT:
        node.kind = RawKind::Alias;
        node.value = CString(ev.data.alias.anchor);
        complete = true;
        break;
      case YAML_SCALAR_EVENT:
        node.kind = RawKind::Scalar;
        node.anchor = CString(ev.data.scalar.anchor);
        node.tag = CString(ev.data.scalar.tag);
        node.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (node.tag.empty() && !node.plain) node.tag = "!";
        node.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        complete = true;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        if (stack.size() >= im.max_depth) {
          im.failed = RawLineError(line0, "document nested too deeply");
          return Fail(im.failed);
        }
        node.kind = mapping ? RawKind::Mapping : RawKind::Sequence;
        node.anchor = CString(mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor);
        node.tag = CString(mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag);
        stack.push_back(std::move(node));
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        node = std::move(stack.back());
        stack.pop_back();
        complete = true;
        break;
      default:
        continue;
    }
    if (!complete) continue;
    if (stack.empty()) {
      root = std::move(node);
    } else {
      stack.back().children.push_back(std::move(node));
    }
  }
}

}  // namespace velmor::base::yaml
