// watch hook: the installed hook command line runs it for every hook
// event of a coding agent. Missing setup is never an error here: the
// agent gets "{}" and carries on.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <ostream>

#include "base/text.h"
#include "cmd/review/review.h"
#include "cmd/settled.h"
#include "cmd/watch/background_watch.h"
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

// The fan-out to the installed side-by-side runtimes; until they exist
// the launcher's hook has nothing to forward to.
base::Status dispatchRuntimeHooks(cli::Command& cmd, const hookFlags&) { return answerEmpty(cmd); }

// Up to limit bytes of the stream, read in small steps: an event is
// mostly a few hundred bytes, and a buffer of the whole limit would cost
// every hook its page faults.
base::Result<std::string> readBounded(std::istream& in, std::size_t limit) {
  constexpr std::size_t kStep = 16 * 1024;
  std::string data;
  while (data.size() < limit) {
    const std::size_t at = data.size();
    data.resize(std::min(limit, at + kStep));
    in.read(data.data() + at, static_cast<std::streamsize>(data.size() - at));
    data.resize(at + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return base::Fail("read standard input");
    if (in.eof()) break;
  }
  return data;
}

base::Status runHook(cli::Command& cmd, const hookFlags& flags) {
  if (flags.dispatch) return dispatchRuntimeHooks(cmd, flags);
  const auto commandDeadline = base::Clock::now() + kCommandBudget;
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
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

  auto input = readBounded(cmd.InOrStdin(), hooks::kMaxHookInput + 1);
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
