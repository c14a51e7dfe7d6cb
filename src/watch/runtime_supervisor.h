// The profile's supervisor of side-by-side runtimes: which runtime state
// directories have work, the suspension of those that have none by the
// idle pause markers (never a signal), the activity a hook event leaves,
// and the start of the one supervisor process per profile at a version.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"

namespace velmor::watch {

// Files and periods of the supervisor (an on-disk format and its timing).
inline constexpr std::string_view kSupervisorDir = "supervisor";
inline constexpr std::string_view kActivityFile = "activity.json";
inline constexpr std::chrono::seconds kSupervisorBeat{1};
inline constexpr std::chrono::seconds kSupervisorPass{5};
// A runtime first seen, or a hook event's activity, protects it this long.
inline constexpr std::chrono::seconds kRuntimeGrace{120};
// How long a suspended watcher may take to stop before it is reported.
inline constexpr std::chrono::seconds kSuspensionStopLimit{15};
// How long an operation or a requested review counts as work.
inline constexpr std::chrono::minutes kRuntimeWorkAge{30};
// The oldest finished review still waiting to be handed to the agent.
inline constexpr std::chrono::hours kCompletedReviewAge{24};

// How often the supervisor prunes the runtimes' per-session records, and
// how many go at most in one pass, so that a long backlog never holds up
// the heartbeat.
inline constexpr std::chrono::hours kRuntimeSessionPrune{1};
inline constexpr std::size_t kRuntimeSessionPruneBatch = 1000;

// Runtime state directory path -> when this supervisor first saw it.
using firstSeenTable = std::map<std::string, base::Time>;

// Writes the time of a hook event that needed the runtime.
base::Status recordRuntimeActivity(const std::string& state, const base::Time& now);

// Whether the runtime has work at now: recent activity, a recent
// attributable operation, or a review requested less than 30 min ago and
// not finished. Anything unreadable counts as work.
bool runtimeHasWork(const std::string& state, const base::Time& now);

// Whether a hook event (Stop or PostToolUse of session and, when given,
// turn) has a finished review of its turn not yet handed to the agent.
bool completedReviewWaiting(const std::string& state, std::string_view event, std::string_view session,
                            std::string_view turn, const base::Time& now);

// Suspends a runtime as idle: idle-pause.json and paused.json with the
// same bytes, the mark that tells an idle suspension from a user's pause.
base::Status WriteIdleMarkers(const std::string& state, const base::Time& now);

// Suspends the runtime when it has no work, unless its lifecycle lock is
// busy (then a later pass decides). A suspension older than 15 s whose
// watcher still runs is an error; a user's pause and a watcher started by
// hand are left alone.
base::Status suspendIdleRuntime(const base::Context& ctx, const std::string& state, const base::Time& now);

// Removes, in every runtime of the consent directory, the per-session
// records of hook forwarding that nothing has touched for
// kTurnRecordRetention before now, as turn records go: the prompt
// receipts, and the session lock directories whose lock is free and whose
// session has no such receipt left. A receipt that old only holds back
// prompts no release replays any more. False when the pass stopped at
// kRuntimeSessionPruneBatch removals with more left. Errors are ignored:
// the next pass tries again.
bool pruneRuntimeSessions(const std::string& consentDir, const base::Time& now);

// One pass over the consent directory's runtimes: each unseen one enters
// seen at now and is left alone for 120 s; then the idle ones are
// suspended. The failures of the pass, one a line.
base::Status reconcileIdleRuntimes(const base::Context& ctx, const std::string& consentDir, firstSeenTable& seen,
                                   const base::Time& now);

// Makes the profile's supervisor run executable at version: does nothing
// while the profile is paused, keeps one of the same version, stops one
// of another version through its pause file, and starts `watch supervise`
// detached, its log supervisor/watch.log, returning once that start
// reports itself running. Every wait ends with ctx.
base::Status ensureWatchSupervisorBinary(const base::Context& ctx, const base::Environment& env,
                                         const std::string& consentDir, const std::string& api,
                                         const std::string& profile, const std::string& executable,
                                         const std::string& version);

}  // namespace velmor::watch
