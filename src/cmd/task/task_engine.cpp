#include "cmd/task/task_engine.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "base/text.h"
#include "cmd/task/early_capture.h"
#include "cmd/task/task_input.h"
#include "ferrowick/response_error.h"
#include "ferrowick/service.h"
#include "git/root.h"
#include "hooks/hook_input.h"
#include "managed/access.h"
#include "managed/adoption.h"
#include "managed/consent.h"
#include "managed/engine.h"
#include "managed/result.h"

namespace velmor::cmd {
namespace task_engine {
namespace {

constexpr std::string_view kClientUpdateAction =
    "This operation requires a supported Velmor version. Use the existing verified updater, honoring the saved "
    "update policy and authorization. This task remains pinned: retain its handle for existing results. Start "
    "further review work under a supported runtime only after the normal update-policy authorization. Never claim "
    "this blocked review completed.";

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

// One hook event advances the task as far as the event allows: prompts
// and tool starts only mark the hook as reaching the task, tool ends
// submit, and the end of a turn also polls once and finishes what is done.
base::Status managedHook(taskSession& s, const managed::Engine& engine, std::string_view token) {
  const base::Context& ctx = s.cmd.Context();
  VELMOR_ASSIGN(std::string data, readBoundedInput(s.cmd.InOrStdin(), kMaxHookEventInput));
  VELMOR_ASSIGN(hooks::HookInput event, hooks::decodeHookInput(data));
  auto root = git::Root(ctx, s.settled->env, event.CWD);
  if (!root || *root != s.task.repo) return base::Fail("hook checkout does not match task");
  if (!s.task.capabilities.session_id.empty() && event.Session != s.task.capabilities.session_id) {
    return base::Fail("hook session no longer owns this task");
  }
  const std::string& name = event.Event;
  if (!oneOf(name, {"UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure", "Stop"})) {
    return base::Fail("unsupported hook event");
  }
  bool changed = !s.task.hook_activated;
  if (name == "UserPromptSubmit" && !s.task.submission && base::TrimSpace(s.task.prompt).empty() &&
      !base::TrimSpace(event.Prompt).empty()) {
    s.task.prompt = event.Prompt;
    changed = true;
  }
  s.task.hook_activated = true;
  // Hooks run on every tool call and a task may journal a diff of many
  // megabytes: a record the event leaves as it was is not written again.
  if (changed) VELMOR_TRY(s.store.Save(s.task));
  const bool toolEnd = name == "PostToolUse" || name == "PostToolUseFailure";
  if (!s.task.last_error.empty() && (toolEnd || name == "Stop")) return base::Fail(s.task.last_error);
  if (!toolEnd && name != "Stop") return base::Ok();
  if (toolEnd) return engine.Submit(ctx, token, s.task);
  VELMOR_TRY(engine.Submit(ctx, token, s.task));
  VELMOR_TRY(engine.Status(ctx, token, s.task));
  if (oneOf(s.task.stage, {managed::stage::kReviewPending, managed::stage::kResponsesRequired,
                           managed::stage::kReviewFailed})) {
    return base::Ok();
  }
  return engine.Finish(ctx, token, s.task);
}

base::Status runOperation(taskSession& s, const managed::Engine& engine, std::string_view token) {
  const base::Context& ctx = s.cmd.Context();
  if (s.name == "submit") return engine.Submit(ctx, token, s.task);
  if (s.name == "status") return engine.Status(ctx, token, s.task);
  if (s.name == "finish") return engine.Finish(ctx, token, s.task);
  if (s.name == "retry") return engine.Retry(ctx, token, s.task);
  if (s.name == "respond") {
    VELMOR_ASSIGN(std::vector<managed::Response> responses, decodeManagedResponses(s.cmd.InOrStdin()));
    return engine.Respond(ctx, token, s.task, responses);
  }
  return managedHook(s, engine, token);
}

// What the task's file holds of the fields this command changes itself,
// so that a command whose steps changed nothing writes nothing.
struct ownFields {
  std::string last_error;
  std::string account_id;
  bool hook_activated = false;

  static ownFields of(const managed::Task& t) { return {t.last_error, t.account_id, t.hook_activated}; }
  bool operator==(const ownFields&) const = default;
};

}  // namespace
}  // namespace task_engine

base::Status runEngineSubcommand(taskSession& s, std::string_view token, const base::Result<std::string>& checkout,
                                 std::shared_ptr<EarlyCapture> early) {
  using namespace task_engine;
  const base::Environment& env = s.settled->env;
  if (!checkout || *checkout != s.task.repository_id) return base::Fail("task checkout identity changed");
  if (s.task.release.empty()) return base::Fail("resume prepare to install the selected release");

  // What the file holds of the fields this command sets itself; the
  // engine and the adoption binding save every change they make.
  ownFields stored{s.task.last_error, s.loaded_account_id, s.task.hook_activated};
  // Every write stamps `updated`: a new stamp means the file holds the task
  // as it is. (Reading back a journal left out writes nothing and keeps
  // the stamp; two writes in one tick of a driven clock only cost a save
  // that finds nothing to write.)
  base::Time before = s.task.updated;
  // Adoption reporting is best effort: a task it cannot bind still runs.
  if (auto evidence = managed::SavedConsentEvidence(s.store.root, s.task); evidence && *evidence) {
    (void)managed::BindAdoption(s.store, s.task, **evidence);
  }
  if (s.task.updated != before) stored = ownFields::of(s.task);
  before = s.task.updated;

  std::shared_ptr<ferrowick::Service> service;
  if (auto services = s.settled->app.Dependencies().Services) service = services->New(s.task.api);
  if (service == nullptr) service = ferrowick::NewService(s.task.api);
  managed::Engine engine = managed::NewEngine(s.store, service, env);
  if (early) {
    engine.capture = [early = std::move(early), capture = std::move(engine.capture)](
                         const base::Context& ctx, const managed::Task& task) mutable {
      if (!early) return capture(ctx, task);
      base::Result<sourcesnapshot::Capture> made = std::move(early->result);
      early.reset();
      return made;
    };
  }
  base::Status op = runOperation(s, engine, token);

  if (s.task.updated != before) stored = ownFields::of(s.task);
  if (s.name != "hook") s.task.last_error.clear();
  if (!op) s.task.last_error = op.error().message();
  if (ownFields::of(s.task) != stored) VELMOR_TRY(s.store.Save(s.task));

  managed::TaskResult result = managed::ResultFor(s.task, env);
  result.authenticated = true;
  result.upload_approved = true;
  if (!op) {
    const base::Error& err = op.error();
    result.state = "operation_failed";
    if (const auto* answer = err.As<ferrowick::ResponseError>(); answer != nullptr &&
                                                                  answer->Code == "client_update_required") {
      result.state = "client_update_required";
      result.action = std::string(kClientUpdateAction);
    }
    result.error = err.message();
    managed::AddNetworkHelp(result, err, s.task, {.command = s.name});
  }
  return s.print(std::move(result));
}

}  // namespace velmor::cmd
