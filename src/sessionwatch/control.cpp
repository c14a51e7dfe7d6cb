/*
 * Carries requests from connection handlers to the watcher's loop and answers back. A handler
 * builds a Control, blocks in Hand until TryTake marks its offer taken, then blocks in WaitReply
 * until the loop calls PutReply. Each object guards its hand-off with its own mutex and condition
 * variable, and the queue also mirrors "something is on offer" into an eventfd that the loop can
 * poll.
 */
#include "sessionwatch/control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sessionwatch/context_wait.h"

namespace velmor::sessionwatch {

std::shared_ptr<Control> Control::FromRequest(const Request& r) {
  auto c = std::make_shared<Control>();
  c->hypotheses = r.Hypotheses;
  c->addDirectory = r.Directory;
  c->feedback = r.FindingFeedback;
  c->noticeID = r.NoticeID;
  c->noticeRevision = r.NoticeRevision;
  const std::string_view op = r.Operation;
  // Copied for this operation alone, so an assessment ID sent along with another operation never
  // reaches the loop.
  if (op == operation::kAssessmentDenied) {
    c->assessmentID = r.AssessmentID;
    c->assessmentDenial = r.AssessmentDenial;
  }
  // A finish raises both checkpoint and finish, so code testing checkpoint sees it too. An
  // operation without a flag, such as add, shows only in the fields copied above.
  c->checkpoint = op == operation::kCheckpoint || op == operation::kFinish;
  c->finish = op == operation::kFinish;
  c->cancel = op == operation::kCancel;
  c->results = op == operation::kResults;
  c->listFindings = op == operation::kFindings;
  c->findingDenied = op == operation::kFindingDenied;
  c->cancelAssessment = op == operation::kCancelAssessment;
  c->noticeFromReply = op == operation::kNoticeReply;
  return c;
}

std::shared_ptr<Control> Control::SignalledStop() {
  auto c = std::make_shared<Control>();
  c->MarkSent();
  return c;
}

bool Control::PutReply(Response r) {
  std::lock_guard lk(mu_);
  // Tests replied_, not reply_, because WaitReply empties reply_: a second answer is refused even
  // after the first was collected.
  if (replied_) return false;
  replied_ = true;
  reply_ = std::move(r);
  cv_.notify_all();
  return true;
}

base::Result<Response> Control::WaitReply(const base::Context& ctx) {
  auto wake = NotifyOnCancel(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  if (auto s = WaitUntil(ctx, cv_, lk, [this] { return reply_.has_value(); }); !s) return base::Fail(s.error());
  Response r = std::move(*reply_);
  reply_.reset();
  return r;
}

void Control::WaitSent(const base::Context& ctx, std::chrono::nanoseconds limit) const {
  if (Sent()) return;
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, limit);
  (void)sent_.Wait(bounded);  // a handler that is slow to write is not waited for longer
  cancel();
}

base::Result<std::unique_ptr<ControlQueue>> ControlQueue::New() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::Errno("eventfd", errno));
  return std::unique_ptr<ControlQueue>(new ControlQueue(base::UniqueFd(fd)));
}

void ControlQueue::syncEventLocked() {
  const bool want = !offers_.empty();
  // Writes or reads only on a change, so the counter stays 0 or 1. With two offers, the first
  // writes 1 and the second does nothing; the first take leaves it readable and the second reads
  // it back to 0.
  if (want == readable_) return;
  if (want) {
    uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
  } else {
    uint64_t n = 0;
    (void)!::read(event_.get(), &n, sizeof n);
  }
  readable_ = want;
}

base::Status ControlQueue::Hand(const base::Context& ctx, std::shared_ptr<Control> c) {
  auto offer = std::make_shared<Offer>();
  offer->control = std::move(c);
  auto wake = NotifyOnCancel(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  offers_.push_back(offer);
  syncEventLocked();
  auto taken = WaitUntil(ctx, cv_, lk, [&] { return offer->taken; });
  // WaitUntil tests the flag before the context, so a control taken just as ctx ends still counts
  // as handed over.
  if (!taken) {
    // Withdrawn, so the loop never takes a control nobody waits for.
    offers_.erase(std::remove(offers_.begin(), offers_.end(), offer), offers_.end());
    syncEventLocked();
  }
  return taken;
}

std::shared_ptr<Control> ControlQueue::TryTake() {
  std::lock_guard lk(mu_);
  if (offers_.empty()) return nullptr;
  auto offer = std::move(offers_.front());
  offers_.pop_front();
  offer->taken = true;
  syncEventLocked();
  cv_.notify_all();
  return std::move(offer->control);
}

}  // namespace velmor::sessionwatch
