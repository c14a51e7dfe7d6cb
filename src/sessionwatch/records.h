// The session watcher's records that travel between the watcher, its
// review jobs and the agent's commands: a review's result, the Quick
// review assessment request handed to the agent and the agent's answer,
// and the upload approval replies carry. Their JSON forms are in
// records_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowick/triage.h"
#include "ferrowick/workspace.h"

namespace velmor::sessionwatch {

// Lower-case hex SHA-256 of text (64 characters): control keys, request
// ids, review identities, diff digests.
std::string Key(std::string_view text);

// The id of a Quick review assessment request: Key of the watcher's id,
// the repository, the revision and the turn's diff, NUL between them.
std::string assessmentRequestID(std::string_view watcherID, std::string_view repository, int64_t revision,
                                std::string_view diff);

inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusUnchanged = "unchanged";

// The outcome of the latest review of one repository.
struct Result {
  std::string Repository;
  std::string ID;
  std::string URL;
  std::string Status;
  std::vector<ferrowick::WorkspaceLead> Leads;
  std::string Error;
  // The review ended because the agent's assessment timed out (here or at
  // the service); never written.
  bool AssessmentExpired = false;
};

// One verdict of the agent on a selected review area.
struct AreaAssessment {
  std::string AreaID;
  std::string Status;  // "concern" or "no_issue"
  std::string Evidence;
};

// A Quick review assessment request for the agent.
struct HypothesisRequest {
  std::vector<ferrowick::WorkspaceReviewArea> Areas;
  std::string RequestID;
  std::string ReviewID;
  int64_t Revision = 0;
  std::string SnapshotID;
  std::string DiffHash;
  std::string Repository;
  std::string Diff;
  bool Partial = false;
};

// Why the agent's permission system blocked its answer.
inline constexpr std::string_view kDenialKinds[] = {"permission_denied", "no_classifier_verdict",
                                                    "undermining_oversight", "classifier_unavailable"};

// The agent's answer to one request.
struct HypothesisResponse {
  std::vector<AreaAssessment> Assessments;
  std::string Status;
  std::string Reason;
  std::string RequestID;
  // Absent (or null) is kept apart from an empty list: only an explicit
  // list is a valid answer.
  std::optional<std::vector<ferrowick::WorkspaceHypothesis>> Hypotheses;
  // The denial that ended the wait; never written.
  std::string Denial;
};

// The upload approval the watcher works under, as replies carry it.
struct ConsentEvidence {
  std::string Account;
  std::string Service;
  std::string Profile;
  std::string CredentialDirectory;
  std::string Agent;
  bool AllRepositories = false;
  std::vector<std::string> Repositories;
  std::vector<std::string> Includes;
};

}  // namespace velmor::sessionwatch
