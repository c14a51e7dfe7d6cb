// The session watcher's configuration: what the per-turn watcher reads on
// standard input (config_json.h), what its command fills in for the
// process, and the per-job members a review job sets in its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "ferrowick/notices.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/edit_scope.h"
#include "sessionwatch/loop_clock.h"
#include "sessionwatch/records.h"
#include "sessionwatch/signal.h"

namespace velmor::sessionwatch {

class ReviewLifecycle;  // sessionwatch/lifecycle.h

// Asks the agent for its Quick review assessment of a turn's diff and waits
// for the answer: context, repository root, diff, revision → hypotheses.
using AssessmentRequestHook = std::function<base::Result<std::vector<ferrowick::WorkspaceHypothesis>>(
    const base::Context& ctx, const std::string& repository, const std::string& diff, int64_t revision)>;

struct Config {
  // Per review job.
  std::shared_ptr<ReviewLifecycle> lifecycle;          // null: no reports
  std::shared_ptr<const EditBaseline> editBaseline;    // the repository's
  std::shared_ptr<HypothesisResponse> assessment;      // receives the agent's answer
  AssessmentRequestHook hypotheses;

  // Read from standard input (config_json.h).
  bool RequireHypotheses = false;
  std::string ID;
  std::string ControlKey;
  std::string Directory;
  std::string API;
  std::string Token;
  std::optional<ferrowick::WorkspaceUserRequest> Request;
  std::string Agent;
  int64_t DrainTimeout = 0;  // nanoseconds; 0 or less: drainTimeout's default

  // Filled by the command for the process.
  std::function<std::optional<ConsentEvidence>()> Consent;
  std::shared_ptr<Signal> Stop;
  std::shared_ptr<Signal> NoticesReady;
  std::function<std::vector<ferrowick::ClientNotice>()> Notices;
  std::function<base::Status(const base::Context& ctx, const std::string& id, int64_t revision)> AcknowledgeNotice;
  std::function<void(const Result&)> Report;
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds ControlTimeout{0};
  // The process's environment (git runs under it, without GIT_*).
  base::Environment Env;
  // Waits d on the application's clock, or fails with the context's error;
  // the review's polls sleep through it so that tests need not wait.
  std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds d)> Sleep;
  // Called on a review job's thread once the job holds its slot: when its
  // review starts. Benchmarks time the way from an edit to a review by it.
  std::function<void(const std::string& root, int64_t revision)> JobStarted;
  // Called on the loop's thread as each scan of the directories begins.
  std::function<void()> ScanStarted;
  // The loop's timers; the steady clock when null. Serve points an empty
  // Sleep at it.
  std::shared_ptr<LoopClock> Clock;
};

// How long stop, finish and checkpoint wait for reviews.
std::chrono::nanoseconds drainTimeout(const Config& cfg);

// What the per-turn watcher reads on standard input: the configuration and
// the installer's state directory.
struct StdinConfiguration {
  Config Watch;
  std::string ManagerHome;
};

}  // namespace velmor::sessionwatch
