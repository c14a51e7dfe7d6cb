#include "watch/turn_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/dir_read.h"
#include "paths/paths.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {

Turn continueReviewContext(std::string_view prompt, const Turn& prev, Turn next) {
  if (prev.Owner.Session != next.Owner.Session || prev.ReviewContext.empty()) return next;
  const std::string trimmed = base::TrimSpace(prompt);
  if (!prompt.empty() && trimmed != prev.ReviewContinuation) return next;
  next.UnresolvedOperations = prev.UnresolvedOperations;
  next.ResponseToken = prev.ResponseToken;
  next.ReviewContext = prev.ReviewContext;
  next.ReviewContinuation = prev.ReviewContinuation;
  next.Repositories = prev.Repositories;
  next.Prompt = prev.Prompt;
  next.Next = prev.Next;
  next.Pending = prev.Pending;
  next.Delivered = prev.Delivered;
  return next;
}

void clearPendingPrompt(const std::string& dir, const std::string& turnPath, const base::Time& now, bool force) {
  Turn first;
  if (!Read(turnPath, first) || first.PendingPromptUntil.IsZero()) return;
  // Cleared again by the next event or pass when the lock is busy.
  (void)Locked(dir, first.Owner.Session, [&]() -> base::Status {
    Turn t;
    VELMOR_TRY(Read(turnPath, t));
    if (t.PendingPromptUntil.IsZero() || (!force && now < t.PendingPromptUntil)) return base::Ok();
    t.Prompt.clear();
    t.PendingPromptUntil = base::Time();
    return Write(turnPath, t);
  });
}

namespace turn_records {
namespace {

// The record files of a kind directory (regular files with ".json"
// names; links and directories are left out).
std::vector<std::string> recordFiles(const std::string& folder) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(folder, 100000);
  if (!names) return out;
  for (std::string& name : *names) {
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<base::Time> modified(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Removes a turn record nobody wrote since cutoff, under its session's
// lock so that a hook rewriting it meanwhile keeps it.
bool retireStaleTurn(const std::string& dir, const std::string& path, const base::Time& cutoff) {
  auto at = modified(path);
  if (!at || *at >= cutoff) return false;
  Turn t;
  if (!Read(path, t)) return ::unlink(path.c_str()) == 0;
  bool removed = false;
  (void)Locked(dir, t.Owner.Session, [&]() -> base::Status {
    auto again = modified(path);
    if (again && *again < cutoff) removed = ::unlink(path.c_str()) == 0;
    return base::Ok();
  });
  return removed;
}

}  // namespace
}  // namespace turn_records

void PrunePendingPrompts(const std::string& dir, const base::Time& now) {
  const base::Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kTurnRecordRetention));
  const std::string turns = paths::Join({dir, "turns"});
  for (const std::string& name : turn_records::recordFiles(turns)) {
    const std::string path = paths::Join({turns, name});
    if (turn_records::retireStaleTurn(dir, path, cutoff)) continue;
    clearPendingPrompt(dir, path, now, false);
  }
  // A task handoff serves for a day; a week-old one only holds the
  // user's words. The update offer's marks are per session: a session
  // silent for a week is over. A hypothesis question lapses a minute after
  // it is asked; its record is kept as long as the turn that asked it.
  for (std::string_view kind : {"task-handoffs", "upgrade-notices", "upgrade-checks", "hypothesis-requests"}) {
    const std::string folder = paths::Join({dir, kind});
    for (const std::string& name : turn_records::recordFiles(folder)) {
      const std::string path = paths::Join({folder, name});
      auto at = turn_records::modified(path);
      if (at && *at < cutoff) ::unlink(path.c_str());
    }
  }
}

}  // namespace velmor::watch
