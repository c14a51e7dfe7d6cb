// Tool calls that may change files in a repository the hook could not
// identify: recorded in the session's turn record when they start, told
// to the agent at once, settled when a later event places them, and
// reminded of once at the end of the turn.
#include <fmt/format.h>

#include <algorithm>

#include "hooks/hook_event.h"
#include "publock/publock.h"
#include "sourcesnapshot/manifest.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::hooks {
namespace coverage {
namespace {

// One second in steps of 5 ms gives at most about 200 tries, which limits how long a busy session
// lock can hold up a hook.
constexpr std::chrono::seconds kCoverageLockWait{1};
constexpr std::chrono::milliseconds kCoverageLockTick{5};

std::string toolIDOf(const HookInput& in) {
  if (!in.ToolID.empty()) return in.ToolID;
  // The digest covers tool, directory and input, so repeating the same call yields the same ID and
  // is not recorded twice, while a different command gets its own entry.
  return "unidentified-" + sourcesnapshot::Digest(in.Tool + "\n" + in.CWD + "\n" + in.Input);
}

std::string unattributedMessage(const HookInput& in, std::string_view id) {
  return fmt::format(
      "Velmor could not attribute tool {} ({}) from {} because its repository could not be identified. Before "
      "editing, set the tool's working directory to the target checkout or use explicit file paths inside it. This "
      "operation has unverified review coverage; later reviews cover only the changes they capture. Continue the "
      "task without repeating setup.",
      base::Quote(id), in.Tool, base::Quote(in.CWD));
}

std::string reattributedMessage(std::string_view id) {
  return fmt::format(
      "Velmor recovered repository attribution and the pre-edit capture for tool {}. Its earlier repository "
      "diagnostic is resolved; subsequent capture and review results determine coverage.",
      base::Quote(id));
}

}  // namespace
}  // namespace coverage

// Retries only while the lock is busy; success or any other error ends the loop at once. When the
// wait runs out or ctx ends, the caller gets that context error.
base::Status coverageLocked(const base::Context& ctx, const std::string& dir, std::string_view name,
                            const std::function<base::Status()>& fn) {
  auto [wait, cancel] = base::Context::WithTimeout(ctx, coverage::kCoverageLockWait);
  base::Status st = base::Ok();
  for (;;) {
    // Checked before each attempt, so a context that has already ended never takes the lock.
    if (base::Error e = wait.Err(); !e.empty()) {
      st = base::Fail(e);
      break;
    }
    st = watch::Locked(dir, name, fn);
    if (st || !publock::Busy(st.error())) break;
    (void)wait.Sleep(coverage::kCoverageLockTick);  // its end is seen at the top
  }
  cancel();
  return st;
}

// Returns the message for the agent, or an empty string when nothing new was stored. A read, write
// or lock failure is also silent, so the agent is never told of an entry that did not reach the
// turn record.
std::string recordUnresolvedOperation(hookEvent& ev) {
  const std::string id = coverage::toolIDOf(ev.in);
  bool recorded = false;
  base::Status st = coverageLocked(ev.ctx, ev.dir, ev.in.Session, [&]() -> base::Status {
    watch::Turn t;
    VELMOR_TRY(watch::Read(ev.turnPath, t));
    // The record may belong to another turn of the session by now; this event must not add to it.
    if (!(t.Owner == ev.owner)) return base::Ok();
    for (const auto& u : t.UnresolvedOperations) {
      if (u.ToolID == id) return base::Ok();
    }
    // The last value is Completed. A call without an ID cannot be matched by a later event, since
    // reconcileUnresolvedOperation returns early for it, so it is stored as completed from the
    // start.
    t.UnresolvedOperations.push_back({id, ev.in.Tool, ev.in.CWD, ev.in.ToolID.empty()});
    VELMOR_TRY(watch::Write(ev.turnPath, t));
    recorded = true;
    return base::Ok();
  });
  if (!st || !recorded) return {};
  return coverage::unattributedMessage(ev.in, id);
}

// A PostToolUse marks the entry completed but keeps it, so the notice at the end of the turn still
// lists it. A PreToolUse removes an entry that has not completed, and only that case returns a
// message.
std::string reconcileUnresolvedOperation(hookEvent& ev) {
  if (ev.in.ToolID.empty()) return {};
  bool changed = false;
  base::Status st = coverageLocked(ev.ctx, ev.dir, ev.in.Session, [&]() -> base::Status {
    watch::Turn t;
    VELMOR_TRY(watch::Read(ev.turnPath, t));
    if (!(t.Owner == ev.owner)) return base::Ok();
    auto& list = t.UnresolvedOperations;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& u) { return u.ToolID == ev.in.ToolID; });
    if (it == list.end()) return base::Ok();
    if (ev.is(kPostToolUse)) {
      it->Completed = true;
    } else if (ev.is(kPreToolUse) && !it->Completed) {
      // A completed entry is never removed here: a capture made now could not precede an edit that
      // has already run.
      list.erase(it);
    } else {
      return base::Ok();
    }
    VELMOR_TRY(watch::Write(ev.turnPath, t));
    changed = true;
    return base::Ok();
  });
  // changed is also true after a PostToolUse, which must stay silent because the operation remains
  // unattributed.
  if (!st || !changed || !ev.is(kPreToolUse)) return {};
  return coverage::reattributedMessage(ev.in.ToolID);
}

// Returns the reminder only if it was newly recorded as delivered for this session and turn;
// otherwise, and on any failure, the result is empty.
std::string unresolvedCoverageNotice(const base::Context& ctx, const std::string& dir, const std::string& turnPath,
                                     const std::string& session, const std::string& turn) {
  std::string notice;
  base::Status st = coverageLocked(ctx, dir, session, [&]() -> base::Status {
    watch::Turn t;
    VELMOR_TRY(watch::Read(turnPath, t));
    if (!(t.Owner == watch::Owner{session, turn}) || t.UnresolvedOperations.empty()) return base::Ok();
    std::string list;
    for (const auto& u : t.UnresolvedOperations) {
      if (!list.empty()) list += "; ";
      list += fmt::format("tool {} ({}) from {}", base::Quote(u.ToolID), u.Tool, base::Quote(u.Directory));
    }
    // The key depends on the listed operations. With u1 and u2 the notice appears once; adding u3
    // changes the digest and allows one more. Completion is not part of the list, so a finished
    // call alone does not repeat it.
    const std::string key = "unresolved-coverage:" + sourcesnapshot::Digest(list);
    if (std::find(t.Delivered.begin(), t.Delivered.end(), key) != t.Delivered.end()) return base::Ok();
    std::string text =
        "Velmor could not identify the repository for these potentially mutating operations: " + list +
        ". Their review coverage remains unverified. Report this scoped gap separately from any completed reviews; "
        "a later review does not establish coverage for an unidentified operation. Do not describe all repository "
        "reviews as failed, and do not repeat setup.";
    t.Delivered.push_back(key);
    // When the turn has a review context, the text is also added to its continuation; trimming
    // removes the leading blank lines if that was empty. This has to happen before text is moved
    // from below.
    if (!t.ReviewContext.empty()) t.ReviewContinuation = base::TrimSpace(t.ReviewContinuation + "\n\n" + text);
    VELMOR_TRY(watch::Write(turnPath, t));
    // Set only after the write succeeded, so a notice is not returned without its key being
    // stored.
    notice = std::move(text);
    return base::Ok();
  });
  if (!st) return {};
  return notice;
}

}  // namespace velmor::hooks
