#include "cmd/watch/agent_hook.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/clock.h"
#include "base/process.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/runtime.h"
#include "cmd/standard_input.h"
#include "cmd/watch/agent_texts.h"
#include "cmd/watch/denied_commands.h"
#include "cmd/watch/feedback_report.h"
#include "cmd/watch/runtime_dispatch.h"
#include "cmd/watch/watch_configuration.h"
#include "hooks/hook_input.h"
#include "paths/paths.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/records.h"
#include "watch/agent_hook_state.h"
#include "watch/feed.h"

namespace velmor::cmd {
namespace agent_hook {
namespace {

using namespace std::chrono_literals;
namespace op = sessionwatch::operation;

// Each stays below the installer's time-out of its event: 45 s for a
// prompt, 60 s for Stop, 15 s for Interrupt and SessionEnd.
constexpr auto kStartDeadline = 25s;
constexpr auto kFinishDeadline = 55s;
constexpr auto kCancelDeadline = 10s;
constexpr auto kStartPoll = 50ms;

// The watcher sends no more of the user's prompt than this (code points).
constexpr size_t kPromptLimit = 4000;

// Codex asks for a suggested next message through a prompt of its own;
// no turn of the user's starts there.
constexpr std::string_view kCodexSuggestion =
    "This is an app-generated request for a suggested next user message. The user did not write this message.";

constexpr std::string_view kFailurePrefix = "Velmor Quick review was not completed: ";

struct hookFlags {
  std::string managerHome;
  std::string agent;
  std::string owner;
};

// One event of one turn, with the key its watcher answers to.
struct turnEvent {
  hooks::HookInput in;
  std::string agent;
  std::string managerHome;
  std::string turn;
  std::string key;
};

base::JSON emptyAnswer() { return base::JSON::object(); }

std::shared_ptr<application::Clock> hookClock() {
  if (auto clock = agentHookTestSurroundings().clock) return clock;
  return application::dependencies::SystemClock();
}

// s cut after its first limit code points.
std::string firstCodePoints(std::string_view s, size_t limit) {
  size_t at = 0;
  for (size_t n = 0; n < limit && at < s.size(); ++n) at += std::max<size_t>(1, base::DecodeRune(s.substr(at)).second);
  return std::string(s.substr(0, at));
}

// The flag when the command line set it here or on an ancestor.
const cli::Flag* setFlag(cli::Command& cmd, std::string_view name) {
  if (const cli::Flag* f = cmd.Flags().Lookup(name); f != nullptr && f->changed) return f;
  for (const cli::Flag* f : cmd.InheritedFlags()) {
    if (f->name == name && f->changed) return f;
  }
  return nullptr;
}

// The watcher's stdin configuration for the event's turn in directory.
base::Result<std::string> watcherConfiguration(const turnEvent& ev, const std::string& directory) {
  VELMOR_ASSIGN(std::string id, watch::randomRequestText());
  watchConfiguration cfg;
  cfg.Watch.RequireHypotheses = true;
  cfg.Watch.ID = std::move(id);
  cfg.Watch.ControlKey = ev.key;
  cfg.Watch.Directory = directory;
  cfg.Watch.Request = ferrowick::WorkspaceUserRequest{
      .Prompt = firstCodePoints(ev.in.Prompt, kPromptLimit), .SessionID = ev.in.Session, .TurnID = ev.turn};
  cfg.Watch.Agent = ev.agent;
  cfg.ManagerHome = ev.managerHome;
  return encodeWatchConfiguration(cfg);
}

// The prompt-time context for a ready watcher of directory.
base::JSON promptContext(const base::Environment& env, const turnEvent& ev, const std::string& directory) {
  return watchAgentContextForAgent(watchFeedbackExecutable(env), ev.key, ev.agent, {directory});
}

base::Status sendOperation(const base::Context& ctx, const std::string& key, std::string_view operation,
                           sessionwatch::Response& answer) {
  return sessionwatch::Call(ctx, key, sessionwatch::Request{.Operation = std::string(operation)}, answer);
}

// Waits one poll tick on the clock, never past deadline.
base::Status waitTick(const base::Context& ctx, application::Clock& clock, application::TimePoint deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.Now());
  return application::SleepOn(ctx, clock, std::clamp<std::chrono::nanoseconds>(left, 0ns, kStartPoll));
}

// Polls the started child's socket until its watcher answers ready. A
// sibling hook of the same turn may have won the socket: its child then
// exits with "address already in use", and its watcher is ours to wait
// for.
base::Status awaitReady(const base::Context& ctx, application::Clock& clock, application::TimePoint deadline,
                        base::DetachedExit& child, const std::string& key, sessionwatch::Response& status) {
  bool watchingExit = true;
  for (;;) {
    auto [ready, answer] = sessionwatch::Available(ctx, key);
    if (ready) {
      status = std::move(answer);
      return base::Ok();
    }
    if (ctx.Done()) {
      child.KillSession();
      return base::Fail(ctx.Err());
    }
    if (clock.Now() >= deadline) {
      // Its session goes with it: the watcher may have started git, which
      // runs in a group of its own.
      child.KillSession();
      return base::Fail("watcher did not become ready");
    }
    if (auto st = waitTick(ctx, clock, deadline); !st) {
      child.KillSession();
      return st;
    }
    if (!watchingExit) continue;
    std::optional<base::Status> exited = child.Take();
    if (!exited) continue;
    if (!*exited && exited->error().message().find("address already in use") != std::string::npos) {
      watchingExit = false;
      continue;
    }
    return base::Failf("watcher exited before startup: {}", *exited ? "exit status 0" : exited->error().message());
  }
}

base::Result<base::JSON> startTurnWatcher(cli::Command& cmd, const base::Environment& env, turnEvent ev) {
  VELMOR_ASSIGN(std::string directory, paths::ResolveLinks(ev.in.CWD));
  std::shared_ptr<application::Clock> clock = hookClock();
  const application::TimePoint deadline = clock->Now() + kStartDeadline;
  const base::Context& ctx = cmd.Context();

  auto [ready, status] = sessionwatch::Available(ctx, ev.key);
  if (ready && !ev.turn.empty()) {
    if (status.Directory != directory) return base::Fail("this turn already has a watcher with different configuration");
    return promptContext(env, ev, directory);
  }
  if (ready) {
    // A prompt without a turn id replaces the watcher of the session's
    // previous such prompt. Its replacement keeps the same key, so that
    // the session's Stop and its next prompt reach it too.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock->Now());
    auto [cancelCtx, cancel] = base::Context::WithTimeout(ctx, std::max<std::chrono::nanoseconds>(left, 0ns));
    sessionwatch::Response ignored;
    base::Status st = sendOperation(cancelCtx, ev.key, op::kCancel, ignored);
    cancel();
    VELMOR_TRY(st);
  }

  VELMOR_ASSIGN(std::string configuration, watcherConfiguration(ev, directory));
  std::string executable = agentHookTestSurroundings().watcherExecutable;
  if (executable.empty()) {
    VELMOR_ASSIGN(executable, executablePath(env));
  }
  std::vector<std::string> argv = {executable, "watch", "--config-stdin"};
  for (std::string_view name : {"api-url", "profile"}) {
    if (const cli::Flag* f = setFlag(cmd, name)) {
      argv.push_back("--" + std::string(name));
      argv.push_back(f->ValueString());
    }
  }
  VELMOR_ASSIGN(base::DetachedExit child,
                base::StartDetachedWithInput({.argv = std::move(argv), .env = env.Entries()}, std::move(configuration)));
  sessionwatch::Response started;
  VELMOR_TRY(awaitReady(ctx, *clock, deadline, child, ev.key, started));
  if (started.Directory != directory) return base::Fail("watcher identity collision");
  return promptContext(env, ev, directory);
}

// The advisories the agent's last reply already showed the user are
// recorded as delivered; true when any was.
base::Result<bool> recordNoticesInReply(const base::Context& ctx, const turnEvent& ev,
                                        const sessionwatch::Response& answer) {
  if (answer.ReviewPending || !answer.HypothesisRequests.empty()) return false;
  for (const sessionwatch::Finding& f : answer.Findings) {
    if (!f.Disposition) return false;
  }
  bool sent = false;
  for (const ferrowick::ClientNotice& n : answer.Notices) {
    if (!n.NotifyUser || n.Blocking || !noticeAppearsInReply(ev.in.Message, n)) continue;
    sessionwatch::Response ignored;
    VELMOR_TRY(sessionwatch::RecordNoticeInReply(ctx, ev.key, n.ID, n.Revision, ignored));
    sent = true;
  }
  return sent;
}

base::Result<base::JSON> stopDecision(const base::Context& ctx, const base::Environment& env, const turnEvent& ev,
                                      sessionwatch::Response answer) {
  VELMOR_ASSIGN(bool recorded, recordNoticesInReply(ctx, ev, answer));
  if (recorded) VELMOR_TRY(sendOperation(ctx, ev.key, op::kFinish, answer));
  const bool stopActive = ev.in.StopActive;
  sessionwatch::Response ignored;

  if (ev.agent == "claude") {
    if (answer.RepeatedStopHandoff) VELMOR_TRY(sendOperation(ctx, ev.key, op::kCancel, ignored));
    return claudeStopFeedback(watchFeedbackExecutable(env), ev.key, stopActive, answer);
  }

  const base::JSON report = makeFeedbackReport(answer);
  base::JSON out = codexStopFeedback(stopActive, answer);
  const bool assessing = !answer.HypothesisRequests.empty();
  if (answer.RepeatedStopHandoff && assessing && out.is_object() && out.empty()) {
    VELMOR_TRY(sendOperation(ctx, ev.key, op::kCancelAssessment, ignored));
    return emptyAnswer();
  }
  const bool unanswered = report.value("unanswered", 0) > 0;
  const bool blocks = out.is_object() && out.value("decision", "") == "block";
  const bool unsettled = !report.value("complete", false) || report.value("notices_pending", false);
  if ((unanswered && !blocks) || (stopActive && unsettled && !assessing)) {
    VELMOR_TRY(sendOperation(ctx, ev.key, op::kCancel, ignored));
  }
  return out;
}

// Stop finishes the turn's watcher; Interrupt and SessionEnd cancel it.
base::Result<base::JSON> endTurnWatcher(cli::Command& cmd, const base::Environment& env, const turnEvent& ev,
                                        std::string_view operation, std::chrono::seconds limit) {
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), limit);
  if (!sessionwatch::Available(ctx, ev.key).first) {
    cancel();
    return emptyAnswer();
  }
  sessionwatch::Response answer;
  base::Status st = sendOperation(ctx, ev.key, operation, answer);
  base::Result<base::JSON> out = emptyAnswer();
  if (!st) {
    out = base::Fail(st.error());
  } else if (operation == op::kFinish) {
    out = stopDecision(ctx, env, ev, std::move(answer));
  }
  cancel();
  return out;
}

