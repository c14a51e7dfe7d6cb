// A raw YAML node tree for formats whose own rules decide what is allowed:
// anchors and aliases are kept as facts, mapping keys stay in order with
// repeats, keys may be any node, and documents are read one at a time
// from the same stream. Only the nesting depth is bounded, so that a
// hostile file cannot exhaust the stack of a walk over the tree.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base::yaml {

enum class RawKind { Scalar, Sequence, Mapping, Alias };

struct RawNode {
  RawKind kind = RawKind::Scalar;
  // The node's tag as written in full ("tag:yaml.org,2002:str"), "!" for
  // a quoted scalar without one, empty when untagged.
  std::string tag;
  // The anchor the node carries, empty when none.
  std::string anchor;
  // A scalar's text, or the anchor an alias names.
  std::string value;
  // A scalar written without quotes or block style.
  bool plain = true;
  // 1-based position in the source.
  int line = 0;
  int column = 0;
  // Sequence items, or mapping keys and values in turn (key, value, ...).
  std::vector<RawNode> children;

  // Whether a scalar reads as null under the core schema: plain "", "~",
  // "null", "Null", "NULL" without a tag, or any scalar tagged null.
  bool IsNull() const;
};

// Sentinel of a stream without any document: "EOF".
const Error& ErrNoDocument();

// Deepest nesting RawReader accepts by default.
inline constexpr std::size_t kRawMaxDepth = 128;

class RawReader {
 public:
  // text must outlive the reader.
  explicit RawReader(std::string_view text, std::size_t max_depth = kRawMaxDepth);
  ~RawReader();
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  // The root node of the next document; nullopt at the end of the stream.
  // Errors read "yaml: line %d: %s"; once one is returned, every later call
  // returns it again.
  Result<std::optional<RawNode>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::base::yaml
