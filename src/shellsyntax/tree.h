// A Bash command line as a syntax tree that callers can walk without
// knowing which parser built it. The tree is our own: statements with
// their command and redirections, calls with their words, words with their
// parts and byte offsets. Hook events parse every tool call's command line,
// and tool inputs come from agents, so a parse is bounded: the caller's
// context, a deadline and a byte budget shared by every nested parse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::shellsyntax {

// The line is not valid Bash (or holds a construct the parser misreads).
const base::Error& ErrSyntax();
// The line, or the nested parses drawing on one budget, ran over its
// bytes, its time or its nesting depth.
const base::Error& ErrOverBudget();

// What one analysis may spend on parsing. Nested parses (here-document
// bodies, `-c` arguments, backtick pieces) draw on the same budget, so a
// line cannot make its analysis quadratic by nesting itself.
struct Budget {
  std::chrono::steady_clock::time_point deadline;
  std::size_t bytes_left;
  int depth_left;

  static constexpr std::size_t kDefaultBytes = 4 << 20;
  static constexpr std::chrono::milliseconds kDefaultTime{250};
  static constexpr int kDefaultDepth = 8;
  static Budget Default() {
    return {std::chrono::steady_clock::now() + kDefaultTime, kDefaultBytes, kDefaultDepth};
  }
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

enum class Kind : std::uint8_t {
  kProgram,
  // One command with what applies to it as a whole: negation, background,
  // coprocess and redirections. Its first child is its command.
  kStatement,
  // A simple command: assignments in front, then its words.
  kCall,
  kAssignment,
  kRedirect,
  kWord,
  kPart,
  kPipeline,  // children: statements
  kList,      // children: statements joined by && or ||
  kOther,     // compound commands, tests, expansions' innards
};

enum class PartKind : std::uint8_t { kLiteral, kSingleQuoted, kDoubleQuoted, kOther };

struct Node {
  Kind kind = Kind::kOther;
  std::uint32_t start = 0;  // byte offsets in Tree::text()
  std::uint32_t end = 0;
  NodeId parent = kNoNode;
  NodeId first_child = kNoNode;
  NodeId next_sibling = kNoNode;

  // kStatement
  NodeId command = kNoNode;
  bool negated = false;
  bool background = false;
  bool coprocess = false;

  // kRedirect: its operator (">", ">>", "<>", "<<", "<<-", "<<<", ...),
  // descriptor number (-1 when none), target word (kNoNode for a
  // here-document) and, for a here-document, its body's offsets and
  // whether its delimiter was quoted (a quoted body is one literal).
  std::string_view op;
  int descriptor = -1;
  NodeId target = kNoNode;
  bool heredoc = false;
  bool heredoc_quoted = false;
  std::uint32_t body_start = 0;
  std::uint32_t body_end = 0;

  // kPart: a literal's raw text, a single-quoted part's content (dollar
  // for the $'...' form); a double-quoted part's inner parts are its
  // children.
  PartKind part = PartKind::kOther;
  bool dollar = false;
  std::string_view text;
};

class Tree {
 public:
  const std::string& text() const { return *text_; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  NodeId root() const { return 0; }
  std::size_t size() const { return nodes_.size(); }

  // The children of a node in order; those of one kind.
  std::vector<NodeId> Children(NodeId id) const;
  std::vector<NodeId> ChildrenOf(NodeId id, Kind kind) const;
  // A statement's redirections, in order.
  std::vector<NodeId> Redirects(NodeId statement) const { return ChildrenOf(statement, Kind::kRedirect); }
  // A call's words (command word first), assignments left out.
  std::vector<NodeId> Words(NodeId call) const { return ChildrenOf(call, Kind::kWord); }
  // A call's leading assignments.
  std::vector<NodeId> Assignments(NodeId call) const { return ChildrenOf(call, Kind::kAssignment); }
  // A word's parts, or a double-quoted part's inner parts.
  std::vector<NodeId> Parts(NodeId word) const { return ChildrenOf(word, Kind::kPart); }
  // The program's top-level statements.
  std::vector<NodeId> Statements() const { return Children(root()); }
  // A here-document's body as written (empty for other redirections).
  std::string_view HeredocBody(NodeId redirect) const;

  // Every node below root (root included), depth first, in source order;
  // visit(id) returns whether to descend into id's children. No recursion:
  // depth is the line's to choose.
  template <class Visit>
  void Walk(Visit&& visit) const {
    NodeId id = root();
    while (id != kNoNode) {
      if (visit(id) && nodes_[id].first_child != kNoNode) {
        id = nodes_[id].first_child;
        continue;
      }
      while (id != kNoNode && nodes_[id].next_sibling == kNoNode) id = nodes_[id].parent;
      if (id != kNoNode) id = nodes_[id].next_sibling;
    }
  }

 private:
  friend class TreeBuilder;
  // On the heap so that moving a tree keeps the views into it valid.
  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();
  std::vector<Node> nodes_;
};

// Parses text as one Bash program. Fails with ErrSyntax on any error in
// the tree, ErrOverBudget when the budget runs out, or the context's
// error.
base::Result<Tree> Parse(const base::Context& ctx, std::string_view text, Budget& budget);

// Literal text of a word (or of a double-quoted part's inner parts): the
// concatenation of its parts' texts; false (with empty text) when any part,
// at any level, is not literal.
struct Literal {
  std::string text;
  bool literal = false;
};
Literal LiteralParts(const Tree& tree, const std::vector<NodeId>& parts);

}  // namespace velmor::shellsyntax
