// The review feed of a repository (what the review loop tells the hooks
// about the latest request), the review revision of a repository and
// session, and the tests by which the loop tells review requests apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "watch/records.h"
#include "watch/turn.h"

namespace velmor::watch {

// Progress words of a feed.
inline constexpr std::string_view kFeedUploading = "uploading";
inline constexpr std::string_view kFeedAnalyzing = "analyzing";
inline constexpr std::string_view kFeedPreparing = "preparing";
inline constexpr std::string_view kFeedReady = "ready";
inline constexpr std::string_view kFeedUnavailable = "unavailable";
inline constexpr std::string_view kFeedRetrying = "retrying";

// The most leads a feed keeps.
inline constexpr std::size_t kMaxFeedLeads = 10;

// The repository's review feed. Every write replaces the whole record.
struct Feed {
  std::string FullReviewStatus;  // omitted when empty
  base::Time StatusCheckedAt;
  std::string BaseRef;
  std::string TargetTreeHash;
  bool Anonymous = false;
  watch::Owner Owner;
  std::string Fingerprint;
  std::string ReviewID;
  std::string URL;
  std::string AssessmentStatus;
  std::string FailureCode;
  std::vector<Lead> Leads;  // empty is written as null
  base::Time Updated;
  bool operator==(const Feed&) const = default;
};

// A repository's review revision for one session.
struct revision {
  std::string Session;
  std::string RequestKey;
  std::string ID;
  std::string Group;
  int64_t Number = 0;
  std::string Digest;
  bool operator==(const revision&) const = default;
};

// revisions/<digest>.json for a repository, session and (when there is
// one) setup attempt.
std::string revisionPath(std::string_view dir, std::string_view repository, std::string_view session,
                         std::string_view attemptID);
// The older file keyed by the repository alone.
std::string legacyRevisionPath(std::string_view dir, std::string_view repository);

// The digest that identifies a request: the capture digest with the
// state's owner, request time, agent diff, prompt and hypotheses.
std::string requestKey(std::string_view captureDigest, const State& s);

// The revision after (re)submitting the request in s for captureDigest:
// the same request keeps its id and number, a new one counts up.
// Fails only when the random source does.
base::Result<revision> revisionForEdit(std::string_view captureDigest, revision rev, const State& s);

// 26 characters of the RFC 4648 base32 alphabet from the system's
// cryptographic random source.
base::Result<std::string> randomRequestText();

// Same owner, fingerprint and set request time.
bool sameReviewRequest(const State& a, const State& b);

// No call in Active can change files or belongs to another owner.
bool onlyOwnReadOnlyCalls(const State& s);

// Whether the current state holds a request made by a new prompt (not the
// previous request). prev may be null.
bool newPromptRequestsReview(const std::string& dir, const std::string& repository, const State* prev);

// Whether the pending request still stands, unchanged, for this capture.
bool retryReviewRequested(const std::string& dir, const std::string& repository, std::string_view captureDigest,
                          const State& pending);

// Whether the feed may carry a lead of the service: a 64-digit lower-case
// hex id, a valid snapshot path, a line of at least 1, and a concern and a
// check that are not blank and hold at most 4000 bytes each.
bool validFeedLead(const Lead& l);

}  // namespace velmor::watch
