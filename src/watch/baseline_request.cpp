/*
 * Stores a baseline request under a path made from the directory and repository alone, so sessions
 * working in one repository share a single request, and later compares it with the turn its
 * session has on record.
 */
#include "watch/baseline_request.h"

#include <chrono>

#include "watch/baseline_request_json.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {

std::string baselineRequestPath(std::string_view dir, std::string_view repository) {
  return RecordPath(dir, "preuploads", repository);
}

void requestBaseline(const std::string& dir, const std::string& repository, const std::string& session,
                     const std::string& turn) {
  baselineRequest b{Owner{session, turn}, base::Time::FromSys(std::chrono::system_clock::now())};
  // Without the request the review simply uploads everything itself.
  (void)Write(baselineRequestPath(dir, repository), b);
}

allChangesTaskResult allChangesTask(const std::string& dir, const std::string& repository) {
  allChangesTaskResult out;
  baselineRequest b;
  if (!Read(baselineRequestPath(dir, repository), b)) return out;
  // The owner is filled in before the later checks, so a caller still gets it when no turn can be
  // read.
  out.Owner = b.Owner;
  if (b.Owner.Session.empty() || b.Owner.Turn.empty()) return out;
  Turn t;
  if (!Read(TurnPath(dir, b.Owner.Session), t)) return out;
  out.Turn = t;
  // The turn is found by session alone and may be a later one than the request names; Current is
  // then false.
  out.Current = t.Owner == b.Owner;
  return out;
}

}  // namespace velmor::watch
