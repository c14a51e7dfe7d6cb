// `agent-hook`: the adapter an agent's hook settings run for managed
// tasks. It runs on every hook event of every session, so an event that
// concerns no task costs one worktree lookup, the wrapper check and one
// missing file; only a bound task starts its release.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/process.h"
#include "cmd/hooks/hooks.h"
#include "cmd/runtime_release.h"
#include "cmd/standard_input.h"
#include "git/root.h"
#include "hooks/hook_input.h"
#include "managed/dev_runtime.h"
#include "managed/hook_adapter.h"
#include "managed/hook_feedback.h"
#include "managed/result.h"
#include "managed/runtime_home.h"
#include "managed/session.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "paths/paths.h"

namespace velmor::cmd {
namespace agent_hook {
namespace {

// A task result is a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxTaskOutput = 16 * 1024 * 1024;

struct options {
  std::string agent;
  bool marker = false;
  std::string state;
};

base::Status print(std::ostream& out, std::string_view line) {
  out << line << "\n";
  out.flush();
  return out ? base::Ok() : base::Fail("write hook output");
}

// The program that runs the task's steps, opened once: a pinned release
// checked as the dispatch checks it (its record describes these bytes), a
// development task's executable as it is. What is started is the opened
// descriptor, whatever the path names by then.
struct taskProgram {
  std::string path;
  base::UniqueFd fd;
};

base::Result<taskProgram> openTaskProgram(const base::Context& ctx, const base::Environment& env,
                                          const managed::Task& task) {
  VELMOR_ASSIGN(std::string path, managed::TaskBinary(task, env));
  if (task.release == managed::kDevRelease) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return base::Fail(base::Error::Errno("open", path, errno));
    return taskProgram{.path = path, .fd = std::move(fd)};
  }
  VELMOR_ASSIGN(std::string home, managed::TaskRuntimeHome(task, env));
  auto release = openRelease(ctx, env, home, task.release, false);
  if (!release) {
    return base::Fail(base::Error::Wrap(release.error(), "task release " + task.release + " is unavailable or modified"));
  }
  return taskProgram{.path = release->path, .fd = std::move(release->fd)};
}

// Runs `task hook` of the task's program on the event as read. The child
// lives no longer than this process: the command's context ends it, and
// the kernel kills it when an agent kills us at its hook time-out, so no
// orphan keeps the task's lock.
base::Result<std::string> runTaskHook(const base::Context& ctx, const base::Environment& env,
                                      const std::string& state_root, const managed::Task& task,
                                      const std::string& event, bool& failed) {
  VELMOR_ASSIGN(taskProgram program, openTaskProgram(ctx, env, task));
  const std::string config_dir = paths::Clean(state_root + "/..");
  base::Command run{.argv = {program.path, "--api-url", task.api, "--profile", task.profile, "task", "hook",
                             task.handle},
                    .env = env.With("VELMOR_CONFIG_DIR", config_dir).Entries(),
                    .stdin_data = event,
                    .stdout_limit = kMaxTaskOutput,
                    .overflow = base::OutputOverflow::kFail,
                    .discard_stderr = true,
                    .allow_exit_codes = true,
                    .exec_fd = program.fd.get(),
                    .die_with_parent = true};
  auto result = base::Run(ctx, run);
  if (!result) {
    // Our own end (an interrupt) is the command's error; anything the child
    // did is feedback for the agent.
    if (ctx.Err()) return base::Fail(result.error());
    failed = true;
    return std::string();
  }
  failed = result->exit_code != 0;
  return std::move(result->stdout_data);
}

base::Status runAgentHook(cli::Command& cmd, const options& o) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  const base::Context& ctx = cmd.Context();
  std::ostream& out = cmd.OutOrStdout();

  VELMOR_ASSIGN(std::string input, readBoundedInput(cmd.InOrStdin(), hooks::kMaxHookInput));
  auto event = hooks::decodeHookInput(input);
  if (!event || event->Session.empty() || event->CWD.empty()) return print(out, "{}");

  VELMOR_ASSIGN(std::string root, git::Root(ctx, env, event->CWD));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  managed::Bootstrap wrapper;
  if (auto st = managed::ResolveBootstrap(root, home, o.agent, wrapper); !st) {
    if (base::IsNotExist(st.error())) return print(out, "{}");
    return base::Fail(st.error());
  }

  std::string state = o.state;
  if (state.empty()) {
    VELMOR_ASSIGN(state, managed::StoreLocation(env));
  } else if (state.front() != '/') {
    return base::Fail("hook state must be absolute");
  }

  const managed::SetupScope scope{.api = settled->apiURL, .profile = settled->profile, .agent = o.agent, .root = root};
  auto bound = managed::ReadSessionBinding(state, managed::SessionKey(scope, event->Session));
  if (!bound) {
    if (!base::IsNotExist(bound.error())) return base::Fail(bound.error());
    if (event->Event == "Stop") return print(out, "{}");
    VELMOR_ASSIGN(std::string pending, managed::PendingSetup(state, scope));
    const std::string text = managed::UnboundSessionGuidance(o.agent, event->Session, root, pending);
    return print(out, base::TrimSpace(hooks::encodeDecision(hooks::contextDecision(event->Event, text))));
  }

  const managed::Store store{.root = state};
  VELMOR_ASSIGN(managed::Task task, store.Load(*bound));
  managed::HookFeedbackInput feedback{.agent = o.agent, .event = event->Event, .stop_hook_active = event->StopActive};
  std::string body;
  if (task.stage == "complete") {
    body = managed::EncodeResult(managed::ResultFor(task, env));
  } else {
    bool failed = false;
    VELMOR_ASSIGN(body, runTaskHook(ctx, env, state, task, input, failed));
    feedback.run_failed = failed;
  }
  feedback.body = body;
  return print(out, managed::HookFeedbackForAgent(feedback));
}

}  // namespace
}  // namespace agent_hook

std::unique_ptr<cli::Command> newAgentHookCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("agent-hook", "Process an installed agent lifecycle hook from JSON on stdin");
  auto o = std::make_shared<agent_hook::options>();
  cmd->Flags().StringVar(&o->agent, "agent", "", "codex", "codex or claude");
  cmd->Flags().BoolVar(&o->marker, "managed-task-adapter", "", false, "adapter ownership marker");
  cmd->Flags().StringVar(&o->state, "state", "", "", "absolute managed state root recorded by hook installation");
  cmd->args = cli::NoArgs;
  cmd->run = [o](cli::Command& c, const cli::Args&) { return agent_hook::runAgentHook(c, *o); };
  return cmd;
}

}  // namespace velmor::cmd
