// Background preparation: while the agent answers its assessment request,
// the full base and current trees of the review's capture go to the
// service, then the service is asked to prepare the repository for the
// review that follows. One preparation runs at a time per watcher; each
// lives at most 10 minutes, slot wait included.
//
// A preparation does not end with the watcher's context (a finishing or
// stopping watcher lets a running one complete within its deadline), but
// Cancel (the watcher cancelled) and a withdrawn approval stop the queued
// ones and the running one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "ferrowick/service.h"
#include "sessionwatch/hypothesis_wait.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/snapshot.h"

namespace velmor::sessionwatch {

class PreparationClient;  // sessionwatch/service.h

class Preparations {
 public:
  struct Timings {
    std::chrono::nanoseconds deadline = std::chrono::minutes(10);
    // How often a running preparation asks whether it is still approved.
    std::chrono::nanoseconds approvalCheck = std::chrono::seconds(1);
  };

  // The trees go to svc; preparer, when the service has one, is asked to
  // prepare the repository once they are there.
  Preparations(std::shared_ptr<ferrowick::Service> svc, std::shared_ptr<PreparationClient> preparer,
               ApprovalTest allowed, std::string token)
      : Preparations(std::move(svc), std::move(preparer), std::move(allowed), std::move(token), Timings{}) {}
  Preparations(std::shared_ptr<ferrowick::Service> svc, std::shared_ptr<PreparationClient> preparer,
               ApprovalTest allowed, std::string token, Timings timings);
  // Waits for every preparation (as Wait).
  ~Preparations();
  Preparations(const Preparations&) = delete;
  Preparations& operator=(const Preparations&) = delete;

  // Starts the preparation of root's snapshot and returns; lifecycle may
  // be null.
  void Start(const std::string& root, std::shared_ptr<ReviewLifecycle> lifecycle, ReviewSnapshot snapshot);

  // Preparations started and not yet ended.
  int Running() const { return running_.load(std::memory_order_acquire); }
  // Waits until every preparation started has ended.
  void Wait();
  // Stops every queued and running preparation.
  void Cancel();

 private:
  // Whether the preparation ran to the end of its uploads.
  bool prepare(const base::Context& ctx, const std::string& root, const std::shared_ptr<ReviewLifecycle>& lifecycle,
               const ReviewSnapshot& snapshot);
  base::Status takeSlot(const base::Context& ctx);
  void releaseSlot();

  std::shared_ptr<ferrowick::Service> svc_;
  std::shared_ptr<PreparationClient> preparer_;
  ApprovalTest allowed_;
  std::string token_;
  Timings timings_;
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool slotTaken_ = false;
  // Not the watcher's context: only Cancel ends the preparations early.
  std::pair<base::Context, base::Context::CancelFunc> root_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace velmor::sessionwatch
