// A strict YAML layer: one document of mappings, sequences and scalars,
// read through the event parser and kept as a tree. What YAML allows but
// configuration files here never need is refused with the line it stands
// on: duplicate keys, anchors and aliases, keys that are not scalars,
// several documents, and tags outside the core schema. Models check the
// keys they define with CheckKeys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmor::base::yaml {

enum class Kind { Null, Scalar, Sequence, Mapping };

// How a scalar reads under the core schema.
enum class ScalarType { Null, Bool, Int, Float, String };

class Node {
 public:
  // An absent value (an empty document, or a key without a value).
  Node() = default;

  // A scalar that is text whatever it looks like ("true" stays text).
  static Node Text(std::string value);
  // A scalar read as written: "true", "12" and "null" resolve as such.
  static Node Plain(std::string value);
  static Node Mapping();
  static Node Sequence();

  Kind kind() const { return kind_; }
  bool IsMapping() const { return kind_ == Kind::Mapping; }
  bool IsSequence() const { return kind_ == Kind::Sequence; }
  bool IsScalar() const { return kind_ == Kind::Scalar; }
  // An absent value or a scalar that reads as null ("", "~", "null").
  bool IsNull() const;
  ScalarType Resolve() const;

  // 1-based position in the source; 0 for nodes built in code.
  int line() const { return line_; }
  int column() const { return column_; }

  // The text of a scalar as written (for plain scalars), or its decoded
  // text (for quoted ones).
  const std::string& value() const { return value_; }

  const std::vector<Node>& items() const { return items_; }
  std::vector<Node>& items() { return items_; }
  const std::vector<std::pair<Node, Node>>& entries() const { return entries_; }
  std::vector<std::pair<Node, Node>>& entries() { return entries_; }

  // The value under a key of a mapping, null when absent or not a mapping.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Replaces the value under key, or appends the entry (a mapping only).
  void Set(std::string_view key, Node value);
  // Removes the entry under key; false when there was none.
  bool Remove(std::string_view key);
  void Append(Node item) { items_.push_back(std::move(item)); }

  // Typed reads; the errors name the node's line.
  // Any scalar as its text; null reads as "".
  Result<std::string> AsText() const;
  Result<bool> AsBool() const;
  Result<int64_t> AsInt() const;

  // An error "yaml: line %d: <text>" at this node (without a line when the
  // node was built in code).
  Error ErrorAt(std::string_view text) const;

 private:
  friend class Builder;
  Kind kind_ = Kind::Null;
  std::string value_;
  // The scalar was quoted or tagged as text, so it never resolves to
  // another type.
  bool text_ = false;
  int line_ = 0;
  int column_ = 0;
  std::vector<Node> items_;
  std::vector<std::pair<Node, Node>> entries_;
};

// Parses one YAML document. An empty input is a Null node. Errors read
// "yaml: line %d: %s".
Result<Node> Parse(std::string_view text);

// Fails on the first key of the mapping that is not among allowed:
// "yaml: line %d: unknown key %q". A node that is not a mapping passes.
Status CheckKeys(const Node& mapping, std::initializer_list<std::string_view> allowed);
Status CheckKeys(const Node& mapping, const std::vector<std::string>& allowed);

// Writes the node as a block-style YAML document. Text scalars that would
// read back as another type are quoted.
Result<std::string> Emit(const Node& node);

}  // namespace velmor::base::yaml
