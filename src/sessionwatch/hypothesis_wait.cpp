/*
 * Checks what an agent answers to a pending request and carries the accepted answer to the thread
 * waiting for it. RecordHypotheses looks up the wait by request id, validates the answer, puts it
 * into the wait and drops the map entry; a denial takes the same way with its own conditions. On
 * the other side Wait sleeps on a condition variable, woken by an answer, by delivery or by the
 * end of its context. The reply and the wake-ups are guarded by the wait's mutex, while the map
 * has no lock.
 */
#include "sessionwatch/hypothesis_wait.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/text.h"
#include "sessionwatch/lifecycle.h"

namespace velmor::sessionwatch {
namespace hypothesis_wait_cpp {

constexpr size_t kMaxHypotheses = 5;
constexpr size_t kMaxEvidence = 1200;
constexpr size_t kMaxHypothesisText = 400;

// The limit is inclusive and counts the untrimmed text, so surrounding white space uses up room.
bool filled(std::string_view s, size_t limit) {
  return !base::TrimSpace(s).empty() && base::RuneCount(s) <= limit;
}

// Whether a slash-separated relative path is already in its lexically
// cleanest form: no empty, "." or resolvable ".." element, no trailing "/".
bool cleanRelative(std::string_view path) {
  // Only the last kept element matters: in "src/../a.c" the ".." follows "src" and is refused,
  // while in "../../a" both pass here. A trailing slash, like an empty path, ends in an empty
  // element and is refused.
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (true) {
    size_t end = path.find('/', pos);
    std::string_view elem = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (elem.empty() || elem == ".") return false;
    if (elem == ".." && !kept.empty() && kept.back() != "..") return false;
    kept.push_back(elem);
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

const char* const kNeedsAreas = "each selected area requires one concern or no_issue assessment with evidence";

// Needs answer.Hypotheses to be set, since a concern dereferences it; RecordHypotheses refuses a
// missing list first.
base::Status checkAssessments(const HypothesisRequest& req, const HypothesisResponse& answer) {
  std::set<std::string, std::less<>> assessed;
  for (const AreaAssessment& a : answer.Assessments) {
    bool known = std::any_of(req.Areas.begin(), req.Areas.end(),
                             [&](const ferrowick::WorkspaceReviewArea& area) { return area.ID == a.AreaID; });
    if (!known || assessed.contains(a.AreaID) || base::TrimSpace(a.Evidence).empty() ||
        base::RuneCount(a.Evidence) > kMaxEvidence) {
      return base::Fail(kNeedsAreas);
    }
    if (a.Status != "concern" && a.Status != "no_issue") return base::Fail(kNeedsAreas);
    assessed.insert(a.AreaID);
    if (a.Status == "concern" && answer.Hypotheses->empty()) {
      return base::Fail("concern assessment requires a hypothesis");
    }
  }
  // Every assessed id is known and counted once, so equal sizes mean full coverage: with areas A1
  // and A2 and only A1 assessed, 1 differs from 2. The set also counts an id repeated in the
  // request once.
  std::set<std::string_view> areas;
  for (const auto& area : req.Areas) areas.insert(area.ID);
  if (assessed.size() != areas.size()) return base::Fail("assessment required for every selected area");
  return base::Ok();
}

}  // namespace hypothesis_wait_cpp

bool validHypothesis(std::string_view path, int64_t line, std::string_view hypothesis, std::string_view check) {
  using namespace hypothesis_wait_cpp;
  // A clean path can have ".." only at its start, so these prefix tests are enough to keep it from
  // climbing out.
  if (path.empty() || path.starts_with('/') || path == ".." || path.starts_with("../")) return false;
  if (!cleanRelative(path)) return false;
  return line > 0 && filled(hypothesis, kMaxHypothesisText) && filled(check, kMaxHypothesisText);
}

void HypothesisWait::MarkDelivered() {
  // The flag is atomic, but without the lock the store and the notify could fall between Wait's
  // check and its sleep, and the wake-up would be lost.
  std::lock_guard lk(mu_);
  delivered_.store(true, std::memory_order_release);
  cv_.notify_all();
}

bool HypothesisWait::Put(HypothesisResponse answer) {
  std::lock_guard lk(mu_);
  // Wait empties reply_ when it takes the answer, so taken_ is what still refuses a second one
  // afterwards.
  if (reply_ || taken_) return false;
  reply_ = std::move(answer);
  cv_.notify_all();
  return true;
}

base::Result<HypothesisResponse> HypothesisWait::Wait(const base::Context& ctx, std::chrono::nanoseconds answerTime) {
  using Clock = std::chrono::steady_clock;
  auto onCancel = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  std::optional<Clock::time_point> expiry;
  while (true) {
    // Looked at before the context and the expiry, so an answer already put wins over both.
    if (reply_) {
      taken_ = true;
      HypothesisResponse answer = std::move(*reply_);
      reply_.reset();
      return answer;
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Set once, when this loop first sees the delivery; later wake-ups do not extend the time. For
    // a request delivered before Wait was called, the time runs from the call.
    if (!expiry && Delivered()) expiry = Clock::now() + answerTime;
    if (expiry && Clock::now() >= *expiry) {
      expired_.store(true, std::memory_order_release);
      return base::Fail(ErrAssessmentExpired());
    }
    // Sleeps until the earlier of the expiry and the context's deadline. A wake-up without cause
    // only runs the checks again.
    std::optional<Clock::time_point> until = expiry;
    if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = *d;
    if (until) {
      cv_.wait_until(lk, *until);
    } else {
      cv_.wait(lk);
    }
  }
}

void HypothesisWaits::Add(std::shared_ptr<HypothesisWait> w) {
  // Copied out first, because the same call that uses the id moves w away. A wait already pending
  // under this id is replaced.
  std::string id = w->Request().RequestID;
  waits_.insert_or_assign(std::move(id), std::move(w));
}

std::shared_ptr<HypothesisWait> HypothesisWaits::Find(std::string_view requestID) const {
  auto it = waits_.find(requestID);
  return it == waits_.end() ? nullptr : it->second;
}

void HypothesisWaits::Remove(std::string_view requestID) {
  // Found first and erased by iterator, since erasing by a string_view key needs C++23. An unknown
  // id does nothing.
  if (auto it = waits_.find(requestID); it != waits_.end()) waits_.erase(it);
}

void HypothesisWaits::RemoveRepository(std::string_view repository) {
  // This gives up only the map's share; a job still blocked in Wait is not woken by it.
  std::erase_if(waits_, [&](const auto& kv) { return kv.second->Request().Repository == repository; });
}

base::Status HypothesisWaits::RecordHypotheses(HypothesisResponse answer) {
  using namespace hypothesis_wait_cpp;
  auto w = Find(answer.RequestID);
  if (!w) return base::Fail("unknown or expired hypothesis request");
  if (w->Expired()) return base::Fail(ErrAssessmentExpired());
  if (answer.Status.empty()) answer.Status = "assessed";
  if (answer.Status != "assessed" && answer.Status != "superseded" && answer.Status != "incomplete") {
    return base::Fail("invalid assessment status");
  }
  if (answer.Status != "assessed" &&
      (base::TrimSpace(answer.Reason).empty() || (answer.Hypotheses && !answer.Hypotheses->empty()))) {
    return base::Fail("unassessed snapshots require a reason and no hypotheses");
  }
  // Holds for superseded and incomplete answers too, which must send an empty array rather than
  // null. The code below dereferences the list.
  if (!answer.Hypotheses || answer.Hypotheses->size() > kMaxHypotheses) {
    return base::Fail("hypotheses must be an explicit array of at most five items");
  }
  if (answer.Status == "assessed" && !w->Request().Areas.empty()) {
    VELMOR_TRY(checkAssessments(w->Request(), answer));
  }
  for (const auto& h : *answer.Hypotheses) {
    if (!validHypothesis(h.Path, h.Line, h.Hypothesis, h.Check)) {
      return base::Fail("invalid hypothesis; path, positive line, concern and check are required");
    }
  }
  // Kept because the answer is moved into the wait before the entry is removed.
  std::string id = answer.RequestID;
  w->Put(std::move(answer));
  Remove(id);
  return base::Ok();
}

void HypothesisWaits::RecordAssessmentDenial(const base::Context& ctx, std::string_view requestID,
                                             std::string_view denial, std::string_view agent,
                                             const ApprovalTest& allowed) {
  if (std::find(std::begin(kDenialKinds), std::end(kDenialKinds), denial) == std::end(kDenialKinds)) return;
  if (agent != "claude") return;
  auto w = Find(requestID);
  // An empty approval test counts as not approved. Expiry is read last, so one that happens during
  // the approval test is still noticed.
  if (!w || !allowed || !allowed(ctx, w->Request().Repository) || w->Expired()) return;
  HypothesisResponse answer;
  answer.RequestID = std::string(requestID);
  // RecordHypotheses does not accept this status, so an agent's own answer cannot carry it.
  answer.Status = "denied";
  answer.Denial = std::string(denial);
  w->Put(std::move(answer));
  Remove(requestID);
}

}  // namespace velmor::sessionwatch
