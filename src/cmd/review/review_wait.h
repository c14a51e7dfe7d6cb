// Waiting for a workspace review: which stages a run waits for, and the
// poll loop on the application clock's timers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"
#include "ferrowick/service.h"
#include "ferrowick/workspace.h"

namespace velmor::cmd {

struct reviewWait {
  bool scrutin = false;
  bool deep = false;
  bool operator==(const reviewWait&) const = default;
};

// The stages --wait asks for; changed tells whether the flag was given.
base::Result<reviewWait> resolveReviewWait(std::string_view value, bool changed, bool scrutin, bool deep);

// The last review seen and why the wait stopped (Ok when the waited
// stages are done). Every stop hands back a review to print.
struct reviewWaitResult {
  ferrowick::WorkspaceReview review;
  base::Status status;
};

// Polls from the start answer, first after one interval, until the
// waited stages are done or a stop rule applies; the full results are
// fetched once, at the end, only when the deep review was waited for.
reviewWaitResult waitForWorkspaceReview(const base::Context& ctx, application::Clock& clock,
                                        ferrowick::Service& service, std::string_view token,
                                        std::chrono::nanoseconds interval, ferrowick::WorkspaceReview review,
                                        bool waitScrutin, bool waitDeep);

}  // namespace velmor::cmd
