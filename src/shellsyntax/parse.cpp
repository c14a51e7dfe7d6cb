// Builds our tree from the grammar's: one cursor walk, an explicit stack,
// no recursion but for the bounded re-parse of merged backtick
// substitutions. The grammar's known misreadings are mended here, so
// that no caller sees them.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shellsyntax/tree.h"

// The generated grammar's C entry point; the tree-sitter header does not declare it.
extern "C" const TSLanguage* tree_sitter_bash(void);

namespace velmor::shellsyntax {

// The answer for a line the grammar refuses, and for a stray reserved word that mendPrefixWords
// finds.
const base::Error& ErrSyntax() {
  static const base::Error e = base::Error::Sentinel("shell syntax error");
  return e;
}

// Returned when the bytes, the deadline or the nesting depth of the Budget run out, so a caller
// can tell a costly line from a wrong one.
const base::Error& ErrOverBudget() {
  static const base::Error e = base::Error::Sentinel("shell line over its parse budget");
  return e;
}

namespace parse {
namespace {

// One parser per thread, reset between lines: making one costs more than
// parsing a typical command line.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
// Nested builds for backticks share this parser with the outer one. That works because the outer
// parse has finished by then and its TSTree does not depend on the parser.
TSParser* threadParser() {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
    std::unique_ptr<TSParser, ParserDeleter> p(ts_parser_new());
    ts_parser_set_language(p.get(), tree_sitter_bash());
    return p;
  }();
  // A parse stopped by onProgress would otherwise be resumed by the next call, mixing the old line
  // into the new one.
  ts_parser_reset(parser.get());
  return parser.get();
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// What onProgress needs to decide, and its answer to Build: over_time is set only when the
// deadline stopped the parse, so that this is not reported as a syntax error.
struct Progress {
  const base::Context* ctx;
  std::chrono::steady_clock::time_point deadline;
  // A line holding "<>" may carry the one error node we mend, so an error
  // cannot end its parse early.
  bool errors_may_mend;
  bool over_time = false;
};

// Returning true stops the parse, and Build then gets no tree. Build asks the context first, then
// over_time, and takes what is left as a syntax error.
bool onProgress(TSParseState* state) {
  auto* p = static_cast<Progress*>(state->payload);
  if (p->ctx->Done()) return true;
  if (std::chrono::steady_clock::now() > p->deadline) {
    p->over_time = true;
    return true;
  }
  // Any error node fails the line anyway; stop paying for recovery.
  return state->has_error && !p->errors_may_mend;
}

struct Input {
  std::string_view text;
};
// Hands the parser the whole rest of the text as one chunk: for a text of 10 bytes asked at byte
// 4, the 6 bytes from there. A length of zero marks the end. The viewed text must stay in place
// while the parse runs.
const char* readInput(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
  auto* in = static_cast<Input*>(payload);
  if (byte >= in->text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(in->text.size() - byte);
  return in->text.data() + byte;
}


template <std::size_t N>
bool oneOf(const char* type, const char* const (&types)[N]) {
  for (const char* t : types) {
    if (std::strcmp(type, t) == 0) return true;
  }
  return false;
}

// Grammar nodes that stand where a command stands.
constexpr const char* kCommandLike[] = {
    "command",          "pipeline",          "list",           "subshell",
    "compound_statement", "if_statement",    "while_statement", "for_statement",
    "c_style_for_statement", "case_statement", "function_definition", "test_command",
    "negated_command",  "variable_assignments", "declaration_command", "unset_command",
    "redirected_statement",
};
// A match makes enter open a statement, or fill one that is waiting for its command.
bool isCommandLike(const char* type) { return oneOf(type, kCommandLike); }

// Grammar nodes that are a word or a part of one.
constexpr const char* kWordLike[] = {
    "word",          "number",          "string",         "raw_string",
    "ansi_c_string", "translated_string", "concatenation", "simple_expansion",
    "expansion",     "command_substitution", "process_substitution", "arithmetic_expansion",
    "brace_expression",
};
// A match becomes a part, inside a new word unless one is already open.
bool isWordLike(const char* type) { return oneOf(type, kWordLike); }

}  // namespace
}  // namespace parse

// Our tree under construction: children kept as vectors so that mends can
// move them, linked into first_child/next_sibling at the end.
class TreeBuilder {
 public:
  // Both references are kept, so they must outlive the builder. Nested builders get the same
  // budget, so their work counts against the same line.
  TreeBuilder(const base::Context& ctx, Budget& budget) : ctx_(ctx), budget_(budget) {}

