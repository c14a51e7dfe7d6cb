/*
 * Builds the `status` command, which looks up the installation of the executable it was started
 * from and prints it as three text lines or one JSON document. The lookup is shared with
 * `upgrade`, so both commands judge an executable alike, but here the result is reported and no
 * manager is run.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "base/stream_write.h"
#include "cmd/update/installation_kind.h"
#include "cmd/update/upgrade.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newStatusCommandWith(const base::Environment& env, upgradeDeps deps) {
  auto cmd = std::make_unique<cli::Command>("status", "Inspect the local CLI installation without changing it");
  cmd->args = cli::NoArgs;
  // The closure keeps this pointer, not the value: the flag is parsed after the command is built
  // and read when it runs.
  bool* json = cmd->Flags().Bool("json", "", false, "print structured installation status");
  cmd->run = [env, deps = std::move(deps), json](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(cliInstallation inst, inspectCLIInstallation(env, deps));
    std::string text;
    if (*json) {
      base::JSON installation = base::JSON::object();
      installation["manager"] = inst.manager;
      installation["executable"] = inst.executable;
      // Fields without a value are left out of the document, so a reader has to test for the key
      // rather than for an empty value.
      if (!inst.manager_home.empty()) installation["manager_home"] = inst.manager_home;
      if (!inst.command.empty()) installation["upgrade_command"] = inst.command;
      base::JSON doc = base::JSON::object();
      doc["installation"] = std::move(installation);
      doc["version"] = deps.version;
      text = base::Write(doc, {.newline = true});
    } else {
      text = fmt::format("Velmor {}\nInstallation: {}\nExecutable: {}\n", deps.version, inst.manager, inst.executable);
    }
    return base::WriteAll(c.OutOrStdout(), text);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newStatusCommand(const base::Environment& env) {
  return newStatusCommandWith(env, defaultUpgradeDeps(env));
}

}  // namespace velmor::cmd
