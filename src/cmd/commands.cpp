/*
 * Holds the table of top-level commands and answers questions about a command from its row.
 * registerCommands builds the tree from the rows. Later, each query uses placementOf to climb from
 * a command to its top-level ancestor, then reads a trait according to the depth. The rows are
 * passed in as an argument, so the same logic works over another table. A command without a row
 * gets "no" from the queries, except that the help command runs in place.
 */
#include "cmd/commands.h"

#include <array>

#include "cmd/accounts/has_permission.h"
#include "cmd/accounts/login.h"
#include "cmd/accounts/notices.h"
#include "cmd/accounts/profile.h"
#include "cmd/accounts/project.h"
#include "cmd/accounts/whoami.h"
#include "cmd/bootstrap/bootstrap.h"
#include "cmd/hooks/hooks.h"
#include "cmd/install/install.h"
#include "cmd/mdm/mdm.h"
#include "cmd/preflight/preflight.h"
#include "cmd/prepare/prepare.h"
#include "cmd/review/finding.h"
#include "cmd/review/review.h"
#include "cmd/runtime_info.h"
#include "cmd/support/doctor_command.h"
#include "cmd/task/task.h"
#include "cmd/update/update.h"
#include "cmd/version.h"
#include "cmd/watch/watch.h"
#include "cmd/ziruvovod/ziruvovod.h"