  base::Result<Tree> Build(std::string_view text);

 private:
  // The state of one open grammar level. enter reads the frame of the level it stands in and fills
  // a new one for the node's children; the stack of frames in Build follows the cursor's depth.
  struct Frame {
    NodeId attach;             // where our nodes for the grammar's children go
    NodeId pending_statement;  // a statement still waiting for its command
    NodeId redirect;           // the redirection being read, if any
    NodeId last_statement;     // for a following "&"
  };

  // Adding can move the nodes, so a Node reference taken before a call is dead after it; keep ids
  // instead. nodes_ and kids_ grow together and share their index. With kNoNode as parent the node
  // is in no child list until someone puts it there.
  NodeId add(Kind kind, NodeId parent, uint32_t start, uint32_t end) {
    Node n;
    n.kind = kind;
    n.start = start;
    n.end = end;
    n.parent = parent;
    tree_.nodes_.push_back(n);
    kids_.emplace_back();
    auto id = static_cast<NodeId>(tree_.nodes_.size() - 1);
    if (parent != kNoNode) kids_[parent].push_back(id);
    return id;
  }
  // The view points into the tree's own copy of the text, which must not change once nodes hold
  // such views.
  std::string_view slice(uint32_t start, uint32_t end) const {
    return std::string_view((*tree_.text_)).substr(start, end - start);
  }
  // The nearest statement at or above the node, or kNoNode when the climb passes the root.
  NodeId enclosingStatement(NodeId id) const {
    while (id != kNoNode && tree_.nodes_[id].kind != Kind::kStatement) id = tree_.nodes_[id].parent;
    return id;
  }
  // Tells where a part can be added directly. Elsewhere, as under a call or inside a substitution,
  // a word must be opened first.
  bool attachesParts(NodeId id) const {
    const Node& n = tree_.nodes_[id];
    return n.kind == Kind::kWord || (n.kind == Kind::kPart && n.part == PartKind::kDoubleQuoted);
  }

  // Returns whether to descend, and the frame for the children.
  base::Result<bool> enter(TSTreeCursor& cursor, Frame& frame, Frame& child);
  // Returns false when there is only one substitution, which the caller then walks as usual.
  base::Result<bool> graftBackticks(NodeId part, uint32_t inner_start, uint32_t inner_end);
  void mendListRedirects();
  void mendHeredocContinuations();
  bool mendPrefixWords();
  void link();

