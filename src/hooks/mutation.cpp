/*
 * Judges from text alone whether a shell line may change files. The line is parsed into a tree,
 * which is walked until a redirection, a command or a here-document body settles the answer.
 * Commands are first stripped of wrappers such as sudo, then judged by name, some with a rule for
 * their arguments. Text meant for a shell goes back through the same parser on a shared budget,
 * while text meant for an interpreter goes to scriptMutates. A command without a rule counts as
 * not mutating.
 */
#include "hooks/mutation.h"

#include <array>
#include <string>
#include <vector>

namespace velmor::hooks {

namespace mutation {
namespace {

using shellsyntax::Budget;
using shellsyntax::Kind;
using shellsyntax::NodeId;
using shellsyntax::Tree;
using Words = std::span<const std::string>;

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

bool shellName(std::string_view name) { return oneOf(name, {"sh", "bash", "dash", "ksh", "zsh"}); }

bool gitMutates(Words args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These options take the next word as their value. Without the extra step "-C repo checkout
    // main" would take repo for the subcommand; "--git-dir=.git" is a single word and falls to the
    // next check.
    if (oneOf(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env"})) {
      ++i;
      continue;
    }
    if (startsWith(a, "-")) continue;
    return oneOf(a, {"apply", "checkout", "cherry-pick", "merge", "rebase", "reset", "restore", "switch"});
  }
  return false;
}

bool goMutates(Words args) {
  // Only the first word is taken as the subcommand, so "go -C dir get x" gives false.
  if (!args.empty() && args[0] == "get") return true;
  return args.size() >= 2 && args[0] == "mod" && (args[1] == "tidy" || args[1] == "edit");
}

bool inPlace(Words args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (oneOf(a, {"-e", "-f", "--expression", "--file"})) {
      ++i;
      continue;
    }
    // Must come before the search for an i below, since a script attached to its option, as in
    // "-es/hi/x/", may contain that letter.
    if (startsWith(a, "-e") || startsWith(a, "-f") || startsWith(a, "--expression=") || startsWith(a, "--file=")) continue;
    // Options end at the first operand, so "sed s/a/b/ -i f" gives false.
    if (a == "--" || !startsWith(a, "-")) return false;
    if (a == "--in-place" || startsWith(a, "--in-place=")) return true;
    // Short options may be bundled or carry a suffix, so "-pi" and "-i.bak" both count.
    if (!startsWith(a, "--") && a.find('i') != std::string::npos) return true;
  }
  return false;
}

// Nested text (a `-c` string, a here-document body) is parsed one level
// deeper, within what is left of the line's budget.
bool nestedShellMutates(const base::Context& ctx, std::string_view text, Budget& budget) {
  if (budget.depth_left <= 0) return false;
  --budget.depth_left;
  bool mutates = shellMutates(ctx, text, budget);
  // Depth is given back after the nested text, so strings side by side each get the same depth and
  // only true nesting uses it up.
  ++budget.depth_left;
  return mutates;
}

bool shellRule(const base::Context& ctx, Words args, Budget& budget) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    // The letter may be bundled, as in "-lc". The word after the option is the command string,
    // which is why the loop stops one short of the end.
    if (startsWith(a, "-") && a.find('c') != std::string::npos) return nestedShellMutates(ctx, args[i + 1], budget);
  }
  return false;
}

bool interpreterRule(Words args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (oneOf(args[i], {"-c", "-e", "--eval"})) return scriptMutates(args[i + 1]);
  }
  return false;
}

bool wrapper(std::string_view name) { return oneOf(name, {"env", "exec", "sudo", "nohup", "command"}); }

// Where the command a wrapper runs starts, or words.size() when none.
std::size_t wrappedCommand(Words words, std::size_t wrapper_at) {
  for (std::size_t i = wrapper_at + 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (oneOf(a, {"-u", "--user", "-g", "--group", "--unset", "-C", "--chdir"})) {
      ++i;
      continue;
    }
    // The result may equal words.size() when nothing follows, which the caller reads as no
    // command.
    if (a == "--") return i + 1;
    // Passes over options, assignments and words with no literal text: in "env FOO=1 cp a b" the
    // command is found at index 2.
    if (a.empty() || startsWith(a, "-") || a.find('=') != std::string::npos) continue;
    return i;
  }
  return words.size();
}

}  // namespace
}  // namespace mutation

