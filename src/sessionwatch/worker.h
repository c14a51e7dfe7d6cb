// What a session watcher knows: one Worker, with one Repository record per
// repository root found in its directories, and the Completion a review
// job hands back. The loop's thread alone reads and changes them; no lock
// guards them. Review jobs get copies of what they need and reach the loop
// only through its hand-offs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fswatch.h"
#include "ferrowick/service.h"
#include "sessionwatch/config.h"
#include "sessionwatch/edit_scope.h"
#include "sessionwatch/hypothesis_wait.h"
#include "sessionwatch/records.h"
#include "sessionwatch/service.h"
#include "sessionwatch/snapshot.h"

namespace velmor::sessionwatch {

// One repository root (absolute, links resolved).
struct Repository {
  // What already differed when the watcher first saw the repository; kept
  // for the watcher's life and shared with every job of the repository.
  std::shared_ptr<const EditBaseline> baseline;
  // The last fingerprint (workspaceFingerprint), and what taking it left
  // for the next.
  std::string observed;
  sourcesnapshot::WorkspaceMemory looked;
  // A review is due.
  bool pending = false;
  // A review job is in flight.
  bool running = false;
  // Counts scheduled reviews; a completion of an older one is stale.
  int64_t version = 0;
  // An expired assessment has been retried once.
  bool retriedAssessment = false;
  // A capture to review instead of a fresh one (the final capture, or the
  // snapshot of an expired assessment's retry).
  std::optional<ReviewSnapshot> frozen;
  // The latest result.
  std::optional<Result> result;
  // Cancels the running job; empty while none runs.
  base::Context::CancelFunc cancel;
};

// What a review job hands back to the loop.
struct Completion {
  std::string path;
  int64_t version = 0;
  Result result;
  // The reviewed capture, only when the agent's assessment expired (the
  // retry may review the same snapshot).
  std::optional<ReviewSnapshot> capture;
};

// Captures root for review: against the edit baseline when one is given,
// else against the repository's own Git base. Supplied by the scheduling;
// the scan calls it for the final capture.
using CaptureFunc = std::function<base::Result<ReviewSnapshot>(const base::Context& ctx, const std::string& root,
                                                               const EditBaseline* baseline)>;

// The watcher's state. The replies' own records (the collected findings
// with their decisions) are kept by the replies beside it, in the
// protocol's types.
struct Worker {
  Config cfg;
  WatcherClients clients;
  // Whether uploads are approved for a repository; the empty path asks
  // whether the installation and the approval still stand.
  ApprovalTest allowed;
  CaptureFunc capture;

  // The watched directories: the configured one first, then the added
  // ones (absolute, links resolved).
  std::vector<std::string> directories;
  std::map<std::string, Repository, std::less<>> repos;
  // Repositories the last scan found but could not look at, with why: a
  // capture of one fails the same way, so its review cannot be made.
  std::map<std::string, std::string, std::less<>> unreadable;
  // Set by a scan that saw a new or changed repository; the loop clears it.
  bool sourceChanged = false;

  // Notices acknowledged through this watcher, as "<id>:<revision>".
  std::set<std::string, std::less<>> noticeAcks;
  bool findingToolDenied = false;
  bool findingStopOffered = false;
  // The assessment requests waiting for the agent, by request id.
  HypothesisWaits hypotheses;

  // The file-system notifier; its descriptor (Fd) is polled by the loop.
  std::unique_ptr<base::FileWatcher> watcher;
  // Closes the control socket's listener; does nothing when there is none.
  std::function<void()> closeListener = [] {};
};

}  // namespace velmor::sessionwatch
