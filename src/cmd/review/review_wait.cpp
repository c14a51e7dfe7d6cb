/*
 * Decides which stages a run waits for, then polls until they are done. Each round judges the
 * review at hand before sleeping, so an already finished one needs no timer. A failure hands back
 * the last review seen.
 */
#include "cmd/review/review_wait.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmor::cmd {

base::Result<reviewWait> resolveReviewWait(std::string_view value, bool changed, bool scrutin, bool deep) {
  // Without the flag, the run waits for Scrutin if it is enabled and not for the deep review.
  if (!changed) return reviewWait{scrutin, false};
  std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "all" || v == "true") return reviewWait{scrutin, deep};
  if (v == "none" || v == "false") return reviewWait{};
  if (v == "scrutin") {
    if (!scrutin) return base::Fail("--wait=scrutin requires --scrutin");
    return reviewWait{true, false};
  }
  if (v == "deep") {
    if (!deep) return base::Fail("--wait=deep requires --deep-review");
    return reviewWait{false, true};
  }
  return base::Fail("--wait must be none, scrutin, deep, or all");
}

reviewWaitResult waitForWorkspaceReview(const base::Context& ctx, application::Clock& clock,
                                        ferrowick::Service& service, std::string_view token,
                                        std::chrono::nanoseconds interval, ferrowick::WorkspaceReview review,
                                        bool waitScrutin, bool waitDeep) {
  // Moves the review out, so every use must return at once.
  auto stop = [&](base::Error e) { return reviewWaitResult{std::move(review), base::Fail(std::move(e))}; };
  for (;;) {
    if (base::Error e = ctx.Err()) return stop(std::move(e));
    if (waitDeep && review.Full && !review.Full->Enabled) {
      return stop(base::Error::New("deep review is disabled for this run"));
    }
    bool scrutinDone = !waitScrutin || (review.Early && review.Early->Status == "ready");
    bool deepDone = !waitDeep || review.Status == "completed";
    if (waitScrutin && review.Early && review.Early->Status == "unavailable") {
      return stop(base::Error::New("Scrutin could not complete"));
    }
    // Tested before the failed states below: a Scrutin that is ready ends a Scrutin-only wait with
    // Ok even if the review then failed.
    if (scrutinDone && deepDone) {
      if (!waitDeep) return {std::move(review), base::Ok()};
      auto full = service.GetWorkspaceResults(ctx, token, review.ID);
      if (!full) return stop(full.error());
      return {std::move(*full), base::Ok()};
    }
    if (review.Status == "failed" || review.Status == "expired" || review.Status == "cancelled") {
      return stop(base::Error::New(fmt::format("review {}", review.Status)));
    }
    // Reached only while Scrutin is awaited and not ready, since completed already satisfies a
    // deep wait.
    if (review.Status == "completed") return stop(base::Error::New("review ended without a Scrutin result"));

    std::shared_ptr<application::Timer> timer = clock.NewTimer(interval);
    if (!timer) return stop(base::Error::New("the clock cannot make timers"));
    auto fired = timer->Wait(ctx);
    (void)timer->Stop();  // whether it had fired does not matter here
    // Covers a context that ends during the sleep.
    if (!fired) return stop(fired.error());

    auto next = service.GetWorkspace(ctx, token, review.ID);
    if (!next) return stop(next.error());
    review = std::move(*next);
  }
}

}  // namespace velmor::cmd