namespace velmor::cmd {
namespace {

// Rows exist only for commands that are built; the others join here in
// the order of registration.
constexpr std::array kCommandRows = {
    CommandRow{.name = "login", .factory = newLoginCommand},
    CommandRow{.name = "logout", .factory = newLogoutCommand},
    CommandRow{.name = "profile", .factory = newProfileCommand, .hidden = true},
    CommandRow{.name = "notices", .factory = newNoticesCommand, .hooks = Hooks::kNoPostRun, .in_place = Scope::kSelf},
    CommandRow{.name = "upgrade", .factory = newUpgradeCommand, .hooks = Hooks::kNeither, .in_place = Scope::kSelf},
    CommandRow{.name = "status", .factory = newStatusCommand, .hooks = Hooks::kNeither, .in_place = Scope::kSelf},
    CommandRow{.name = "support", .factory = newSupportCommand, .in_place = Scope::kChildren},
    CommandRow{.name = "version", .factory = newVersionCommand, .hooks = Hooks::kNoPreRun},
    CommandRow{.name = "self-update",
               .factory = newSelfUpdateCommand,
               .hidden = true,
               .hooks = Hooks::kNoPreRun,
               .in_place = Scope::kSelf},
    CommandRow{.name = "runtime-info",
               .factory = newRuntimeInfoCommand,
               .hidden = true,
               .hooks = Hooks::kNoPreRun,
               .in_place = Scope::kSelf},
    CommandRow{.name = "mdm", .factory = newMDMCommand, .hidden = true, .hooks = Hooks::kNeither},
    CommandRow{.name = "prepare", .factory = newPrepareCommand, .hidden = true, .in_place = Scope::kSelf},
    CommandRow{.name = "task", .factory = newTaskCommand, .hidden = true, .in_place = Scope::kSelfAndChildren},
    CommandRow{.name = "install", .factory = newInstallCommand, .hidden = true},
    CommandRow{.name = "bootstrap", .factory = newBootstrapCommand, .hidden = true, .in_place = Scope::kChildren},
    CommandRow{.name = "hooks", .factory = newHooksCommand, .hidden = true},
    CommandRow{.name = "agent-hook", .factory = newAgentHookCommand, .hidden = true},
    CommandRow{.name = "preflight", .factory = newPreflightCommand, .hidden = true, .in_place = Scope::kSelf},
    CommandRow{.name = "doctor", .factory = newDoctorCommand, .hidden = true, .hooks = Hooks::kOwn, .in_place = Scope::kSelf},
    CommandRow{.name = "whoami", .factory = newWhoamiCommand},
    CommandRow{.name = "watch",
               .factory = newWatchCommand,
               .hidden = true,
               .hooks = Hooks::kOwn,
               .in_place_children = {"supervise task"},
               .in_place_when = {"hook", "dispatch"},
               .repository_arg = Scope::kSelfAndChildren},
    CommandRow{.name = "has-permission", .factory = newHasPermissionCommand, .hidden = true},
    CommandRow{.name = "project", .factory = newProjectCommand, .hidden = true},
    CommandRow{.name = "ziruvovod",
               .factory = newZiruvovodCommand,
               .publishing = Scope::kChildren,
               .publishing_except = {"init"}},
    CommandRow{.name = "review", .factory = newReviewCommand},
    CommandRow{.name = "finding", .factory = newFindingCommand},
};

// Set on a command, this takes the place of the root's hook; leaving the hook unset would let the
// root's run.
base::Status NoOpHook(cli::Command&, const cli::Args&) { return base::Ok(); }

}  // namespace

// Matches whole words in a space-separated list: "supervise task" contains "task" but not "super".
// For "task", the first round compares "supervise" and leaves " task"; the second skips the space
// and matches. An empty name never matches, since each word compared has at least one character.
bool NameList::Contains(std::string_view name) const {
  std::string_view rest = names;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    // At the last word `end` is npos, and substr then takes all that is left.
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

// The table lives as long as the program, so row pointers taken from this span stay valid.
std::span<const CommandRow> commandTable() { return kCommandRows; }

// The returned row points into `rows`, which must therefore outlive the Placement.
Placement placementOf(const cli::Command& cmd, std::span<const CommandRow> rows) {
  const cli::Command* top = &cmd;
  int depth = 0;
  // Climbs until the parent is the root. `watch supervise` starts at "supervise" with depth 0 and
  // moves up once to "watch", giving the watch row with depth 1; `watch` itself stays at depth 0.
  while (top->Parent() != nullptr && top->Parent()->Parent() != nullptr) {
    top = top->Parent();
    ++depth;
  }
  const cli::Command* root = top->Parent();
  // The root has no parent, and the help command is not in the table; both give a placement
  // without a row, which callers must check for.
  if (root == nullptr || root->HelpCommand() == top) return {};
  const std::string name = top->Name();
  for (const CommandRow& row : rows) {
    if (row.name == name) return {&row, depth};
  }
  return {};
}

void registerCommands(cli::Command& root, std::span<const CommandRow> rows, const base::Environment& env) {
  for (const CommandRow& row : rows) {
    std::unique_ptr<cli::Command> cmd = row.factory(env);
    switch (row.hooks) {
      // Both kinds keep the command as its factory made it: with kRoot the root's hooks are to
      // apply, with kOwn those that the command brings.
      case Hooks::kRoot:
      case Hooks::kOwn:
        break;
      case Hooks::kNoPreRun:
        // This replaces a hook that the factory may have set, so a command that needs its own must
        // be marked kOwn.
        cmd->persistent_pre_run = NoOpHook;
        break;
      case Hooks::kNeither:
        cmd->persistent_pre_run = NoOpHook;
        cmd->persistent_post_run = NoOpHook;
        break;
      case Hooks::kNoPostRun:
        cmd->persistent_post_run = NoOpHook;
        break;
    }
    // The root takes ownership, and the order of the rows becomes the order of registration.
    root.AddCommand(std::move(cmd));
  }
}

bool runsInPlace(const cli::Command& found, std::span<const CommandRow> rows) {
  const cli::Command* parent = found.Parent();
  // Tested before the table lookup, because the help command has no row and would otherwise be
  // answered with false.
  if (parent != nullptr && parent->HelpCommand() == &found) return true;
  Placement at = placementOf(found, rows);
  if (at.row == nullptr) return false;
  if (at.depth == 0) return Covers(at.row->in_place, Scope::kSelf);
  if (at.depth == 1) {
    // A child qualifies through the scope, as `support bundle` does, or by name, as `watch
    // supervise` does. Anything nested deeper never runs in place.
    return Covers(at.row->in_place, Scope::kChildren) || at.row->in_place_children.Contains(found.Name());
  }
  return false;
}

// Covers the case that can be decided only after parsing: `watch hook --dispatch` gives true and
// plain `watch hook` false. runsInPlace doesn't include it, so a caller has to ask both.
bool runsInPlaceWithFlags(const cli::Command& found, const cli::FlagSet& parsed, std::span<const CommandRow> rows) {
  Placement at = placementOf(found, rows);
  // An empty child name marks a row without such a condition.
  if (at.row == nullptr || at.depth != 1 || at.row->in_place_when.child.empty()) return false;
  if (found.Name() != at.row->in_place_when.child) return false;
  // A flag that can't be read as a boolean counts as not set.
  return parsed.GetBool(at.row->in_place_when.flag).value_or(false);
}

bool takesRepositoryArg(const cli::Command& found, std::span<const CommandRow> rows) {
  Placement at = placementOf(found, rows);
  if (at.row == nullptr) return false;
  if (at.depth == 0) return Covers(at.row->repository_arg, Scope::kSelf);
  // With kSelfAndChildren, as on the watch row, both `watch` and `watch status` qualify; a
  // grandchild doesn't.
  return at.depth == 1 && Covers(at.row->repository_arg, Scope::kChildren);
}

bool needsPublishing(const cli::Command& cmd, std::span<const CommandRow> rows) {
  Placement at = placementOf(cmd, rows);
  if (at.row == nullptr) return false;
  if (at.depth == 0) return Covers(at.row->publishing, Scope::kSelf);
  // The exceptions are looked up by the child's own name: `ziruvovod push` needs publishing and
  // `ziruvovod init` doesn't. The parent alone doesn't either, as its row covers only children.
  return at.depth == 1 && Covers(at.row->publishing, Scope::kChildren) &&
         !at.row->publishing_except.Contains(cmd.Name());
}

}  // namespace velmor::cmd
