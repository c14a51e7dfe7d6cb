// Review lifecycle reports: each stage of a per-turn review (capture,
// background repository upload, risk selection, the agent's assessment,
// evidence upload, submission, result delivery) as one small event to the
// service, best effort. A review without a reporter (the foreground mode,
// or a service without the capability) reports nothing, so callers report
// unconditionally through a possibly null pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "ferrowick/service.h"
#include "sessionwatch/config.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sessionwatch {

class LifecycleClient;  // sessionwatch/service.h

// The identity of revision `revision` of root in watcher cfg.ID.
std::string reviewIdentity(std::string_view root, int64_t revision, const Config& cfg);
// The review group of root in watcher id: the inner part of the identity.
std::string reviewGroup(std::string_view watcherID, std::string_view root);
// The repository identifier of a capture: its source's, else the local one.
std::string repositoryIdentifier(const sourcesnapshot::Capture& c, std::string_view root);

// At most the first 1024 bytes of text, cut back to valid UTF-8.
std::string boundedFailureReason(std::string_view text);

// "agent response timed out after retrieval"
const base::Error& ErrAssessmentExpired();

class ReviewLifecycle {
 public:
  using Clock = std::chrono::steady_clock;

  // Null unless there is a client (the service reports lifecycles) and cfg
  // requires hypotheses.
  static std::shared_ptr<ReviewLifecycle> New(std::shared_ptr<LifecycleClient> client, std::string_view root,
                                              int64_t revision, Clock::time_point started, const Config& cfg,
                                              const sourcesnapshot::Capture& capture);

  const std::string& ID() const { return id_; }

  // Reports stage in state, with extra members of the event (replacing
  // ones of the same key).
  void Event(std::string_view stage, std::string_view state, const base::JSON& extra) const;
  void Event(std::string_view stage, std::string_view state) const;
  // Reports stage as failed with the error's code and reason; answer, when
  // given, is the agent's recorded answer.
  void Failure(std::string_view stage, const base::Error& err, const HypothesisResponse* answer = nullptr) const;

 private:
  ReviewLifecycle() = default;

  std::shared_ptr<LifecycleClient> client_;
  std::string token_;
  std::string agent_;
  std::optional<ferrowick::WorkspaceUserRequest> request_;
  std::string id_;
  std::string repository_;
  std::string repoID_;
  std::string snapshot_;
  std::string branch_;
  Clock::time_point started_;
};

// The calls on a lifecycle that may be null.
void reportEvent(const std::shared_ptr<ReviewLifecycle>& l, std::string_view stage, std::string_view state);
void reportFailure(const std::shared_ptr<ReviewLifecycle>& l, std::string_view stage, const base::Error& err,
                   const HypothesisResponse* answer = nullptr);

}  // namespace velmor::sessionwatch
