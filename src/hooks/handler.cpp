/*
 * Answers one agent hook event with one decision line. hookWithRepositories decodes the event into
 * a hookEvent, which the later steps share and fill in: dispatch resolves the repository and the
 * owner, then hands prompts, tool calls and stops to their own steps. The order matters, since
 * later steps read the approval, turn and flags that earlier ones set. At the end the diagnostic
 * is recorded and assemble turns the collected output and notices into the answer. The mutation
 * checks judge a tool call by its name first, then by its input.
 */
#include "hooks/handler.h"

#include <chrono>

#include "hooks/hook_event.h"
#include "hooks/mutation.h"
#include "hooks/readiness.h"
#include "hooks/repository.h"
#include "hooks/review_wait.h"
#include "hooks/stop.h"
#include "watch/agent_activation.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"
#include "watch/turn_records.h"

namespace velmor::hooks {
namespace handler {
namespace {

// The Claude activation evidence of a tool event; a bootstrap task may
// become the session's turn here.
void activateClaudeHook(hookEvent& ev, watch::Turn& record) {
  // The event's own turn is what counts here, not ev.owner.Turn, because dispatch may have filled
  // the latter from the turn record.
  if (ev.in.Tool.empty() || ev.in.ToolID.empty() || !(ev.is(kPreToolUse) || ev.is(kPostToolUse))) return;
  (void)watch::activateClaudeHook(ev.dir, ev.repository, record, ev.owner, ev.in.Event, !ev.in.Turn.empty(),
                                  ev.now());
}

// Leaves an empty turn when the read fails, not a half-read or earlier one; dispatch ignores the
// result and relies on this.
bool readTurn(const std::string& path, watch::Turn& t) {
  t = watch::Turn{};
  if (watch::Read(path, t)) return true;
  t = watch::Turn{};
  return false;
}

// The single approved repository of the turn record, when the record is
// this event's: the repository a tool call falls back to.
std::string turnFallback(hookEvent& ev, const watch::Turn& t) {
  if (t.Owner.Session != ev.owner.Session) return {};
  // An event without a turn id still matches on its session, because dispatch takes over the
  // record's turn later than this.
  if (!ev.owner.Turn.empty() && t.Owner.Turn != ev.owner.Turn) return {};
  if (t.Repositories.size() != 1) return {};
  const std::string& repo = t.Repositories.front();
  if (!watch::Allowed(ev.ctx, ev.env(), repo, ev.opts.config)) return {};
  if (watch::RepositoryRemoved(ev.ctx, ev.env(), ev.dir, repo)) return {};
  return repo;
}

void resolveRepository(hookEvent& ev, const watch::Turn& t) {
  std::string fallback;
  if (ev.is(kPreToolUse) || ev.is(kPostToolUse)) fallback = turnFallback(ev, t);
  auto repo = hookRepository(ev.ctx, ev.env(), fallback, ev.in.Input, ev.in.CWD);
  // On failure approved is not set here and resolveErr keeps the reason, so that
  // dispatchRepository can tell an unresolved repository from an unapproved one.
  if (!repo) {
    ev.resolveErr = repo.error();
    ev.diag.Status = repo.error().message();
    return;
  }
  ev.repository = *repo;
  ev.diag.Repository = ev.repository;
  ev.approved = ev.repositoryApproved();
}

// Step 17 and 18: the work in the event's repository, or the note that
// there is none.
void dispatchRepository(hookEvent& ev) {
  if (ev.approved) {
    if (ev.is(kPreToolUse)) preparePreToolUse(ev);
    if (ev.is(kStop) && !prepareStop(ev)) return;
    if (ev.is(kPreToolUse) || ev.is(kPostToolUse)) {
      if (!captureToolCall(ev)) return;
      // A PreToolUse ends with its capture; a PostToolUse goes on to the wait below unless
      // responses were recorded.
      if (ev.is(kPreToolUse) || ev.responsesRecorded) return;
    }
    if (ev.is(kPostToolUse) || ev.is(kStop)) waitForReview(ev);
    return;
  }
  // With a resolve error the status already holds its message and must not be overwritten.
  if (!ev.resolveErr) ev.diag.Status = "repository not approved";
  if (ev.is(kPreToolUse) && ev.resolveErr && !ev.resolveErr->Is(ErrExplicitOutsideGit()) &&
      mutates(ev.ctx, ev.in)) {
    std::string notice = recordUnresolvedOperation(ev);
    if (!notice.empty()) ev.context(ev.received, notice);
  }
}

void dispatch(hookEvent& ev) {
  watch::Turn record;
  readTurn(ev.turnPath, record);
  resolveRepository(ev, record);

  watch::clearPendingPrompt(ev.dir, ev.turnPath, ev.now(), ev.is(kStop));
  // Read again because clearPendingPrompt is given this same file, and the steps below compare
  // against the record.
  readTurn(ev.turnPath, record);

  // Prompts leave before the owner takes over the record's turn, so a new prompt does not inherit
  // the previous turn's id.
  if (ev.is(kPromptSubmit)) {
    submitPrompt(ev, record);
    return;
  }
  // With a record owned by {s, t1}, an event of session s that names no turn gets the owner {s,
  // t1}.
  if (ev.owner.Turn.empty() && record.Owner.Session == ev.owner.Session) ev.owner.Turn = record.Owner.Turn;

  if (ev.opts.config.AllChanges && ev.is(kStop) && ev.approved) {
    if (allChangesStop(ev)) return;
    readTurn(ev.turnPath, record);
  }
  // Its notice was given when the call was recorded.
  if (ev.is(kPostToolUse)) (void)reconcileUnresolvedOperation(ev);
  // Fans out only for the turn the record describes, and only if it has repositories or unresolved
  // operations; when stopFanOut returns false the Stop goes on as a single run.
  if (ev.is(kStop) && ev.opts.fanOut && !ev.owner.Turn.empty() && record.Owner == ev.owner &&
      (!record.Repositories.empty() || !record.UnresolvedOperations.empty()) && stopFanOut(ev, record)) {
    return;
  }
  // Must precede the check for an empty turn, since the activation can give the owner its turn.
  if (ev.agent == "claude" && ev.approved) activateClaudeHook(ev, record);
  if (ev.owner.Turn.empty()) return;
  if (ev.is(kPostToolUse)) readBackResponses(ev);
  if (ev.is(kStop)) collectStopResponses(ev, record);
  dispatchRepository(ev);
}

const std::string_view kNoNewChanges =
    "This tool call produced no new reviewable changes. Continue normally and do not mention this hook result to "
    "the user. This is not a completed review or a confirmation that pending changes have been reviewed.";

std::string assemble(hookEvent& ev) {
  std::string pre = base::TrimSpace(joinNotice(ev.preContext, ev.upgradeNotice));
  if (!pre.empty()) {
    if (!ev.output.contains("hookSpecificOutput") || !ev.output["hookSpecificOutput"].is_object()) {
      ev.output["hookSpecificOutput"] = base::JSON::object();
      ev.output["hookSpecificOutput"]["hookEventName"] = std::string(kPreToolUse);
    }
    base::JSON& specific = ev.output["hookSpecificOutput"];
    std::string existing;
    if (auto it = specific.find("additionalContext"); it != specific.end() && it->is_string()) {
      existing = it->get<std::string>();
    }
    // Existing "A" and notice "B" give "A", a blank line, then "B"; trimming drops the blank line
    // when nothing existed.
    specific["additionalContext"] = base::TrimSpace(existing + "\n\n" + pre);
  }
  // Comes after the merge, so that a name written above is replaced as well: the steps ran as
  // PostToolUse, but the agent sent the failure event.
  if (ev.received == kPostToolUseFailure && ev.output.contains("hookSpecificOutput") &&
      ev.output["hookSpecificOutput"].is_object()) {
    ev.output["hookSpecificOutput"]["hookEventName"] = std::string(kPostToolUseFailure);
  }
  // Last, so that it speaks up only when nothing else has been said.
  if (ev.noNewChange && ev.output.empty()) ev.context(ev.received, kNoNewChanges);
  return encodeDecision(ev.output);
}

}  // namespace
}  // namespace handler

base::Time hookEvent::now() const {
  if (opts.now) return opts.now();
  return base::Time::FromSys(std::chrono::system_clock::now());
}

bool hookEvent::repositoryApproved() const {
  return watch::Allowed(ctx, env(), repository, opts.config) &&
         !watch::RepositoryRemoved(ctx, env(), dir, repository);
}

// Written as a diagnostic of its own, so that the event's status in ev.diag stays untouched.
void noteSetAsideState(hookEvent& ev, const std::string& repository, const watch::setAsideRecord& aside) {
  watch::hookDiagnostic d;
  d.At = ev.now();
  d.Event = "StateRecovery";
  d.Tool = ev.in.Tool;
  d.ToolID = ev.in.ToolID;
  d.HasToolID = !ev.in.ToolID.empty();
  d.Repository = repository;
  d.Owner = ev.owner;
  d.Status = "unreadable watch state set aside as " + aside.path + " (" + aside.error + "); starting from an empty state";
  watch::recordHookDiagnostic(ev.dir, ev.in.Session, d);
}

std::string joinNotice(std::string_view a, std::string_view b) {
  if (base::TrimSpace(a).empty()) return base::TrimSpace(b);
  if (base::TrimSpace(b).empty()) return base::TrimSpace(a);
  return base::TrimSpace(std::string(a) + "\n\n" + std::string(b));
}

// A suffix without a separator before it does not end the search: "multiedit" fails on "edit",
// which has an "i" before it, and then matches as a whole.
bool toolNameMutates(std::string_view tool) {
  std::string name = base::ToLower(tool);
  for (std::string_view suffix : {"apply_patch", "write", "edit", "write_file", "edit_file", "multiedit"}) {
    if (!std::string_view(name).ends_with(suffix)) continue;
    // The whole name, or a suffix after a separator (MCP tools such as
    // mcp__fs__write_file): "TodoWrite" names the agent's task list, not
    // a file.
    if (name.size() == suffix.size()) return true;
    // The name is longer than the suffix here, so the index cannot wrap.
    char before = name[name.size() - suffix.size() - 1];
    if (before == '_' || before == '-' || before == '.' || before == ':') return true;
  }
  // This name ends in "edit" after a "k", so the loop does not accept it.
  return name == "notebookedit";
}

// Input that does not parse counts as not mutating, as does an array. A harmless command does not
// settle the answer, since cmd and then code are still looked at.
bool mutates(const base::Context& ctx, const HookInput& in) {
  if (toolNameMutates(in.Tool)) return true;
  auto doc = base::Parse(in.Input);
  if (!doc) return false;
  if (doc->is_string()) return shellMutates(ctx, doc->get<std::string>());
  if (!doc->is_object()) return false;
  for (const char* key : {"command", "cmd"}) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string() && shellMutates(ctx, it->get<std::string>())) return true;
  }
  auto code = doc->find("code");
  if (code != doc->end() && code->is_string()) return scriptMutates(code->get<std::string>());
  return false;
}

