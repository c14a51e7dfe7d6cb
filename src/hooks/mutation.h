// Whether a tool call may change files, judged from its text alone: a
// shell command line by the commands it names, their arguments and its
// redirections; an interpreter script by the file-writing calls it makes.
// Nothing is run and nothing on disk is looked at.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "shellsyntax/tree.h"

namespace velmor::hooks {

// True when the line may change files; a line that does not parse within
// its budget (or before ctx ends) gives false.
bool shellMutates(const base::Context& ctx, std::string_view line);
// As shellMutates, drawing on a budget the caller shares between lines.
bool shellMutates(const base::Context& ctx, std::string_view line, shellsyntax::Budget& budget);

// One simple command as the literal texts of its words (command word
// first, a non-literal word as ""). Nested command strings (`bash -c`)
// are parsed within budget.
bool shellCallMutates(const base::Context& ctx, std::span<const std::string> words, shellsyntax::Budget& budget);

// The literal text of a word from its parts, and whether it is literal.
shellsyntax::Literal shellLiteralParts(const shellsyntax::Tree& tree, const std::vector<shellsyntax::NodeId>& parts);

// The command name of a word's literal text: what follows its last "/".
std::string_view commandName(std::string_view text);

// A redirection operator that writes: ">", ">>", "<>", ">|", "&>", "&>>".
bool writingRedirect(std::string_view op);

// python, node, nodejs, or a name beginning with python3 (base name).
bool scriptInterpreter(std::string_view command);

// True when interpreter source calls one of the file-writing functions.
// Linear in the source; malformed source is scanned as far as it goes.
bool scriptMutates(std::string_view source);

}  // namespace velmor::hooks
