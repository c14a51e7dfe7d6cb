// A raw YAML node tree for formats whose own rules decide what is allowed:
// anchors and aliases are kept as facts, mapping keys stay in order with
// repeats, keys may be any node, and documents are read one at a time
// from the same stream. Only the nesting depth is bounded, so that a
// hostile file cannot exhaust the stack of a walk over the tree.
//
// The nodes of a document live in one flat table and their texts in one
// arena, so that building a large document moves no strings around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base::yaml {

enum class RawKind : uint8_t { Scalar, Sequence, Mapping, Alias };

inline constexpr uint32_t kNoNode = UINT32_MAX;

struct RawNode {
  RawKind kind = RawKind::Scalar;
  // A scalar written without quotes or block style.
  bool plain = true;
  // 1-based position in the source.
  int line = 0;
  int column = 0;
  // The node's tag as written in full ("tag:yaml.org,2002:str"), "!" for
  // a quoted scalar without one, empty when untagged.
  std::string_view tag;
  // The anchor the node carries, empty when none.
  std::string_view anchor;
  // A scalar's text, or the anchor an alias names.
  std::string_view value;
  // Sequence items, or mapping keys and values in turn (key, value, ...),
  // as a chain through the document's node table.
  uint32_t first_child = kNoNode;
  uint32_t next_sibling = kNoNode;
  uint32_t child_count = 0;

  // Whether a scalar reads as null under the core schema: plain "", "~",
  // "null", "Null", "NULL" without a tag, or any scalar tagged null.
  bool IsNull() const;
};

// One document: its nodes and the texts they view. Move-only; the views
// stay valid as long as the document.
class RawDocument {
 public:
  RawDocument();
  ~RawDocument();
  RawDocument(RawDocument&&) noexcept;
  RawDocument& operator=(RawDocument&&) noexcept;

  const RawNode& root() const { return node(0); }
  const RawNode& node(uint32_t index) const { return chunks_[index >> kChunkBits][index & (kChunkSize - 1)]; }
  std::size_t size() const { return size_; }

  // The children of n in order.
  class ChildRange {
   public:
    class iterator {
     public:
      iterator(const RawDocument* d, uint32_t i) : d_(d), i_(i) {}
      const RawNode& operator*() const { return d_->node(i_); }
      iterator& operator++() {
        i_ = d_->node(i_).next_sibling;
        return *this;
      }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }

     private:
      const RawDocument* d_;
      uint32_t i_;
    };
    ChildRange(const RawDocument* d, uint32_t first) : d_(d), first_(first) {}
    iterator begin() const { return {d_, first_}; }
    iterator end() const { return {d_, kNoNode}; }

   private:
    const RawDocument* d_;
    uint32_t first_;
  };
  ChildRange Children(const RawNode& n) const { return ChildRange(this, n.first_child); }

 private:
  friend class RawReader;
  friend class SimpleBlockReader;
  // Nodes in fixed chunks, so that a growing document never copies them.
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  RawNode& mutable_node(uint32_t index) { return chunks_[index >> kChunkBits][index & (kChunkSize - 1)]; }
  uint32_t Append(const RawNode& n);
  std::vector<std::unique_ptr<RawNode[]>> chunks_;
  std::size_t size_ = 0;
  struct Arena;
  std::unique_ptr<Arena> arena_;
};

// Sentinel of a stream without any document: "EOF".
const Error& ErrNoDocument();

// Deepest nesting RawReader accepts by default.
inline constexpr std::size_t kRawMaxDepth = 128;

class RawReader {
 public:
  // text must outlive the reader. Plain block documents (see
  // yaml_tree.cpp) are read without the event parser unless events_only;
  // the tree is the same either way.
  explicit RawReader(std::string_view text, std::size_t max_depth = kRawMaxDepth, bool events_only = false);
  ~RawReader();
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  // The next document; nullopt at the end of the stream. Errors read
  // "yaml: line %d: %s"; once one is returned, every later call returns it
  // again.
  Result<std::optional<RawDocument>> Next();

  // Whether the document Next returned last was read without the event
  // parser.
  bool read_plainly() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::base::yaml
