/*
 * Decides from stored records whether the hooks of an agent session are working. For Claude,
 * BeginClaudeActivation writes a record, activateClaudeHook marks the tool events seen for one
 * turn, advanceClaudeActivation resets those marks for a new turn, and ClaudeActivationStatus
 * compares the record with the session's current turn. For Codex, recordCodexHook overwrites a
 * single receipt, which CodexActivationStatus weighs against the current turn and the hook
 * diagnostics. Evidence counts for five minutes at most, and only if its owner, the pair of
 * session and turn, matches.
 */
#include "watch/agent_activation.h"

#include <chrono>

#include "base/text.h"
#include "sourcesnapshot/manifest.h"
#include "watch/agent_activation_json.h"
#include "watch/hook_diagnostics.h"
#include "watch/hook_diagnostics_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {
namespace agent_activation {
namespace {

constexpr std::chrono::minutes kFresh{5};
constexpr std::size_t kSessionBytes = 256;
constexpr std::size_t kTaskChars = 3000;

std::string key(std::string_view repository, std::string_view session) { return Key({repository, session}); }

std::string lockName(std::string_view repository, std::string_view session) {
  return "claude-activation-" + sourcesnapshot::Digest(key(repository, session));
}

// A zero time and a time in the future both count as not young. The limit itself depends on the
// caller: at exactly five minutes a Codex receipt (inclusive) still counts, while an activation
// record or a diagnostic does not.
bool young(const base::Time& at, const base::Time& now, bool inclusive) {
  if (at.IsZero()) return false;
  auto age = now.Sub(at);
  if (age < std::chrono::nanoseconds::zero()) return false;
  return inclusive ? age <= kFresh : age < kFresh;
}

bool fresh(const claudeActivation& a, std::string_view repository, std::string_view session, const base::Time& now) {
  return a.Repository == repository && a.Session == session && young(a.Created, now, false);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The time as "2006-01-02 15:04:05.5 +0000 UTC": date, time with its
// fraction, offset and zone name. Only hashed, into made-up turn ids.
std::string defaultTimeText(const base::Time& t) {
  // With a Z suffix, 2027-01-15T08:00:00Z turns into 2027-01-15 08:00:00 +0000 UTC. With an
  // offset, the last six characters are cut off, the colon at index 3 is dropped, and +02:00 ends
  // up as +0200 +0200. The text feeds the digest in a turn id, so a change of format changes the
  // ids.
  std::string s = base::FormatRFC3339Nano(t);
  s[10] = ' ';
  if (s.ends_with('Z')) {
    s.pop_back();
    return s + " +0000 UTC";
  }
  std::string zone = s.substr(s.size() - 6);
  s.resize(s.size() - 6);
  zone.erase(3, 1);
  return s + " " + zone + " " + zone;
}

}  // namespace
}  // namespace agent_activation

const base::Error& ErrInvalidClaudeActivation() {
  static const base::Error e = base::Error::Sentinel("invalid Claude activation");
  return e;
}

const base::Error& ErrClaudeTurnChanged() {
  static const base::Error e = base::Error::Sentinel("Claude turn changed during onboarding");
  return e;
}

std::string claudeActivationPath(std::string_view dir, std::string_view repository, std::string_view session) {
  return RecordPath(dir, "onboarding", agent_activation::key(repository, session));
}

std::string codexHookReceiptPath(std::string_view dir, std::string_view repository, std::string_view session) {
  return RecordPath(dir, "codex-hook-receipts", agent_activation::key(repository, session));
}

base::Status BeginClaudeActivation(const std::string& dir, const std::string& repository, const std::string& session,
                                   std::string_view task, const base::Time& now) {
  using namespace agent_activation;
  if (session.empty() || session.size() > kSessionBytes || base::RuneCount(task) > kTaskChars) {
    return base::Fail(ErrInvalidClaudeActivation());
  }
  Turn t;
  if (!Read(TurnPath(dir, session), t)) t = Turn{};
  claudeActivation a;
  a.Repository = repository;
  a.Session = session;
  a.Task = base::TrimSpace(task);
  a.Created = now;
  a.StartingOwner = t.Owner;
  // No bootstrap is needed when a Claude turn already holds the task, or when such a turn exists
  // and no task was given. Otherwise a tool event has to make a.Task the session's turn first.
  // With the prompt "fix the bug", the task " fix the bug " gives false and "another task" gives
  // true.
  a.Bootstrap = !(!t.Owner.Session.empty() && t.Agent == "claude" &&
                  (a.Task.empty() || a.Task == base::TrimSpace(t.Prompt)));
  return Write(claudeActivationPath(dir, repository, session), a);
}

std::string ClaudeActivationStatus(const std::string& dir, const std::string& repository, const std::string& session,
                                   const base::Time& now) {
  using namespace agent_activation;
  claudeActivation a;
  if (!Read(claudeActivationPath(dir, repository, session), a) || !fresh(a, repository, session, now)) {
    return "unconfirmed";
  }
  // The marks are checked before the turn, so a record still lacking an event reports waiting even
  // if the session has meanwhile moved to another turn.
  if (a.Bootstrap || !a.PreSeen || !a.PostSeen) return "waiting_for_hooks";
  Turn t;
  if (Read(TurnPath(dir, session), t) && t.Owner == a.Owner && t.Agent == "claude" && !blank(t.Prompt)) {
    return "ready";
  }
  return "unconfirmed";
}

base::Status activateClaudeHook(const std::string& dir, const std::string& repository, Turn& turn, Owner& owner,
                                std::string_view event, bool eventHasTurn, const base::Time& now) {
  using namespace agent_activation;
  const std::string session = owner.Session;
  const std::string path = claudeActivationPath(dir, repository, session);
  // The lock order is the activation lock first, then the session lock inside it; code that takes
  // both the other way round could deadlock.
  return Locked(dir, lockName(repository, session), [&]() -> base::Status {
    claudeActivation a;
    if (!Read(path, a) || !fresh(a, repository, session, now)) return base::Ok();
    if (a.Bootstrap) {
      if (a.Task.empty()) return base::Ok();
      VELMOR_TRY(Locked(dir, session, [&]() -> base::Status {
        Turn current;
        if (!Read(TurnPath(dir, session), current)) current = Turn{};
        // The turn must still be the one seen when onboarding began; overwriting a newer one would
        // lose its prompt. The session lock keeps this check and the write below together.
        if (current.Owner != a.StartingOwner) return base::Fail(ErrClaudeTurnChanged());
        // Derived from the record's creation time, so the id is the same however often it is
        // computed for that record. The caller gets it back through owner.
        if (!eventHasTurn) owner.Turn = "onboard-" + sourcesnapshot::Digest(defaultTimeText(a.Created));
        Turn next;
        next.Owner = owner;
        next.Prompt = a.Task;
        next.Next = 1;
        next.Agent = "claude";
        VELMOR_TRY(Write(TurnPath(dir, session), next));
        turn = std::move(next);
        return base::Ok();
      }));
      a.Bootstrap = false;
      a.Owner = owner;
    }
    if (turn.Owner != owner || turn.Agent != "claude" || blank(turn.Prompt)) return base::Ok();
    // The first accepted event fixes the owner; later ones must come from the same turn, so
    // PreSeen and PostSeen cannot be gathered from two different turns.
    if (!a.Owner.Session.empty() && a.Owner != owner) return base::Ok();
    a.Owner = owner;
    if (event == "PreToolUse") {
      a.PreSeen = true;
    } else {
      a.PostSeen = true;
    }
    return Write(path, a);
  });
}

void advanceClaudeActivation(const std::string& dir, const std::string& repository, const std::string& session,
                             const std::string& turn, const base::Time& now) {
  using namespace agent_activation;
  const std::string path = claudeActivationPath(dir, repository, session);
  (void)Locked(dir, lockName(repository, session), [&]() -> base::Status {
    claudeActivation a;
    if (!Read(path, a) || !fresh(a, repository, session, now)) return base::Ok();
    a.Task.clear();
    a.Bootstrap = false;
    // Created stays as it was: a new prompt resets the marks but does not extend the five minutes.
    a.Owner = Owner{session, turn};
    a.StartingOwner = a.Owner;
    a.PreSeen = false;
    a.PostSeen = false;
    return Write(path, a);
  });
}

base::Status recordCodexHook(const std::string& dir, const std::string& repository, const std::string& session,
                             const std::string& turn, std::string_view status, const base::Time& now) {
  return Write(codexHookReceiptPath(dir, repository, session),
               codexHookReceipt{repository, Owner{session, turn}, now, std::string(status)});
}

std::pair<std::string, std::string> CodexActivationStatus(const std::string& dir, const std::string& repository,
                                                          const std::string& session, const base::Time& now) {
  using namespace agent_activation;
  codexHookReceipt receipt;
  base::Status receiptRead = Read(codexHookReceiptPath(dir, repository, session), receipt);
  Turn t;
  base::Status turnRead = Read(TurnPath(dir, session), t);
  const base::Time receiptAt = receiptRead ? receipt.At : base::Time{};
  for (std::string_view event : {"PreToolUse", "PostToolUse"}) {
    hookDiagnostic d;
    if (!Read(hookDiagnosticPath(dir, session, event), d) || !turnRead) continue;
    // A receipt that could not be written can leave an older one in place that still says
    // processed, so a later diagnostic for the same owner outranks it. PreToolUse is looked at
    // first and wins if both qualify.
    if (d.Owner == t.Owner && t.Agent == "codex" && d.Repository == repository && d.At > receiptAt &&
        d.Status.starts_with("activation receipt failed:") && young(d.At, now, false)) {
      return {"error", d.Status};
    }
  }
  if (!receiptRead) {
    if (base::IsNotExist(receiptRead.error())) return {"pending", "No hook receipt for this repository and session."};
    return {"error", "Cannot read hook receipt: " + receiptRead.error().message()};
  }
  if (!turnRead) return {"error", "Cannot read current hook task: " + turnRead.error().message()};
  if (receipt.Repository == repository && receipt.Owner.Session == session && !receipt.Owner.Turn.empty() &&
      receipt.Owner == t.Owner && t.Agent == "codex" && young(receipt.At, now, true)) {
    if (receipt.Status != "processed") return {"error", receipt.Status};
    if (!blank(t.Prompt)) return {"ready", "A hook processed the current task in this repository."};
    return {"pending",
            "A tool hook is active, but the current task prompt is missing. Preserve the original request with "
            "onboard --task-stdin, then run one read-only tool in this repository and check again."};
  }
  return {"pending", "No recent hook receipt for the current task."};
}

}  // namespace velmor::watch