  const base::Context& ctx_;
  Budget& budget_;
  Tree tree_;
  // Children by node id, the authority on the tree's shape until link() writes the sibling links.
  std::vector<std::vector<NodeId>> kids_;
};

// Turns the grammar node under the cursor into nodes of ours. True means go down with child as the
// new frame, false means the node is dealt with, and an error fails the whole line. The order of
// the tests matters: redirections and their inner nodes are taken before the general word and
// command cases could claim them.
base::Result<bool> TreeBuilder::enter(TSTreeCursor& cursor, Frame& frame, Frame& child) {
  TSNode n = ts_tree_cursor_current_node(&cursor);
  const char* type = ts_node_type(n);
  uint32_t start = ts_node_start_byte(n);
  uint32_t end = ts_node_end_byte(n);
  // By default the children attach where this node would have. Nodes that leave no trace of their
  // own, such as command_name, rely on it.
  child = Frame{frame.attach, kNoNode, kNoNode, kNoNode};

  // The parser's recovery puts in a token that the text lacks; the line itself is still
  // incomplete.
  if (ts_node_is_missing(n)) return std::unexpected(ErrSyntax());
  if (ts_node_is_error(n)) {
    // `<>` reads as "<" followed by an error node holding ">".
    if (frame.redirect != kNoNode) {
      Node& r = tree_.nodes_[frame.redirect];
      // The operator must end exactly where the error begins: in "cat <> f" the "<" is byte 4 and
      // the error byte 5. With a space between them the line stays an error.
      bool adjacent = !r.op.empty() && r.op.data() + r.op.size() == (*tree_.text_).data() + start;
      if (r.op == "<" && adjacent && slice(start, end) == ">") {
        r.op = "<>";
        return false;
      }
    }
    return std::unexpected(ErrSyntax());
  }

  if (!ts_node_is_named(n)) {
    std::string_view token = slice(start, end);
    if (frame.redirect != kNoNode) {
      Node& r = tree_.nodes_[frame.redirect];
      // Only the first token is the operator. A pipe or list token can stand inside a
      // here-document's redirection, where it belongs to the command that follows the delimiter.
      if (r.op.empty() && token != "|" && token != "&&" && token != "||") r.op = token;
    } else if (token == "&" && frame.last_statement != kNoNode) {
      // The "&" comes after its statement as a sibling, so the frame has to remember the last one
      // opened.
      tree_.nodes_[frame.last_statement].background = true;
    }
    return false;
  }
  if (std::strcmp(type, "comment") == 0) return false;

  // Copied: adding nodes moves them.
  const Kind parent_kind = tree_.nodes_[frame.attach].kind;

  // Redirections belong to the statement they stand in, wherever the
  // grammar hangs them.
  if (std::strcmp(type, "file_redirect") == 0 || std::strcmp(type, "heredoc_redirect") == 0 ||
      std::strcmp(type, "herestring_redirect") == 0) {
    // A redirection met inside a call climbs to the call's statement. With no statement above, it
    // stays where it was found.
    NodeId owner = enclosingStatement(frame.attach);
    if (owner == kNoNode) owner = frame.attach;
    NodeId r = add(Kind::kRedirect, owner, start, end);
    Node& rn = tree_.nodes_[r];
    rn.heredoc = std::strcmp(type, "heredoc_redirect") == 0;
    // Set before the children are read, so the operator token that follows finds op filled and
    // leaves it alone.
    if (std::strcmp(type, "herestring_redirect") == 0) rn.op = "<<<";
    child = Frame{r, kNoNode, r, kNoNode};
    return true;
  }
  // Holds only for direct children of the redirection; deeper frames carry no redirect.
  if (frame.redirect != kNoNode && frame.attach == frame.redirect) {
    Node& r = tree_.nodes_[frame.redirect];
    if (std::strcmp(type, "file_descriptor") == 0) {
      std::string_view digits = slice(start, end);
      int fd = 0;
      // Stops growing once past 100000, so a long run of digits cannot overflow: 1234567 ends as
      // 123456.
      for (char c : digits) fd = fd > 100000 ? fd : fd * 10 + (c - '0');
      r.descriptor = fd;
      return false;
    }
    if (std::strcmp(type, "heredoc_start") == 0) {
      std::string_view delim = slice(start, end);
      // A quote or backslash anywhere in the delimiter, as in <<'EOF' or <<\EOF, makes Bash take
      // the body without expansion.
      r.heredoc_quoted = delim.find_first_of("'\"\\") != std::string_view::npos;
      if (r.op.empty()) r.op = "<<";
      return false;
    }
    if (std::strcmp(type, "heredoc_body") == 0) {
      // The body is kept as a byte range, from which HeredocBody cuts it.
      r.body_start = start;
      r.body_end = end;
      // An unquoted body's substitutions run: walk them.
      child = Frame{frame.redirect, kNoNode, kNoNode, kNoNode};
      return true;
    }
    if (std::strcmp(type, "heredoc_end") == 0 || std::strcmp(type, "heredoc_content") == 0) return false;
  }
  // The same plain text met below the body's frame, which no longer has redirect set.
  if (std::strcmp(type, "heredoc_content") == 0) return false;

  // A lone "x=1" counts as a command. In "x=1 make" the assignment already stands in a call and is
  // handled further down.
  if (parse::isCommandLike(type) || (std::strcmp(type, "variable_assignment") == 0 && parent_kind != Kind::kCall)) {
    // A wrapper such as "!" opens the statement before its command is seen. The first command
    // fills it, so "! grep x f" is one negated statement; once it has a command, another one opens
    // a statement of its own.
    NodeId s = frame.pending_statement;
    if (s == kNoNode || tree_.nodes_[s].command != kNoNode) {
      s = add(Kind::kStatement, frame.attach, start, end);
      frame.last_statement = s;
    }
    if (std::strcmp(type, "redirected_statement") == 0) {
      child = Frame{s, s, kNoNode, kNoNode};
      return true;
    }
    if (std::strcmp(type, "negated_command") == 0) {
      tree_.nodes_[s].negated = true;
      child = Frame{s, s, kNoNode, kNoNode};
      return true;
    }
    // Subshells, loops, conditionals and the like stay kOther, yet still are their statement's
    // command.
    Kind kind = Kind::kOther;
    if (std::strcmp(type, "command") == 0 || std::strcmp(type, "variable_assignments") == 0) {
      kind = Kind::kCall;
    } else if (std::strcmp(type, "pipeline") == 0) {
      kind = Kind::kPipeline;
    } else if (std::strcmp(type, "list") == 0) {
      kind = Kind::kList;
    } else if (std::strcmp(type, "variable_assignment") == 0) {
      kind = Kind::kCall;
    }
    NodeId c = add(kind, s, start, end);
    tree_.nodes_[s].command = c;
    // A bare assignment gets a call around it, the same shape as an assignment before a command
    // name.
    if (std::strcmp(type, "variable_assignment") == 0) {
      NodeId a = add(Kind::kAssignment, c, start, end);
      child = Frame{a, kNoNode, kNoNode, kNoNode};
    } else {
      child = Frame{c, kNoNode, kNoNode, kNoNode};
    }
    return true;
  }
  if (std::strcmp(type, "variable_assignment") == 0) {
    NodeId a = add(Kind::kAssignment, frame.attach, start, end);
    child = Frame{a, kNoNode, kNoNode, kNoNode};
    return true;
  }
  if (std::strcmp(type, "command_name") == 0) return true;  // its word stands in its place
  // The name gets no node; the assignment's range covers it, and its children hold the value.
  if (std::strcmp(type, "variable_name") == 0 && parent_kind == Kind::kAssignment) return false;

  if (parse::isWordLike(type) || (std::strcmp(type, "string_content") == 0 && attachesParts(frame.attach))) {
    NodeId holder = frame.attach;
    bool concatenation = std::strcmp(type, "concatenation") == 0;
    // No word is open here, so one is made. In a redirection other than a here-document, the first
    // word becomes the target.
    if (!attachesParts(holder)) {
      holder = add(Kind::kWord, holder, start, end);
      Node& holder_parent = tree_.nodes_[tree_.nodes_[holder].parent];
      if (holder_parent.kind == Kind::kRedirect && !holder_parent.heredoc && holder_parent.target == kNoNode) {
        holder_parent.target = holder;
      }
      // Only the word is made now; the pieces come as its children. a"b"$c becomes one word with
      // three parts.
      if (concatenation) {
        child = Frame{holder, kNoNode, kNoNode, kNoNode};
        return true;
      }
    } else if (concatenation) {
      return true;  // a concatenation's parts stand in its place
    }
    NodeId p = add(Kind::kPart, holder, start, end);
    Node& pn = tree_.nodes_[p];
    if (std::strcmp(type, "word") == 0 || std::strcmp(type, "number") == 0 ||
        std::strcmp(type, "string_content") == 0) {
      pn.part = PartKind::kLiteral;
      pn.text = slice(start, end);
      return false;
    }
    if (std::strcmp(type, "raw_string") == 0) {
      pn.part = PartKind::kSingleQuoted;
      // Drops the quotes: 'ab' is four bytes, of which the middle two are kept. The length test
      // keeps the range from turning negative.
      pn.text = end - start >= 2 ? slice(start + 1, end - 1) : std::string_view();
      return false;
    }
    if (std::strcmp(type, "ansi_c_string") == 0) {
      // $'...': its content as written, escapes and all.
      pn.part = PartKind::kSingleQuoted;
      pn.dollar = true;
      pn.text = end - start >= 3 ? slice(start + 2, end - 1) : std::string_view();
      return false;
    }
    // Unlike the quoted forms above, these keep their full source text, delimiters included; the
    // contents come as children.
    pn.part = std::strcmp(type, "string") == 0 ? PartKind::kDoubleQuoted : PartKind::kOther;
    pn.text = slice(start, end);
    if (std::strcmp(type, "command_substitution") == 0 && end - start >= 2 && (*tree_.text_)[start] == '`') {
      // The graft may add nodes, after which pn must not be used. When it returns true the
      // children are already in place, and going down would add the misread ones too.
      auto grafted = graftBackticks(p, start + 1, end - 1);
      if (!grafted) return std::unexpected(grafted.error());
      if (*grafted) return false;
    }
    child = Frame{p, kNoNode, kNoNode, kNoNode};
    return true;
  }

  // Loops, conditionals, tests and the innards of expansions: walked
  // through.
  NodeId o = add(Kind::kOther, frame.attach, start, end);
  child = Frame{o, kNoNode, kNoNode, kNoNode};
  return true;
}

// Parses each hidden substitution with a builder of its own and copies the nodes under part, so
// that one part holds the statements of them all, in order.
base::Result<bool> TreeBuilder::graftBackticks(NodeId part, uint32_t inner_start, uint32_t inner_end) {
  // The grammar reads "`a` `b`" as one substitution whose text holds the
  // inner backticks, hiding `b` behind a word. Split at unescaped
  // backticks: the even pieces are the substitutions' bodies.
  std::vector<std::pair<uint32_t, uint32_t>> pieces;
  uint32_t piece = inner_start;
  for (uint32_t i = inner_start; i < inner_end; ++i) {
    char c = (*tree_.text_)[i];
    // An escaped backtick belongs to a substitution nested deeper, so the character after a
    // backslash is skipped.
    if (c == '\\') {
      ++i;
    } else if (c == '`') {
      pieces.emplace_back(piece, i);
      piece = i + 1;
    }
  }
  if (pieces.empty()) return false;
  pieces.emplace_back(piece, inner_end);
  // For the line "`ls` `rm x`" the pieces are "ls", a space and "rm x". Pieces 0 and 2 are parsed;
  // the odd ones are text between substitutions and are passed over.
  for (std::size_t k = 0; k < pieces.size(); k += 2) {
    auto [from, to] = pieces[k];
    // Bounds the recursion, as a piece may hold backticks again. The depth is given back before
    // the result is checked, so a failure restores it as well; the bytes the piece costs are not
    // given back.
    if (budget_.depth_left <= 0) return std::unexpected(ErrOverBudget());
    --budget_.depth_left;
    TreeBuilder nested(ctx_, budget_);
    auto sub = nested.Build(slice(from, to));
    ++budget_.depth_left;
    if (!sub) return std::unexpected(sub.error());
    const Tree& t = *sub;
    auto base = static_cast<NodeId>(tree_.nodes_.size());
    // The piece's root is replaced by part, so its other nodes move down one place: with base 20,
    // node 1 becomes 20 and node 3 becomes 22.
    auto map = [&](NodeId id) { return id == kNoNode ? kNoNode : id == 0 ? part : base + id - 1; };
    // Views into the piece's text move to the same bytes of ours; an
    // operator the builder spelled itself ("<>", "<<<") stays as it is.
    const std::string& piece_text = *t.text_;
    auto rebase = [&](std::string_view v) {
      if (v.data() < piece_text.data() || v.data() > piece_text.data() + piece_text.size()) return v;
      auto at = static_cast<uint32_t>(v.data() - piece_text.data()) + from;
      return slice(at, at + static_cast<uint32_t>(v.size()));
    };
    for (NodeId id = 1; id < t.nodes_.size(); ++id) {
      Node n = t.nodes_[id];
      n.start += from;
      n.end += from;
      n.body_start += from;
      n.body_end += from;
      n.parent = map(n.parent);
      n.command = map(n.command);
      n.target = map(n.target);
      // Old links would be meaningless here. The loop below copies the child order into kids_
      // instead, and link() makes the links anew.
      n.first_child = n.next_sibling = kNoNode;
      n.op = rebase(n.op);
      n.text = rebase(n.text);
      tree_.nodes_.push_back(n);
      kids_.emplace_back();
    }
    // A second pass, because a child list can name nodes with higher ids than its owner, and all
    // of them should be in place first.
    for (NodeId id = 0; id < t.nodes_.size(); ++id) {
      for (NodeId c = t.nodes_[id].first_child; c != kNoNode; c = t.nodes_[c].next_sibling) {
        if (id == 0) tree_.nodes_[map(c)].parent = part;
        kids_[map(id)].push_back(map(c));
      }
    }
  }
  return true;
}

// Moves redirections from a statement whose command is a list or pipeline to the last simple or
// compound command in it. No nodes are added here, so the references held in the loop stay good.
void TreeBuilder::mendListRedirects() {
  // `cd app && python3 <<'EOF'`: the grammar hangs the here-document on
  // the whole list; Bash gives it to the last command.
  auto lastStatement = [&](NodeId command) {
    NodeId last = kNoNode;
    for (NodeId k : kids_[command]) {
      if (tree_.nodes_[k].kind == Kind::kStatement) last = k;
    }
    return last;
  };
  for (NodeId s = 0; s < tree_.nodes_.size(); ++s) {
    Node& sn = tree_.nodes_[s];
    if (sn.kind != Kind::kStatement || sn.command == kNoNode) continue;
    Kind k = tree_.nodes_[sn.command].kind;
    if (k != Kind::kList && k != Kind::kPipeline) continue;
    std::vector<NodeId> moved;
    std::erase_if(kids_[s], [&](NodeId c) {
      if (tree_.nodes_[c].kind != Kind::kRedirect) return false;
      moved.push_back(c);
      return true;
    });
    if (moved.empty()) continue;
    NodeId target = lastStatement(sn.command);
    // The last statement may itself be a list or pipeline, so go down until it is not. A brace
    // group or subshell ends the descent and keeps the redirection as a whole.
    while (target != kNoNode) {
      NodeId cmd = tree_.nodes_[target].command;
      if (cmd == kNoNode) break;
      Kind ck = tree_.nodes_[cmd].kind;
      if (ck != Kind::kList && ck != Kind::kPipeline) break;
      NodeId deeper = lastStatement(cmd);
      if (deeper == kNoNode) break;
      target = deeper;
    }
    // Nothing inside can take them, so they go back where they were.
    if (target == kNoNode) target = s;
    for (NodeId r : moved) {
      tree_.nodes_[r].parent = target;
      kids_[target].push_back(r);
    }
  }
}

void TreeBuilder::mendHeredocContinuations() {
  // `cat <<EOF | x` and `cat <<EOF && x`: the grammar puts what follows
  // the here-document's delimiter inside its redirection. Bash reads a
  // pipeline or list whose first command is the one with the
  // here-document.
  const auto count = static_cast<NodeId>(tree_.nodes_.size());
  // The count is fixed beforehand because the loop adds nodes; those are statements, pipelines and
  // lists, never redirections.
  for (NodeId r = 0; r < count; ++r) {
    if (tree_.nodes_[r].kind != Kind::kRedirect || !tree_.nodes_[r].heredoc) continue;
    std::vector<NodeId> rest;
    // Direct statement children are the continuation. Substitutions in the body hang below words
    // and parts, so they are not caught here.
    std::erase_if(kids_[r], [&](NodeId c) {
      if (tree_.nodes_[c].kind != Kind::kStatement) return false;
      rest.push_back(c);
      return true;
    });
    NodeId s = tree_.nodes_[r].parent;
    if (rest.empty() || s == kNoNode || tree_.nodes_[s].kind != Kind::kStatement) {
      for (NodeId c : rest) kids_[r].push_back(c);
      continue;
    }
    // The old statement keeps its id, its place and its flags, and becomes the holder of the
    // joined command. The new one takes over its command and children, here-document included.
    // Their parent fields lag behind until link().
    NodeId first = add(Kind::kStatement, kNoNode, tree_.nodes_[s].start, tree_.nodes_[r].end);
    tree_.nodes_[first].command = tree_.nodes_[s].command;
    kids_[first] = std::move(kids_[s]);
    kids_[s].clear();
    NodeId rest_command = tree_.nodes_[rest.front()].command;
    // For "cat <<EOF | grep x" the grep statement moves up beside cat in one flat pipeline.
    // Otherwise the statements join as a list.
    bool pipe = rest.size() == 1 && rest_command != kNoNode && tree_.nodes_[rest_command].kind == Kind::kPipeline;
    NodeId joined = add(pipe ? Kind::kPipeline : Kind::kList, s, tree_.nodes_[s].start, tree_.nodes_[s].end);
    tree_.nodes_[s].command = joined;
    kids_[joined].push_back(first);
    // The stages also remain in the child list of the discarded pipeline. The joined node has the
    // higher id, so link() handles it later and its links win.
    for (NodeId c : pipe ? kids_[rest_command] : rest) kids_[joined].push_back(c);
  }
}

// Works on the child lists only, so it must run before link(). False means that the line is a
// syntax error.
bool TreeBuilder::mendPrefixWords() {
  // `time` and `coproc` read as command names; the call is what follows.
  // A reserved word that closes or continues a compound command (a stray
  // `fi`) also reads as one, where Bash sees a syntax error.
  auto literalWord = [&](NodeId w) -> std::string_view {
    // Only a word of one unquoted part counts, so a quoted "time" stays an ordinary command name.
    if (kids_[w].size() != 1) return {};
    const Node& p = tree_.nodes_[kids_[w][0]];
    return p.kind == Kind::kPart && p.part == PartKind::kLiteral ? p.text : std::string_view();
  };
  for (NodeId c = 0; c < tree_.nodes_.size(); ++c) {
    if (tree_.nodes_[c].kind != Kind::kCall) continue;
    auto& kids = kids_[c];
    // Assignments may come before the name, so the first word is looked for rather than the first
    // child.
    auto first = std::find_if(kids.begin(), kids.end(), [&](NodeId k) { return tree_.nodes_[k].kind == Kind::kWord; });
    // Loops because prefixes can follow one another, and a reserved word may stand behind them.
    // For "time -p make" two words go and the call keeps "make".
    while (first != kids.end()) {
      std::string_view name = literalWord(*first);
      if (name == "time") {
        first = kids.erase(first);
        while (first != kids.end() && (literalWord(*first) == "-p" || literalWord(*first) == "--")) first = kids.erase(first);
      } else if (name == "coproc") {
        first = kids.erase(first);
        NodeId s = tree_.nodes_[c].parent;
        if (s != kNoNode && tree_.nodes_[s].kind == Kind::kStatement) tree_.nodes_[s].coprocess = true;
      } else if (name == "then" || name == "else" || name == "elif" || name == "fi" || name == "do" ||
                 name == "done" || name == "esac" || name == "}") {
        return false;
      } else {
        // An ordinary command name ends the search; later words are arguments, so "echo fi"
        // passes.
        break;
      }
    }
  }
  return true;
}

// Writes the sibling links from kids_ and corrects each child's parent. Ids are taken in rising
// order, so where two lists name a child, the later node gets it. Words erased by the mends stay
// in nodes_ but are no longer reached.
void TreeBuilder::link() {
  for (NodeId id = 0; id < tree_.nodes_.size(); ++id) {
    const auto& kids = kids_[id];
    tree_.nodes_[id].first_child = kids.empty() ? kNoNode : kids[0];
    for (std::size_t i = 0; i < kids.size(); ++i) {
      Node& k = tree_.nodes_[kids[i]];
      k.parent = id;
      k.next_sibling = i + 1 < kids.size() ? kids[i + 1] : kNoNode;
    }
  }
}

// Parses one text, walks it and mends the result. The tree is moved out at the end, so a builder
// serves for one call.
base::Result<Tree> TreeBuilder::Build(std::string_view text) {
  if (auto err = ctx_.Err(); !err.empty()) return std::unexpected(err);
  if (text.size() > budget_.bytes_left || std::chrono::steady_clock::now() > budget_.deadline) {
    return std::unexpected(ErrOverBudget());
  }
  // Charged before the parse, so refused lines use up the budget too.
  budget_.bytes_left -= text.size();
  (*tree_.text_).assign(text);

  parse::Progress progress{&ctx_, budget_.deadline, (*tree_.text_).find("<>") != std::string::npos};
  parse::Input in{(*tree_.text_)};
  TSInput input{&in, parse::readInput, TSInputEncodingUTF8, nullptr};
  TSParseOptions options{&progress, parse::onProgress};
  std::unique_ptr<TSTree, parse::TreeDeleter> ts(
      ts_parser_parse_with_options(parse::threadParser(), nullptr, input, options));
  if (!ts) {
    if (auto err = ctx_.Err(); !err.empty()) return std::unexpected(err);
    return std::unexpected(progress.over_time ? ErrOverBudget() : ErrSyntax());
  }
  TSNode root = ts_tree_root_node(ts.get());
  if (ts_node_is_error(root) || ts_node_is_missing(root)) return std::unexpected(ErrSyntax());

  // The program node must come first: the bottom frame and the id mapping in graftBackticks both
  // count on id 0 being the root.
  add(Kind::kProgram, kNoNode, 0, static_cast<uint32_t>((*tree_.text_).size()));
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // enter can fail in the middle of the walk, so the cursor is freed by a guard. It is declared
  // after the tree and therefore goes first.
  struct CursorDeleter {
    TSTreeCursor* c;
    ~CursorDeleter() { ts_tree_cursor_delete(c); }
  } cursor_guard{&cursor};
  std::vector<Frame> stack{Frame{0, kNoNode, kNoNode, kNoNode}};
  // An empty line has no children and yields the program node alone.
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    for (;;) {
      Frame child{};
      auto descend = enter(cursor, stack.back(), child);
      if (!descend) return std::unexpected(descend.error());
      // A node without children pushes no frame, which keeps the stack in step with the cursor.
      if (*descend && ts_tree_cursor_goto_first_child(&cursor)) {
        stack.push_back(child);
        continue;
      }
      bool done = false;
      // Climbs until some level has a next sibling, dropping one frame per step. The bottom frame
      // belongs to the root's children, so with it alone left the walk is over.
      while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
        if (stack.size() == 1 || !ts_tree_cursor_goto_parent(&cursor)) {
          done = true;
          break;
        }
        stack.pop_back();
      }
      if (done) break;
    }
  }
  // The order matters. In "cd app && python3 <<EOF | x" the here-document must first reach
  // python3, so that the pipe is then joined to python3 and not to the whole list.
  mendListRedirects();
  mendHeredocContinuations();
  if (!mendPrefixWords()) return std::unexpected(ErrSyntax());
  link();
  return std::move(tree_);
}

