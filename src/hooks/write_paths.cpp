/*
 * Works out which paths a shell line would write, by parsing it and walking its tree for redirects
 * and command calls. The walk shares one flag: once a target or a command can't be read with
 * certainty, the flag is cleared, the walk stops and the paths collected so far are dropped. An
 * empty answer therefore means either that the line writes nothing or that it was not understood.
 */
#include <string>
#include <vector>

#include "hooks/mutation.h"
#include "hooks/repository.h"

namespace velmor::hooks {

namespace write_paths {
namespace {

bool readOnly(std::string_view name) {
  for (std::string_view r : {"[", "cat", "echo", "false", "grep", "head", "ls", "printf", "pwd", "rg", "tail", "test", "true"}) {
    if (name == r) return true;
  }
  return false;
}

bool writing(std::string_view name) { return name == "cp" || name == "mv" || name == "rm" || name == "tee"; }

}  // namespace
}  // namespace write_paths

// plain is cleared when a literal part holds a glob, brace, tilde or backslash character, because
// the text then need not be the path the shell ends up with: a*.txt may name several files. The
// same characters in other kinds of parts don't count.
WritePath shellWritePath(const shellsyntax::Tree& tree, shellsyntax::NodeId word) {
  WritePath out;
  out.plain = true;
  std::vector<shellsyntax::NodeId> parts = tree.Parts(word);
  for (shellsyntax::NodeId p : parts) {
    const shellsyntax::Node& n = tree.node(p);
    if (n.part == shellsyntax::PartKind::kLiteral && n.text.find_first_of("*?[]{}~\\") != std::string_view::npos) {
      out.plain = false;
    }
  }
  out.text = shellLiteralParts(tree, parts).text;
  return out;
}

std::vector<std::string> shellWritePaths(const base::Context& ctx, std::string_view line) {
  shellsyntax::Budget budget = shellsyntax::Budget::Default();
  return shellWritePaths(ctx, line, budget);
}

std::vector<std::string> shellWritePaths(const base::Context& ctx, std::string_view line, shellsyntax::Budget& budget) {
  auto parsed = shellsyntax::Parse(ctx, line, budget);
  if (!parsed) return {};
  const shellsyntax::Tree& tree = *parsed;
  bool understood = true;
  std::vector<std::string> targets;
  tree.Walk([&](shellsyntax::NodeId id) {
    if (!understood) return false;
    const shellsyntax::Node& n = tree.node(id);
    if (n.kind == shellsyntax::Kind::kRedirect && writingRedirect(n.op)) {
      if (n.target == shellsyntax::kNoNode) {
        understood = false;
      } else {
        WritePath wp = shellWritePath(tree, n.target);
        understood = wp.plain && !wp.text.empty();
        targets.push_back(std::move(wp.text));
      }
    } else if (n.kind == shellsyntax::Kind::kCall) {
      std::vector<shellsyntax::NodeId> words = tree.Words(id);
      if (!words.empty()) {
        std::string first = shellLiteralParts(tree, tree.Parts(words[0])).text;
        std::string_view name = commandName(first);
        if (write_paths::writing(name)) {
          std::vector<std::string> qualified;
          for (std::size_t i = 1; i < words.size() && understood; ++i) {
            WritePath wp = shellWritePath(tree, words[i]);
            // An operand that starts with a dash is not interpreted, so rm -f a yields no paths at
            // all.
            if (!wp.plain || wp.text.empty() || wp.text.starts_with('-')) {
              understood = false;
            } else {
              qualified.push_back(std::move(wp.text));
            }
          }
          if (qualified.empty()) understood = false;
          // cp a b reports b alone, while mv a b reports both, since the source goes away. rm and
          // tee report each operand as well.
          if (understood && name == "cp") {
            targets.push_back(std::move(qualified.back()));
          } else if (understood) {
            for (auto& q : qualified) targets.push_back(std::move(q));
          }
        } else if (!write_paths::readOnly(name)) {
          // A command on neither list might write anywhere, so it voids the answer for the whole
          // line.
          understood = false;
        }
      }
    }
    return understood;
  });
  if (!understood) return {};
  return targets;
}

}  // namespace velmor::hooks