base::Result<base::JSON> handleEvent(cli::Command& cmd, const base::Environment& env, const hookFlags& flags) {
  if (!flags.managerHome.starts_with('/') || (flags.agent != "codex" && flags.agent != "claude")) {
    return base::Fail("invalid installed hook configuration");
  }
  auto input = readBoundedInput(cmd.InOrStdin(), hooks::kMaxHookInput + 1);
  if (!input || input->size() > hooks::kMaxHookInput) return base::Fail("invalid hook input");
  auto in = hooks::decodeHookInput(*input);
  if (!in) return base::Fail("invalid hook input");
  if (in->Session.empty()) return emptyAnswer();
  if (flags.agent == "codex" && in->Event == "UserPromptSubmit" &&
      base::TrimSpace(in->Prompt).starts_with(kCodexSuggestion)) {
    return emptyAnswer();
  }

  turnEvent ev{.in = std::move(*in), .agent = flags.agent, .managerHome = flags.managerHome};
  ev.turn = !ev.in.Turn.empty() ? ev.in.Turn : ev.in.PromptID;
  ev.key = agentTurnKey(ev.managerHome, ev.agent, ev.in.Session, ev.turn);

  const std::string& event = ev.in.Event;
  if (event == "UserPromptSubmit") {
    if (ev.in.CWD.empty()) return emptyAnswer();
    return startTurnWatcher(cmd, env, std::move(ev));
  }
  if (event == "Stop") return endTurnWatcher(cmd, env, ev, op::kFinish, kFinishDeadline);
  if (event == "Interrupt" || event == "SessionEnd") return endTurnWatcher(cmd, env, ev, op::kCancel, kCancelDeadline);
  if (event == "PermissionDenied" && ev.agent == "claude" && ev.in.Tool == "Bash") {
    reportClaudeReviewDenial(cmd.Context(), env, ev.key, ev.in);
  }
  return emptyAnswer();
}

