/*
 * Uploads a review's base and target trees in the background, then hands them to the preparer if
 * there is one. Start spawns a task with a deadline; each task waits for the single slot, then
 * works while a watchdog thread polls the approval. Cancel reaches queued and running tasks
 * through root_, from which their contexts derive.
 */
#include "sessionwatch/preparation.h"

#include <thread>

#include "sessionwatch/context_wait.h"
#include "sessionwatch/service.h"

namespace velmor::sessionwatch {

Preparations::Preparations(std::shared_ptr<ferrowick::Service> svc, std::shared_ptr<PreparationClient> preparer,
                           ApprovalTest allowed, std::string token, Timings timings)
    : svc_(std::move(svc)),
      preparer_(std::move(preparer)),
      allowed_(std::move(allowed)),
      token_(std::move(token)),
      timings_(timings),
      root_(base::Context::WithCancel(base::Context::Background())),
      tasks_(std::make_unique<base::TaskGroup>(root_.first)) {}

// Waits without cancelling, so destruction with no Cancel before it can last until the tasks'
// deadlines.
Preparations::~Preparations() { Wait(); }

void Preparations::Wait() { (void)tasks_->Wait(); }

void Preparations::Cancel() { root_.second(); }

base::Status Preparations::takeSlot(const base::Context& ctx) {
  auto wake = NotifyOnCancel(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  if (auto s = WaitUntil(ctx, cv_, lk, [this] { return !slotTaken_; }); !s) return s;
  // The slot may come free just as the context ends; a cancelled task must not take it.
  if (ctx.Done()) return base::Fail(ctx.Err());
  slotTaken_ = true;
  return base::Ok();
}

void Preparations::releaseSlot() {
  std::lock_guard lk(mu_);
  slotTaken_ = false;
  cv_.notify_all();
}

void Preparations::Start(const std::string& root, std::shared_ptr<ReviewLifecycle> lifecycle,
                         ReviewSnapshot snapshot) {
  // Counted before the task is spawned, so Running includes those still waiting for the slot.
  running_.fetch_add(1, std::memory_order_acq_rel);
  auto work = [this, root, lifecycle = std::move(lifecycle), snapshot = std::move(snapshot)] {
    reportEvent(lifecycle, "repository_upload", "running");
    auto [ctx, cancel] = base::Context::WithTimeout(root_.first, timings_.deadline);
    bool completed = prepare(ctx, root, lifecycle, snapshot);
    cancel();
    reportEvent(lifecycle, "repository_upload", completed ? "completed" : "failed");
    running_.fetch_sub(1, std::memory_order_acq_rel);
  };
  if (!tasks_->Spawn(std::function<void()>(work))) {
    // No thread to give: the caller's thread does the work.
    work();
  }
}

bool Preparations::prepare(const base::Context& parent, const std::string& root,
                           const std::shared_ptr<ReviewLifecycle>& lifecycle, const ReviewSnapshot& snapshot) {
  if (!takeSlot(parent)) return false;
  struct slotRelease {
    Preparations* p;
    ~slotRelease() { p->releaseSlot(); }
  } release{this};

  // A withdrawn approval ends the running preparation too, not only at
  // the checks between its steps.
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  // An empty allowed_ counts as no approval. The watchdog calls this too, so allowed_ must bear
  // calls from two threads at once.
  auto approved = [&] { return allowed_ && allowed_(ctx, root); };
  std::thread watchdog([&, ctx = ctx, cancel = cancel] {
    while (ctx.Sleep(timings_.approvalCheck)) {
      if (!approved()) {
        cancel();
        return;
      }
    }
  });
  // Declared after release, so destroyed before it: on every return the thread is stopped and
  // joined before the slot passes on, and while the locals it refers to still exist.
  struct watchdogStop {
    base::Context::CancelFunc cancel;
    std::thread& t;
    ~watchdogStop() {
      cancel();
      t.join();
    }
  } stop{cancel, watchdog};

  if (!approved()) return false;
  const sourcesnapshot::Manifest& m = *snapshot.manifest;
  std::string repository = repositoryIdentifier(*snapshot.capture, root);
  auto base = uploadTree(*svc_, ctx, token_, repository, m.Base, m);
  if (!base || !approved()) return false;
  auto target = uploadTree(*svc_, ctx, token_, repository, m.Target, m);
  // PrepareWorkspace takes a single first value for both trees, so uploads that disagree on it end
  // the preparation.
  if (!target || base->first != target->first) return false;
  if (preparer_ != nullptr && approved()) {
    // Its outcome changes nothing: the review does not depend on it.
    (void)preparer_->PrepareWorkspace(ctx, token_, base->first, target->second, base->second,
                                     lifecycle ? lifecycle->ID() : std::string());
  }
  return true;
}

}  // namespace velmor::sessionwatch
