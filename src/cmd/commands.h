// The command table: one row per top-level command, in the order the root
// registers them. A row names the command, its factory, and every trait
// that code outside the command asks about: help hides it, which of the
// root's pre-run and post-run apply, what the launcher of the global
// command runs in place, where the launcher finds the repository, and
// which commands get the publishing dependencies.
//
// A new top-level command is one row here plus its factory; a factory
// takes the process's environment (for the few defaults that help shows),
// and the command's run step gets what the root's pre-run settled through
// settledFor (cmd/settled.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

using CommandFactory = std::unique_ptr<cli::Command> (*)(const base::Environment& env);

// Which commands of a top-level command's subtree a trait covers.
enum class Scope : uint8_t {
  kNone = 0,
  kSelf = 1,          // the top-level command itself
  kChildren = 2,      // each of its direct children
  kSelfAndChildren = 3,
};

constexpr bool Covers(Scope s, Scope part) {
  return (static_cast<uint8_t>(s) & static_cast<uint8_t>(part)) != 0;
}

// Names of direct children, separated by blanks.
struct NameList {
  std::string_view names;
  bool Contains(std::string_view name) const;
};

// Which of the root's persistent pre-run and post-run apply to the
// command and its subtree (the framework runs the nearest of each).
enum class Hooks : uint8_t {
  kRoot,         // both of the root's
  kNoPreRun,     // an own pre-run that does nothing: no settings, profile or dependencies
  kNeither,      // own pre-run and post-run that do nothing
  kNoPostRun,    // the root's pre-run; an own post-run that does nothing
  kOwn,          // the command brings its own (they may call the root's)
};

// A direct child that runs in place when one of its bool flags is true.
struct InPlaceWhen {
  std::string_view child;
  std::string_view flag;
};

struct CommandRow {
  std::string_view name;
  CommandFactory factory = nullptr;
  // Help does not list it; it still runs and answers --help.
  bool hidden = false;
  Hooks hooks = Hooks::kRoot;
  // What the launcher of the global command always runs in this
  // executable rather than in a repository's pinned release.
  Scope in_place = Scope::kNone;
  NameList in_place_children = {};
  InPlaceWhen in_place_when = {};
  // Where the first positional argument names the repository directory
  // for the launcher (it wins over --path and --repo).
  Scope repository_arg = Scope::kNone;
  // What the pre-run gives the publishing dependencies, and which direct
  // children are left out.
  Scope publishing = Scope::kNone;
  NameList publishing_except = {};
};

// The rows of this program, in registration order.
std::span<const CommandRow> commandTable();

// Where a command stands below the root: its top-level ancestor's row
// (nullptr when the command is the root, the help command or has no row)
// and its depth under that ancestor (0 for the top-level command).
struct Placement {
  const CommandRow* row = nullptr;
  int depth = 0;
};
Placement placementOf(const cli::Command& cmd, std::span<const CommandRow> rows);

// Builds each row's command for env, gives it the hooks of its row and
// adds it to root, in table order.
void registerCommands(cli::Command& root, std::span<const CommandRow> rows, const base::Environment& env);

// Whether the launcher runs the found command in place before looking at
// its flags: the help command, and what the rows' in-place traits cover.
bool runsInPlace(const cli::Command& found, std::span<const CommandRow> rows);
// After the found command's flags were parsed: the in-place child whose
// flag is set.
bool runsInPlaceWithFlags(const cli::Command& found, const cli::FlagSet& parsed, std::span<const CommandRow> rows);
// Whether the first positional argument of the found command names the
// repository directory.
bool takesRepositoryArg(const cli::Command& found, std::span<const CommandRow> rows);
// Whether the pre-run wires the publishing dependencies for the command.
bool needsPublishing(const cli::Command& cmd, std::span<const CommandRow> rows);

}  // namespace velmor::cmd
