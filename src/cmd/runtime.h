// The dispatch that runs before the command tree: the managed-task
// hand-off and the launcher of the global command, which re-executes a
// command line in the side-by-side release that a repository pins.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cmd/commands.h"

namespace velmor::cmd {

// The command tree of one process, built when first asked for: the
// launcher's lookup and the execution share one tree, and a command line
// that the dispatch serves itself builds none.
class CommandTree {
 public:
  // A tree made by NewRootCommandFor for env and the command line args.
  CommandTree(base::Environment env, cli::Args args);
  explicit CommandTree(std::function<std::unique_ptr<cli::Command>()> build) : build_(std::move(build)) {}

  cli::Command& Root();

 private:
  std::function<std::unique_ptr<cli::Command>()> build_;
  std::unique_ptr<cli::Command> root_;
};

struct DispatchResult {
  // The command was served here; the command tree must not run.
  bool handled = false;
  // A failure ends the command line whether it was served or not.
  base::Status status;
};

// The pre-command dispatch. env is the process's environment, which a
// release started here inherits; args are the process arguments after the
// program name, passed on unchanged to any executable started here; the
// launcher looks the command up in tree, which the entry then executes.
DispatchResult DispatchCLI(const base::Context& ctx, const base::Environment& env, const cli::Args& args,
                           CommandTree& tree, std::istream& in, std::ostream& out, std::ostream& err);

// Defines in to every flag of from, with its default, so that a command
// line can be read like the command's own into storage of its own and
// the tree stays as its execution needs it.
void copyFlagDefinitions(const cli::FlagSet& from, cli::FlagSet& to);

// Records argv[0] of this process; the entry calls it first.
void setInvokedAs(std::string argv0);
// The path this process was started by, made absolute (searched in the
// PATH of env when it has no slash); symbolic links are not resolved.
base::Result<std::string> executablePath(const base::Environment& env);
// The same for a given argv[0], working directory and PATH environment.
base::Result<std::string> resolveInvokedPath(const std::string& argv0, const std::string& cwd,
                                             const std::vector<std::string>& env);

// The launcher's reading of a command line over a command tree and the
// rows it was built from: nullopt when the command runs in place, else
// the repository directory whose pin decides (the working directory unless
// --path, --repo or, where the row says so, the first positional argument
// names another). Neither the tree's flags nor their values change.
std::optional<std::string> launcherRepositoryDir(cli::Command& root, std::span<const CommandRow> rows,
                                                 const cli::Args& args, const std::string& cwd);

}  // namespace velmor::cmd
