/*
 * Builds the init subcommand and carries it out: the flags and the one argument become a
 * destination path, a project is created there from an SDK template, and a success text goes to
 * standard output. The steps run in that order and the first failure ends the command, so the
 * success text is written only once the project exists.
 */
#include "cmd/ziruvovod/init.h"

#include "base/stream_write.h"
#include "initproject/initproject.h"

namespace velmor::cmd {

namespace init_cmd {

constexpr const char* kLong = R"(Create a new ziruvovod project from an SDK template.

<name> is the project directory name and the default package id. The project
is created in the current working directory, or under the parent directory
given with --path.

  velmor ziruvovod init my-ziruvovod
  velmor ziruvovod init my-ziruvovod --path ../packages
  velmor ziruvovod init my-ziruvovod --path /srv/ziruvovods)";

constexpr const char* kExample = R"(velmor ziruvovod init my-ziruvovod
  velmor ziruvovod init my-ziruvovod --sdk typescript
  velmor ziruvovod init my-ziruvovod --path ../packages
  velmor ziruvovod init my-ziruvovod --path ~/ziruvovods)";

// The platform this build runs on, as the success text names it.
constexpr const char* kPlatform =
#if defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

base::Status run(cli::Command& cmd, const std::string& name) {
  VELMOR_ASSIGN(std::string sdk, cmd.Flags().GetString("sdk"));
  VELMOR_ASSIGN(std::string parent, cmd.Flags().GetString("path"));
  // Settles the destination before Create is called; a name such as a/b together with --path p is
  // refused here.
  VELMOR_ASSIGN(std::string destination, initproject::ResolveInitDestination(name, parent));
  VELMOR_ASSIGN(initproject::Created created, initproject::Create(destination, sdk));
  // Prints the path and SDK name that Create reports, not the raw flags. If this write fails the
  // command fails, although the project is already there.
  return base::WriteAll(cmd.OutOrStdout(), initproject::RenderSuccess(created.path, created.sdk_name, kPlatform));
}

}  // namespace init_cmd

std::unique_ptr<cli::Command> newZiruvovodInitCommand() {
  auto cmd = std::make_unique<cli::Command>("init <name>", "Create a new ziruvovod project");
  cmd->long_ = init_cmd::kLong;
  cmd->example = init_cmd::kExample;
  // Lets the run lambda read a[0] without checking the count.
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().String("sdk", "", std::string(initproject::kDefaultSDK), "SDK template to use: typescript");
  cmd->Flags().String("path", "", "", "parent directory for the project (default: current directory)");
  cmd->run = [](cli::Command& c, const cli::Args& a) { return init_cmd::run(c, a[0]); };
  return cmd;
}

}  // namespace velmor::cmd
