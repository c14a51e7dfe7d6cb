// watch hook: the installed hook command line runs it for every hook
// event of a coding agent. Missing setup is never an error here: the
// agent gets "{}" and carries on.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <istream>
#include <ostream>

#include "base/text.h"
#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "cmd/watch/background_watch.h"
#include "cmd/watch/runtime_dispatch.h"
#include "cmd/watch/watch.h"
#include "hooks/handler.h"
#include "hooks/hook_input.h"
#include "hooks/repository.h"
#include "watch/registry.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/config.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace hook_command {
namespace {

// The agents give a hook 32 s. Everything the command waits for (a
// runtime's watcher start included, which alone may wait 15 s for its lock
// and 15 s for the watcher) ends within one budget below that; the
// handler's own waits get at most 30 s of what is left.
constexpr std::chrono::seconds kCommandBudget{31};
constexpr std::chrono::seconds kHookDeadline{30};

struct hookFlags {
  bool dispatch = false;
  std::string state;
  std::string agent;
};

base::Status answerEmpty(cli::Command& cmd) {
  cmd.OutOrStdout() << "{}";
  cmd.OutOrStdout().flush();
  return base::Ok();
}

// What a dispatching global command leaves this hook (a release's, run
// by it) of its own budget, when it passed one: the dispatcher stops
// waiting after that, so the handler must have answered by then.
std::chrono::milliseconds passedBudget(const base::Environment& env) {
  const std::string text = env.Get(std::string(kHookBudgetVariable));
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return kCommandBudget;
  return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), kCommandBudget);
}

base::Status runHook(cli::Command& cmd, const hookFlags& flags) {
  if (flags.dispatch) return dispatchRuntimeHooks(cmd, flags.state, flags.agent);
  const auto hookStart = base::Clock::now();
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  const auto commandDeadline = hookStart + passedBudget(env);
  auto where = watch::watchPaths(env, settled->apiURL, settled->profile);
  if (!where || flags.state != where->state) return answerEmpty(cmd);
  watch::Config cfg;
  if (!watch::readWatchConfig(env, settled->apiURL, settled->profile, cfg)) return answerEmpty(cmd);
  application::App app = settled->app;
  auto auth = reviewAuth(app, env, settled->apiURL, settled->profile);
  if (!auth || !watch::ConsentValid(settled->apiURL, settled->profile, auth->Token, cfg) ||
      watch::paused(where->state)) {
    return answerEmpty(cmd);
  }
  cfg.RuntimeVersion = runtimeversion::Current(env);

  auto input = readBoundedInput(cmd.InOrStdin(), hooks::kMaxHookInput + 1);
  if (!input || input->size() > hooks::kMaxHookInput) return base::Fail("invalid hook input");

  if (!cfg.RuntimeVersion.empty()) {
    auto event = hooks::decodeHookInput(*input);
    if (event && !event->Session.empty() && event->Event == "PreToolUse") {
      auto repo = hooks::hookRepository(cmd.Context(), env, "", event->Input, event->CWD);
      if (repo && watch::Allowed(cmd.Context(), env, *repo, cfg) &&
          !watch::RepositoryRemoved(cmd.Context(), env, where->state, *repo) &&
          hooks::mutates(cmd.Context(), *event)) {
        auto [startCtx, cancelStart] = base::Context::WithDeadline(cmd.Context(), commandDeadline);
        base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
        if (auto clock = app.Dependencies().Clock) now = base::Time::FromSys(clock->Now());
        base::Status started = ensureRuntimeWatch(startCtx, env, where->state, *repo, settled->apiURL, settled->profile, now);
        cancelStart();
        VELMOR_TRY(started);
      }
    }
  }

  // The handler's waits end at its deadline, not by the interrupt
  // watcher: a hook that runs git would otherwise start that thread on
  // every tool call. An interrupt ends the process at once, as it ends
  // git; every record it writes is replaced whole, so none is left torn.
  ::signal(SIGINT, SIG_DFL);
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(),
                                                   std::min(base::Clock::now() + kHookDeadline, commandDeadline));
  hooks::HookOptions opts;
  opts.config = std::move(cfg);
  opts.agents = {flags.agent};
  opts.env = env;
  if (auto clock = app.Dependencies().Clock) {
    opts.now = [clock] { return base::Time::FromSys(clock->Now()); };
  }
  std::string decision = hooks::Hook(ctx, where->state, *input, std::move(opts));
  cancel();
  cmd.OutOrStdout() << decision;
  cmd.OutOrStdout().flush();
  return base::Ok();
}

}  // namespace
}  // namespace hook_command

std::unique_ptr<cli::Command> newWatchHookCommand() {
  auto cmd = std::make_unique<cli::Command>("hook");
  cmd->hidden = true;
  cmd->args = cli::ArbitraryArgs;
  auto flags = std::make_shared<hook_command::hookFlags>();
  cmd->Flags().BoolVar(&flags->dispatch, "dispatch", "", false, "route events to isolated release runtimes");
  cmd->Flags().StringVar(&flags->state, "state", "", "", "private watch state directory");
  cmd->Flags().StringVar(&flags->agent, "agent", "", "other", "coding agent identity");
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return hook_command::runHook(c, *flags); };
  return cmd;
}

}  // namespace velmor::cmd
