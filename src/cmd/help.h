// Markdown help for every command, the help texts of commands built
// elsewhere, and which top-level commands help lists.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cmd/commands.h"

namespace velmor::cmd {

// The help function of the whole tree: writes the command's help as
// Markdown to its output stream.
void writeMarkdownHelp(cli::Command& cmd, const cli::Args& args);

// A "## <title>" flag table of the visible flags, sorted by name; nothing
// when no flag is visible.
void writeHelpFlags(std::ostream& out, std::string_view title, const std::vector<cli::Flag*>& flags);
// One "- `path` — short" line per visible sub-command, sorted by name.
void writeHelpCommands(std::ostream& out, const cli::Command& cmd);
// A table cell: "|" escaped, line breaks as <br>.
std::string markdownCell(std::string_view text);

// Applied to the finished tree: the root's texts, the top-level commands
// whose rows are hidden, and the fixed short texts of nested commands.
void configureCommandHelp(cli::Command& root, std::span<const CommandRow> rows);

}  // namespace velmor::cmd
