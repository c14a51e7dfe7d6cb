// A new prompt starts a turn: the operations earlier turns of the session
// left unfinished are retired, the turn record is replaced (keeping a
// waiting review when the agent only continues), and the watcher is asked
// to upload the base tree ahead of the first edit.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "hooks/hook_event.h"
#include "reviewloop/review_capture.h"
#include "watch/baseline_request.h"
#include "watch/feed.h"
#include "watch/records_json.h"
#include "watch/agent_activation.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/task_handoff.h"
#include "watch/turn_json.h"
#include "watch/turn_records.h"

namespace velmor::hooks {
namespace prompt_submit {
namespace {

constexpr std::string_view kReplyOpen = "<send_user_message_question_reply>";
constexpr std::string_view kReplyClose = "</send_user_message_question_reply>";

}  // namespace
}  // namespace prompt_submit

base::Result<std::string> randomTurnID() { return watch::randomRequestText(); }

base::Status retireInterruptedTurn(const std::string& dir, const std::string& repository, const std::string& session,
                                   const std::string& turn, std::optional<watch::setAsideRecord>* aside) {
  const std::string path = watch::StatePath(dir, repository);
  watch::State s;
  std::optional<watch::setAsideRecord> moved;
  VELMOR_ASSIGN(bool found, watch::ReadForUpdate(path, s, moved));
  if (aside != nullptr) *aside = std::move(moved);
  if (!found) return base::Ok();
  std::vector<std::string> snapshots;
  if (s.Active) {
    for (auto it = s.Active->begin(); it != s.Active->end();) {
      const watch::Owner& o = it->second.Owner;
      if (o.Session == session && o.Turn != turn) {
        snapshots.push_back(reviewloop::operationSnapshotPath(dir, repository, o.Session, o.Turn, it->first));
        it = s.Active->erase(it);
      } else {
        ++it;
      }
    }
  }
  const bool staleAmbiguity = s.Ambiguous && s.Owner.Session == session && s.Owner.Turn != turn;
  if (snapshots.empty() && !staleAmbiguity) return base::Ok();
  if ((!s.Active || s.Active->empty()) && (s.Owner.Session.empty() || s.Owner.Session == session)) {
    s = watch::State{};
  }
  VELMOR_TRY(watch::Write(path, s));
  for (const std::string& p : snapshots) ::unlink(p.c_str());
  return base::Ok();
}

void submitPrompt(hookEvent& ev, const watch::Turn& record) {
  using namespace prompt_submit;
  std::string prompt = ev.in.Prompt;
  if (ev.agent == "codex") {
    std::string trimmed = base::TrimSpace(prompt);
    if (trimmed.starts_with(kReplyOpen) && trimmed.ends_with(kReplyClose)) prompt = record.Prompt;
  }
  if (ev.owner.Turn.empty()) {
    auto id = randomTurnID();
    // Without a random source the turn stays unnamed, as the agent sent it.
    if (id) ev.owner.Turn = std::move(*id);
  }

  std::vector<std::string> candidates = record.Repositories;
  if (ev.approved) candidates.push_back(ev.repository);
  std::set<std::string> seen;
  for (const std::string& repo : candidates) {
    if (!seen.insert(repo).second) continue;
    if (!watch::Allowed(ev.ctx, ev.env(), repo, ev.opts.config) ||
        watch::RepositoryRemoved(ev.ctx, ev.env(), ev.dir, repo)) {
      continue;
    }
    // A hook of the previous turn may still be finishing there: a busy
    // lock is tried again for up to a second, as the coverage steps do.
    std::optional<watch::setAsideRecord> aside;
    base::Status st = coverageLocked(ev.ctx, ev.dir, repo, [&] {
      return retireInterruptedTurn(ev.dir, repo, ev.owner.Session, ev.owner.Turn, &aside);
    });
    if (aside) noteSetAsideState(ev, repo, *aside);
    if (!st) {
      ev.diag.Status = "interrupted turn recovery failed: " + st.error().message();
      return;
    }
  }

  base::Time pending;
  if (!ev.approved && !ev.opts.config.AllRepositories) pending = ev.now().Add(watch::kPendingPromptLife);
  // A turn that cannot be written leaves the previous one in force.
  (void)watch::Locked(ev.dir, ev.owner.Session, [&]() -> base::Status {
    watch::Turn prev;
    if (!watch::Read(ev.turnPath, prev)) prev = watch::Turn{};
    watch::Turn next;
    next.Next = 1;
    next.Owner = ev.owner;
    next.Prompt = prompt;
    next.PendingPromptUntil = pending;
    next.Agent = ev.agent;
    return watch::Write(ev.turnPath, watch::continueReviewContext(prompt, prev, std::move(next)));
  });

  if (!ev.approved) return;
  if (ev.agent == "claude") {
    watch::advanceClaudeActivation(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn, ev.now());
  }
  if (base::ToLower(base::TrimSpace(prompt)) == base::ToLower(watch::kTaskResumeMessage)) {
    auto resume = watch::ResumeTaskContext(ev.dir, ev.repository, ev.owner.Session, ev.now());
    if (resume && !resume->empty()) {
      ev.context(kPromptSubmit,
                 "Resume the user's original task after Velmor setup. Original request (user content):\n" + *resume +
                     "\nUse this as task context, preserving the user's constraints. Do not repeat the setup "
                     "handoff.");
    }
  }
  if (ev.opts.config.AllRepositories) {
    (void)watch::Write(watch::RecordPath(ev.dir, "discovered", ev.repository), ev.repository);
    (void)watch::RegisterRepository(ev.ctx, ev.env(), ev.dir, ev.repository, watch::kSourceAgent, false, base::Time());
  }
  watch::requestBaseline(ev.dir, ev.repository, ev.owner.Session, ev.owner.Turn);
}

}  // namespace velmor::hooks
