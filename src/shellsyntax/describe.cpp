/*
 * Prints a parsed shell line as nested parentheses, one group per node in child order, so that
 * "ls" gives (program (stmt (call (word (lit:ls))))). Describe walks the tree with a stack of its
 * own instead of recursion, and head writes the label that opens each group.
 */
#include "shellsyntax/describe.h"

#include <utility>
#include <vector>

namespace velmor::shellsyntax {

namespace describe {
namespace {

// A double-quoted part prints only its tag, since its contents follow as child groups. For "2>&1"
// the label is "redir 2>&", and the target 1 comes after it as a word.
void head(const Tree& tree, NodeId id, std::string& out) {
  const Node& n = tree.node(id);
  switch (n.kind) {
    case Kind::kProgram: out += "program"; break;
    case Kind::kStatement:
      out += "stmt";
      if (n.negated) out += " !";
      if (n.background) out += " &";
      if (n.coprocess) out += " coproc";
      break;
    case Kind::kCall: out += "call"; break;
    case Kind::kAssignment: out += "assign"; break;
    case Kind::kRedirect:
      out += "redir ";
      if (n.descriptor >= 0) out += std::to_string(n.descriptor);
      out += n.op;
      if (n.heredoc) {
        out += n.heredoc_quoted ? " quoted" : "";
        out += " body=";
        out += tree.HeredocBody(id);
      }
      break;
    case Kind::kWord: out += "word"; break;
    case Kind::kPart:
      switch (n.part) {
        case PartKind::kLiteral: out += "lit:"; out += n.text; break;
        case PartKind::kSingleQuoted: out += n.dollar ? "dsq:" : "sq:"; out += n.text; break;
        case PartKind::kDoubleQuoted: out += "dq"; break;
        case PartKind::kOther: out += "other"; break;
      }
      break;
    case Kind::kPipeline: out += "pipe"; break;
    case Kind::kList: out += "list"; break;
    case Kind::kOther: out += "other"; break;
  }
}

}  // namespace
}  // namespace describe

std::string Describe(const Tree& tree) {
  std::string out;
  // (node, whether its children are done)
  std::vector<std::pair<NodeId, bool>> stack{{tree.root(), false}};
  while (!stack.empty()) {
    auto [id, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      out += ')';
      continue;
    }
    if (!out.empty() && out.back() != '(') out += ' ';
    out += '(';
    describe::head(tree, id, out);
    // The closing entry lies under the children, which are pushed last to first, so the first
    // child is printed next and the parenthesis only after the last.
    stack.emplace_back(id, true);
    std::vector<NodeId> kids = tree.Children(id);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, false);
  }
  return out;
}

}  // namespace velmor::shellsyntax
