// The `task` tree: seventeen subcommands, each "<name> HANDLE", in the
// order agents and their instructions know them.
#include <array>
#include <memory>
#include <string_view>

#include "cmd/settled.h"
#include "cmd/task/task.h"
#include "cmd/task/task_run.h"
#include "managed/access_wrap.h"

namespace velmor::cmd {
namespace task_tree {
namespace {

// Which of the shared options a subcommand offers besides --allow.
enum Extra : unsigned { kNone = 0, kDecline = 1, kWait = 2, kAllRepositories = 4 };

// The texts of help come with the rest of the program's help (cmd/help).
struct subcommand {
  std::string_view name;
  unsigned extra;
};

constexpr std::array kSubcommands = {
    subcommand{"submit", kNone},
    subcommand{"status", kNone},
    subcommand{"respond", kNone},
    subcommand{"finish", kNone},
    subcommand{"consent", kAllRepositories},
    subcommand{"revoke", kAllRepositories},
    subcommand{"login", kWait},
    subcommand{"hook", kNone},
    subcommand{"pause", kNone},
    subcommand{"resume", kNone},
    subcommand{"rollback", kNone},
    subcommand{"retry", kNone},
    subcommand{"repair", kNone},
    subcommand{"context", kNone},
    subcommand{"codex-policy", kDecline},
    subcommand{"claude-permissions", kDecline},
    subcommand{"hook-setup", kDecline},
};

std::unique_ptr<cli::Command> newSubcommand(const subcommand& sub) {
  auto cmd = std::make_unique<cli::Command>(std::string(sub.name) + " HANDLE");
  cmd->args = cli::ExactArgs(1);
  auto opts = std::make_shared<taskOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&opts->allow, "allow", "", false, "record an explicit user approval; never supply on the user's behalf");
  if (sub.extra & kDecline) {
    f.BoolVar(&opts->decline, "decline", "", false, "record an explicit decline of the displayed scoped setup proposal");
    cmd->MarkFlagsMutuallyExclusive({"allow", "decline"});
  }
  if (sub.extra & kWait) {
    f.DurationVar(&opts->wait, "wait", "", std::chrono::nanoseconds(0),
                  "wait up to 45 seconds for the displayed browser approval");
  }
  if (sub.extra & kAllRepositories) {
    f.BoolVar(&opts->allRepositories, "all-repositories", "", false,
              "apply to all repositories for this agent, account, service, and profile");
  }
  cmd->run = [opts](cli::Command& c, const cli::Args& args) { return runTaskSubcommand(c, args[0], *opts); };
  return cmd;
}

}  // namespace
}  // namespace task_tree

std::unique_ptr<cli::Command> newTaskCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("task", "Resume a durable managed review without a persistent process");
  for (const task_tree::subcommand& sub : task_tree::kSubcommands) cmd->AddCommand(task_tree::newSubcommand(sub));
  // A sandbox that blocks the store must not read as a refused review: the
  // agent gets a retry command to hand to its host.
  managed::WrapStateRecovery(*cmd, [](const cli::Command& c) -> base::Result<managed::CommandSettings> {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    return managed::CommandSettings{.api = settled->apiURL, .profile = settled->profile, .env = settled->env};
  });
  return cmd;
}

}  // namespace velmor::cmd
