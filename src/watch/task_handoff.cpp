/*
 * Stores a request in one record per repository and session and hands it back along two paths,
 * each tracked by its own field. SaveTaskHandoff writes a fresh record with both marks clear;
 * ResumeTaskContext sets ContextDelivered and handoffPrompt sets BoundTurn. These three share one
 * named lock, so a read, its check and the rewrite act as one step among them. Binding ends
 * resuming, but a resume does not stop a later turn from binding.
 */
#include "watch/task_handoff.h"

#include "base/text.h"
#include "watch/task_handoff_json.h"
#include "sourcesnapshot/manifest.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::watch {

namespace task_handoff {
namespace {

// The record path and the lock name both come from this key, so a record and its lock stay paired.
// The NUL between the parts keeps ("ab", "c") apart from ("a", "bc").
std::string key(std::string_view repository, std::string_view session) { return Key({repository, session}); }

std::string lockName(std::string_view repository, std::string_view session) {
  return "task-handoff-" + sourcesnapshot::Digest(key(repository, session));
}

// The first n code points of s.
std::string_view firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; a byte of another form starts a code point.
    // Cutting just before such a start never splits a character: for "aéb" and n = 2 the cut falls
    // at byte 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

bool current(const taskHandoff& h, std::string_view repository, std::string_view session, const base::Time& now) {
  if (h.Repository != repository || h.Session != session || h.Created.IsZero()) return false;
  auto age = now.Sub(h.Created);
  // Both ends count: an age of exactly 24 hours still passes. A negative age, as after the clock
  // is set back, does not.
  return age >= std::chrono::nanoseconds::zero() && age <= kTaskHandoffLife;
}

}  // namespace
}  // namespace task_handoff

const base::Error& ErrTaskRequest() {
  static const base::Error e =
      base::Error::Sentinel("task requires a session and 1\u20133000 characters of original request");
  return e;
}

std::string taskHandoffPath(std::string_view dir, std::string_view repository, std::string_view session) {
  return RecordPath(dir, "task-handoffs", task_handoff::key(repository, session));
}

base::Result<std::string> TaskRequest(std::string_view session, std::string_view request) {
  std::string prompt = base::TrimSpace(request);
  if (session.empty() || session.size() > kTaskSessionBytes || prompt.empty() || request.size() > kTaskInputBytes ||
      base::RuneCount(prompt) > kTaskPromptChars) {
    return base::Fail(ErrTaskRequest());
  }
  return prompt;
}

base::Status SaveTaskHandoff(const std::string& dir, const std::string& repository, const std::string& session,
                             std::string_view request, const base::Time& now) {
  VELMOR_ASSIGN(std::string prompt, TaskRequest(session, request));
  return Locked(dir, task_handoff::lockName(repository, session), [&] {
    return Write(taskHandoffPath(dir, repository, session),
                 taskHandoff{repository, session, prompt, false, "", now});
  });
}

base::Result<std::string> ResumeTaskContext(const std::string& dir, const std::string& repository,
                                            const std::string& session, const base::Time& now) {
  std::string out;
  const std::string path = taskHandoffPath(dir, repository, session);
  VELMOR_TRY(Locked(dir, task_handoff::lockName(repository, session), [&]() -> base::Status {
    taskHandoff h;
    if (!Read(path, h) || !task_handoff::current(h, repository, session, now) || h.ContextDelivered ||
        !h.BoundTurn.empty()) {
      return base::Ok();
    }
    // The mark goes to disk before the prompt goes to out: a failed write returns its error with
    // nothing handed over, so the request is not given twice.
    h.ContextDelivered = true;
    VELMOR_TRY(Write(path, h));
    out = h.Prompt;
    return base::Ok();
  }));
  return out;
}

std::string handoffPrompt(const std::string& dir, const std::string& repository, const std::string& session,
                          const std::string& turn, const std::string& turnPrompt, const base::Time& now) {
  std::string out = turnPrompt;
  const std::string path = taskHandoffPath(dir, repository, session);
  // Every failure keeps the turn's own prompt.
  (void)Locked(dir, task_handoff::lockName(repository, session), [&]() -> base::Status {
    taskHandoff h;
    VELMOR_TRY(Read(path, h));
    if (!task_handoff::current(h, repository, session, now) || h.Prompt.empty() ||
        (!h.BoundTurn.empty() && h.BoundTurn != turn)) {
      return base::Ok();
    }
    // Later edits of the same turn find the record bound already and write nothing.
    if (h.BoundTurn.empty()) {
      h.BoundTurn = turn;
      VELMOR_TRY(Write(path, h));
    }
    out = "Original request before Velmor setup:\n" + h.Prompt;
    std::string trimmed = base::TrimSpace(turnPrompt);
    // h.Prompt was trimmed when saved, so the turn's prompt is compared trimmed too. The cut below
    // takes the untrimmed text, so leading white space uses up some of the 600 characters.
    if (!trimmed.empty() && trimmed != h.Prompt) {
      out += "\n\nContinuation after setup:\n";
      out += task_handoff::firstCodePoints(turnPrompt, kTaskContinuationChars);
    }
    return base::Ok();
  });
  return out;
}

std::string pendingTaskPrompt(const std::string& dir, const std::string& repository, const std::string& session,
                              const std::string& turn, const base::Time& now) {
  if (session.empty() || turn.empty()) return {};
  taskHandoff h;
  if (!Read(taskHandoffPath(dir, repository, session), h)) return {};
  if (!task_handoff::current(h, repository, session, now)) return {};
  if (!h.BoundTurn.empty() && h.BoundTurn != turn) return {};
  return h.Prompt;
}

}  // namespace velmor::watch
