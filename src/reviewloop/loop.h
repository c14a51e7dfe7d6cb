// The per-repository review loop: it watches the checkout and the state
// directory, keeps the repository's baseline uploaded, uploads the agents'
// answers to earlier findings, keeps unavailable reviews up to date and,
// whenever the hooks have turned an agent edit into a review request,
// captures the worktree, has the edit reviewed and retries a failed review.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "reviewloop/fsevents.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/capture.h"
#include "watch/feed.h"
#include "watch/records.h"

namespace velmor::reviewloop {

// The loop's timers. The defaults are the product's; tests shorten them
// to run retries and limits in milliseconds.
struct loopTimings {
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(15);
  std::chrono::nanoseconds changingDelay = std::chrono::milliseconds(750);
  std::chrono::nanoseconds captureLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds uploadLimit = std::chrono::minutes(15);
  std::chrono::nanoseconds analysisLimit = std::chrono::minutes(5);
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds feedbackLimit = std::chrono::seconds(3);
  std::chrono::nanoseconds refreshAge = std::chrono::seconds(15);
  std::chrono::nanoseconds refreshLimit = std::chrono::seconds(5);
  std::chrono::nanoseconds baselineLimit = std::chrono::minutes(15);
  // A ".watch-" temporary this old was left by a writer that died.
  std::chrono::nanoseconds staleTemporary = std::chrono::minutes(5);
  settleTimings settle;
  // Called at the start of every pass with its number (from 1), for tests
  // that count passes.
  std::function<void(int)> onPass;
};

// "agent request changed before review".
const base::Error& ErrRequestChanged();
// "review finished without a scrutin review": final, not retried.
const base::Error& ErrFinishedWithoutReview();

// The loop; returns when ctx ends or the repository is removed.
void Run(const Runner& runner, const base::Context& ctx, const std::string& checkout,
         const loopTimings& timings = {});

// One pass of the feedback upload (the caller holds "feedback-upload").
void flush(const Runner& r, const base::Context& ctx, const loopTimings& timings = {});

// Whether the capture state asks for a capture now.
bool captureRequested(const std::string& dir, const std::string& repository, const base::Time& cutoff,
                      std::string_view lastReviewed, const base::Time& now);
// Whether a review request stands that this capture satisfies; without a
// cut-off every set request time passes.
bool agentReviewRequested(const std::string& dir, const std::string& repository, std::string_view captureDigest,
                          const std::optional<base::Time>& cutoff);

// Reviews one request (the state as read before, or null) from capture
// and reports it in the feed.
base::Status reviewForRequest(const base::Context& ctx, const std::string& repository, const watch::State* request,
                              const Runner& r, const sourcesnapshot::Capture& capture,
                              const loopTimings& timings = {});

// Brings the full-review status of an unavailable review up to date.
void refreshUnavailableReview(const base::Context& ctx, const std::string& repository, const Runner& r,
                              const loopTimings& timings = {});

// Shows an unavailable review as being retried.
void markRetrying(const Runner& r, const std::string& repository);

// The client object of a submission.
std::map<std::string, std::string> submissionClient(const Runner& r, const watch::State& s);

// The first limit code points of s; never cuts a UTF-8 sequence.
std::string firstCodePoints(std::string_view s, std::size_t limit);

// Seams for the hook Parts that come later; they do nothing yet.
base::Result<bool> resumeCompletedEdit(const base::Context& ctx, const Runner& r, const std::string& repository,
                                       const sourcesnapshot::Capture& capture);
// The activation reporter of the loop (activation_reporter.h), and the
// queueing of the loop's own activation event for the checkout.
void runActivationReporting(const base::Context& ctx, const Runner& r, const std::string& repository);
void queueLifecycle(const base::Context& ctx, const Runner& r, std::string_view stage, std::string_view reviewID,
                    const std::string& checkout, std::string_view agent);
// Prints the hook diagnostics of the checkout (or of none) newer than
// cursor in the debug log, removes shown ones over an hour old and
// histories untouched for a week; returns the newest time shown.
base::Time logHookDiagnostics(const Runner& r, const std::string& repository, base::Time cursor);

}  // namespace velmor::reviewloop
