// A control: one accepted request as the watcher's loop sees it, with the
// two hand-offs back to the connection that carried it, and the queue
// through which connection handlers hand controls to the loop.
//
// The queue has no buffer: a handler's Hand returns only once the loop has
// taken its control (or the watcher's context ended). The loop polls Fd
// beside its other descriptors and takes one control per readiness:
//
//   poller.Add(queue->Fd(), base::kPollIn, [&](uint32_t) {
//     if (auto c = queue->TryTake()) handle(c);
//   });
//   ...
//   c->PutReply(state);
//   c->WaitSent(ctx, std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/records.h"
#include "sessionwatch/signal.h"

namespace velmor::sessionwatch {

class Control {
 public:
  std::string assessmentID;
  std::string assessmentDenial;
  std::optional<HypothesisResponse> hypotheses;
  std::string addDirectory;
  bool cancel = false;
  bool cancelAssessment = false;
  bool checkpoint = false;
  bool finish = false;
  bool results = false;
  bool listFindings = false;
  bool findingDenied = false;
  bool noticeFromReply = false;
  std::string noticeID;
  int64_t noticeRevision = 0;
  std::vector<Feedback> feedback;

  // The control a request becomes (what every request carries, and the
  // flags of its operation). The operation must be known.
  static std::shared_ptr<Control> FromRequest(const Request& r);
  // A stop that comes from the watcher's own stop signal: nobody waits for
  // its reply, so it counts as sent already.
  static std::shared_ptr<Control> SignalledStop();

  // The loop's one answer; false when one was already put.
  bool PutReply(Response r);
  // The handler's wait for that answer; fails with the context's error
  // when the context ends first.
  base::Result<Response> WaitReply(const base::Context& ctx);

  // Raised by the handler once the reply is written or given up.
  void MarkSent() { sent_.Raise(); }
  bool Sent() const { return sent_.Raised(); }
  // The loop's wait for MarkSent: at most limit, or until ctx ends.
  void WaitSent(const base::Context& ctx, std::chrono::nanoseconds limit) const;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Response> reply_;
  bool replied_ = false;
  Signal sent_;
};

class ControlQueue {
 public:
  static base::Result<std::unique_ptr<ControlQueue>> New();
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  // Offers c to the loop and waits until the loop takes it (Ok) or ctx
  // ends (its error; the control is then withdrawn, never taken).
  base::Status Hand(const base::Context& ctx, std::shared_ptr<Control> c);

  // Readable while a control is on offer.
  int Fd() const { return event_.get(); }
  // The oldest control on offer, taken; null when none is.
  std::shared_ptr<Control> TryTake();

 private:
  explicit ControlQueue(base::UniqueFd event) : event_(std::move(event)) {}

  struct Offer {
    std::shared_ptr<Control> control;
    bool taken = false;
  };
  // Keeps the descriptor readable exactly while offers_ is not empty;
  // called with mu_ held.
  void syncEventLocked();

  base::UniqueFd event_;  // eventfd
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Offer>> offers_;
  bool readable_ = false;
};

}  // namespace velmor::sessionwatch