base::Status runAgentWatchHook(cli::Command& cmd, const base::Environment& env, const hookFlags& flags) {
  base::Result<base::JSON> answer = handleEvent(cmd, env, flags);
  const base::JSON out = answer ? std::move(*answer) : agentHookFailure(flags.managerHome, answer.error().message());
  return base::WriteAll(cmd.OutOrStdout(),
                        base::Write(out, {.escape_html = true, .sort_keys = true, .newline = true}));
}

base::Status noHook(cli::Command&, const cli::Args&) { return base::Ok(); }

}  // namespace
}  // namespace agent_hook

agentHookSurroundings& agentHookTestSurroundings() {
  static agentHookSurroundings surroundings;
  return surroundings;
}

std::string agentTurnKey(std::string_view managerHome, std::string_view agent, std::string_view session,
                         std::string_view turn) {
  std::string text;
  text.reserve(managerHome.size() + agent.size() + session.size() + turn.size() + 3);
  for (std::string_view part : {managerHome, agent, session}) {
    text += part;
    text += '\0';
  }
  text += turn;
  return sessionwatch::Key(text);
}

base::JSON agentHookFailure(const std::string& managerHome, std::string_view message) {
  // A relative home would be read from wherever the agent runs the hook,
  // which may be a repository's own state.json.
  std::optional<watch::agentHookState> state;
  if (managerHome.starts_with('/')) {
    if (auto read = watch::readAgentHookState(managerHome)) state = std::move(*read);
  }
  base::JSON out = base::JSON::object();
  if (state && state->Managed) {
    out["managedVelmorError"] = std::string(message);
  } else {
    out["systemMessage"] = std::string(agent_hook::kFailurePrefix) + std::string(message);
  }
  return out;
}

std::unique_ptr<cli::Command> newAgentWatchHookCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("agent", "Start and stop watch for an agent");
  cmd->aliases = {"agent-hook"};
  cmd->args = cli::NoArgs;
  auto flags = std::make_shared<agent_hook::hookFlags>();
  cmd->Flags().StringVar(&flags->managerHome, "manager-home", "", "", "installer state directory");
  cmd->Flags().StringVar(&flags->agent, "agent", "", "", "coding agent identity");
  cmd->Flags().StringVar(&flags->owner, "owner", "", "", "installer ownership marker");
  // No settings, no notices: the agent reads standard output whole.
  cmd->persistent_pre_run = agent_hook::noHook;
  cmd->persistent_post_run = agent_hook::noHook;
  cmd->run = [env, flags](cli::Command& c, const cli::Args&) { return agent_hook::runAgentWatchHook(c, env, *flags); };
  return cmd;
}

}  // namespace velmor::cmd
