// watch hypotheses: the agent pipes its hypotheses about a pending edit
// into this command, which hands them back inside the envelope the next
// hook event picks up from the tool's output.
#include <chrono>
#include <istream>
#include <ostream>

#include "cmd/settled.h"
#include "cmd/watch/agent_handoff.h"
#include "cmd/watch/feedback_commands.h"
#include "cmd/watch/watch.h"
#include "hooks/hypotheses.h"
#include "watch/config.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace hypotheses_command {
namespace {

// Hypotheses for a request take at most this long to check and emit.
constexpr std::chrono::seconds kEmitDeadline{10};

struct hypothesesFlags {
  std::string control;
  std::string state;
  std::string request;
};

base::Status runHypotheses(cli::Command& cmd, const hypothesesFlags& flags) {
  if (!flags.control.empty()) return submitLiveHypotheses(cmd, flags.control);
  VELMOR_ASSIGN(agentHandoff handoff, agentHandoffFor(cmd, flags.state));
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kEmitDeadline);
  hooks::hypothesisClock at{.env = handoff.env, .now = base::Time::FromSys(std::chrono::system_clock::now())};
  base::Status st = hooks::EmitHypotheses(ctx, at, flags.state, flags.request, cmd.InOrStdin(), handoff.config,
                                          cmd.OutOrStdout());
  cancel();
  return st;
}

}  // namespace
}  // namespace hypotheses_command

base::Result<agentHandoff> agentHandoffFor(cli::Command& cmd, const std::string& state) {
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  auto where = watch::watchPaths(env, settled->apiURL, settled->profile);
  if (!where || state != where->state) return base::Fail("invalid integration state");
  watch::Config cfg;
  VELMOR_TRY(watch::readWatchConfig(env, settled->apiURL, settled->profile, cfg));
  // The stored consent alone decides: the agent's answer uploads nothing.
  if (cfg.AccountKey.empty() || cfg.API != settled->apiURL || cfg.Profile != settled->profile ||
      cfg.ConsentedAt.IsZero()) {
    return base::Fail("integration authorization unavailable");
  }
  return agentHandoff{.env = env, .config = std::move(cfg)};
}

std::unique_ptr<cli::Command> newWatchHypothesesCommand() {
  auto cmd = std::make_unique<cli::Command>("hypotheses");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  auto flags = std::make_shared<hypotheses_command::hypothesesFlags>();
  cmd->Flags().StringVar(&flags->control, "control", "", "", "watch control key supplied by the hook");
  cmd->Flags().StringVar(&flags->state, "state", "", "", "private integration state directory");
  cmd->Flags().StringVar(&flags->request, "request", "", "", "single-use edit request");
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return hypotheses_command::runHypotheses(c, *flags); };
  return cmd;
}

}  // namespace velmor::cmd