std::string Hook(const base::Context& ctx, const std::string& dir, std::string_view input, HookOptions opts) {
  opts.fanOut = true;
  const watch::Config cfg = opts.config;
  std::function<base::Time()> now = opts.now;
  // The callback holds its own copies, so it does not depend on opts, which it becomes part of.
  opts.ready = [dir, cfg, now](const base::Context& c) {
    return hookServiceReady(c, dir, cfg, now ? now() : base::Time::FromSys(std::chrono::system_clock::now()));
  };
  return hookWithRepositories(ctx, dir, input, opts);
}

std::string hookWithRepositories(const base::Context& ctx, const std::string& dir, std::string_view input,
                                 const HookOptions& opts) {
  // An event whose value runs past the limit is cut, fails to decode and gets the empty decision
  // without a diagnostic.
  auto decoded = decodeHookInput(input.substr(0, std::min(input.size(), kMaxHookInput)));
  if (!decoded || decoded->Session.empty()) return encodeDecision(base::JSON::object());
  hookEvent ev{.ctx = ctx, .dir = dir, .opts = opts, .in = std::move(*decoded)};
  ev.received = ev.in.Event;
  ev.agent = agentName(opts.agents);
  if (ev.agent == "claude") {
    // Must happen before ev.owner is built below, so that the prompt id becomes the owner's turn.
    if (ev.in.Turn.empty()) ev.in.Turn = ev.in.PromptID;
    // A failed call runs the same steps as a finished one, without its response; ev.received keeps
    // the name the agent sent.
    if (ev.in.Event == kPostToolUseFailure) {
      ev.in.Event = std::string(kPostToolUse);
      ev.in.ToolResponse.clear();
    }
  }
  ev.diag.At = ev.now();
  ev.diag.Event = ev.received;
  ev.diag.Tool = ev.in.Tool;
  ev.diag.ToolID = ev.in.ToolID;
  ev.diag.HasToolID = !ev.in.ToolID.empty();
  ev.owner = watch::Owner{ev.in.Session, ev.in.Turn};
  ev.turnPath = watch::TurnPath(dir, ev.in.Session);

  handler::dispatch(ev);

  if (ev.exitArmed) toolExitStep(ev);
  // Copied late, because dispatch may have filled in the owner's turn.
  ev.diag.Owner = ev.owner;
  watch::recordHookDiagnostic(dir, ev.in.Session, ev.diag);
  std::string out = handler::assemble(ev);
  // A wait cut by the deadline tells the next hooks not to wait.
  if (base::Error e = ctx.Err(); ev.waited && !e.empty() && e.Is(base::ErrDeadlineExceeded())) {
    recordHookReadiness(dir, false, opts.config, ev.now());
  }
  return out;
}

}  // namespace velmor::hooks