std::string_view commandName(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

bool writingRedirect(std::string_view op) {
  // ">&" is left out, so "cmd >&2" does not count. The target is not considered, so "2>/dev/null"
  // does.
  return mutation::oneOf(op, {">", ">>", "<>", ">|", "&>", "&>>"});
}

bool scriptInterpreter(std::string_view command) {
  std::string_view name = commandName(command);
  return name == "python" || name == "node" || name == "nodejs" || name.starts_with("python3");
}

shellsyntax::Literal shellLiteralParts(const shellsyntax::Tree& tree, const std::vector<shellsyntax::NodeId>& parts) {
  return shellsyntax::LiteralParts(tree, parts);
}

bool shellCallMutates(const base::Context& ctx, std::span<const std::string> words, shellsyntax::Budget& budget) {
  // Wrappers nest (`sudo env X=1 rm f`): unwrapped in a loop, so a line of
  // many wrappers costs no stack.
  std::size_t at = 0;
  while (at < words.size() && mutation::wrapper(commandName(words[at]))) at = mutation::wrappedCommand(words, at);
  // For "sudo env X=1 rm f" the index goes 0, 1, 3 and stops at rm. A wrapper with nothing to run
  // ends here.
  if (at >= words.size()) return false;
  std::string_view name = commandName(words[at]);
  mutation::Words args = words.subspan(at + 1);
  if (mutation::oneOf(name, {"cp", "mv", "rm", "tee", "apply_patch"})) return true;
  if (name == "go") return mutation::goMutates(args);
  if (name == "git") return mutation::gitMutates(args);
  if (name == "sed" || name == "perl") return mutation::inPlace(args);
  if (mutation::shellName(name)) return mutation::shellRule(ctx, args, budget);
  if (scriptInterpreter(name)) return mutation::interpreterRule(args);
  return false;
}

bool shellMutates(const base::Context& ctx, std::string_view line) {
  shellsyntax::Budget budget = shellsyntax::Budget::Default();
  return shellMutates(ctx, line, budget);
}

bool shellMutates(const base::Context& ctx, std::string_view line, shellsyntax::Budget& budget) {
  auto parsed = shellsyntax::Parse(ctx, line, budget);
  if (!parsed) return false;
  const shellsyntax::Tree& tree = *parsed;
  bool found = false;
  std::vector<std::string> words;
  auto literalWords = [&](shellsyntax::NodeId call) {
    words.clear();
    for (shellsyntax::NodeId w : tree.Words(call)) words.push_back(shellLiteralParts(tree, tree.Parts(w)).text);
  };
  tree.Walk([&](shellsyntax::NodeId id) {
    // Keeps a later node from overwriting a true result, as the cases below assign to found
    // directly.
    if (found) return false;
    const shellsyntax::Node& n = tree.node(id);
    switch (n.kind) {
      case mutation::Kind::kRedirect:
        found = writingRedirect(n.op);
        break;
      case mutation::Kind::kCall:
        literalWords(id);
        found = shellCallMutates(ctx, words, budget);
        break;
      // A here-document hangs on the statement, not on the call, so the command name has to be
      // fetched from the call to tell how to read the body.
      case mutation::Kind::kStatement: {
        if (n.command == shellsyntax::kNoNode || tree.node(n.command).kind != mutation::Kind::kCall) break;
        literalWords(n.command);
        if (words.empty()) break;
        // This is a view into words, so words must not be refilled while name is in use.
        std::string_view name = commandName(words[0]);
        bool shell = mutation::shellName(name);
        if (!shell && !scriptInterpreter(name)) break;
        for (shellsyntax::NodeId r : tree.Redirects(id)) {
          std::string_view body = tree.HeredocBody(r);
          if (body.empty()) continue;
          found = shell ? mutation::nestedShellMutates(ctx, body, budget) : scriptMutates(body);
          if (found) break;
        }
        break;
      }
      default:
        break;
    }
    return !found;
  });
  return found;
}

}  // namespace velmor::hooks