// The budget is the caller's and is drawn down by each call, so several lines can share one.
base::Result<Tree> Parse(const base::Context& ctx, std::string_view text, Budget& budget) {
  TreeBuilder builder(ctx, budget);
  return builder.Build(text);
}

std::vector<NodeId> Tree::Children(NodeId id) const {
  std::vector<NodeId> out;
  for (NodeId c = nodes_[id].first_child; c != kNoNode; c = nodes_[c].next_sibling) out.push_back(c);
  return out;
}

std::vector<NodeId> Tree::ChildrenOf(NodeId id, Kind kind) const {
  std::vector<NodeId> out;
  for (NodeId c = nodes_[id].first_child; c != kNoNode; c = nodes_[c].next_sibling) {
    if (nodes_[c].kind == kind) out.push_back(c);
  }
  return out;
}

// The body as it stands in the source, or an empty view when the node is no here-document or its
// body is empty.
std::string_view Tree::HeredocBody(NodeId redirect) const {
  const Node& r = nodes_[redirect];
  if (!r.heredoc || r.body_end <= r.body_start) return {};
  return std::string_view(*text_).substr(r.body_start, r.body_end - r.body_start);
}

// Joins the parts' text only if all of it is fixed: a'b'"c" gives abc, while a$x gives an empty
// result that is not literal, never the half read so far. Escapes are not decoded. No parts at all
// count as a literal empty text.
Literal LiteralParts(const Tree& tree, const std::vector<NodeId>& parts) {
  Literal out;
  // A double-quoted part holds parts but never another double-quoted one
  // directly, so one level of nesting is all there is.
  for (NodeId id : parts) {
    const Node& p = tree.node(id);
    switch (p.part) {
      case PartKind::kLiteral:
      case PartKind::kSingleQuoted:
        out.text += p.text;
        break;
      case PartKind::kDoubleQuoted:
        for (NodeId inner : tree.Parts(id)) {
          const Node& q = tree.node(inner);
          if (q.part != PartKind::kLiteral && q.part != PartKind::kSingleQuoted) return {};
          out.text += q.text;
        }
        break;
      case PartKind::kOther:
        return {};
    }
  }
  out.literal = true;
  return out;
}

}  // namespace velmor::shellsyntax
