/*
 * Gives each review request a stable identity and decides whether a stored request still calls for
 * a review. A request key condenses the captured tree and the request's details into one digest;
 * the revision logic compares keys to tell a repeat from a new edit. The review checks read the
 * repository's current state afresh and answer no when it cannot be read.
 */
#include "watch/feed.h"

#include "base/crypto.h"
#include "sourcesnapshot/manifest.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {
namespace feed_cpp {

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool blankText(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace feed_cpp

// An empty attempt is left out of the key, so such a revision has a path that depends on
// repository and session only.
std::string revisionPath(std::string_view dir, std::string_view repository, std::string_view session,
                         std::string_view attemptID) {
  if (attemptID.empty()) return RecordPath(dir, "revisions", Key({repository, session}));
  return RecordPath(dir, "revisions", Key({repository, session, attemptID}));
}

std::string legacyRevisionPath(std::string_view dir, std::string_view repository) {
  return RecordPath(dir, "revisions", repository);
}

// A change to any of these members gives a new key and so a new revision. The member names are
// part of the digested text, so renaming one changes the keys too.
std::string requestKey(std::string_view captureDigest, const State& s) {
  base::JSON j = base::JSON::object();
  j["Digest"] = std::string(captureDigest);
  j["Owner"] = base::EncodeValue(s.Owner);
  j["RequestedAt"] = base::TimeValue(s.RequestedAt);
  j["AgentDiff"] = s.AgentDiff;
  j["Prompt"] = s.Prompt;
  j["Hypotheses"] = base::EncodeValue(s.Hypotheses);
  return sourcesnapshot::Digest(Encode(j));
}

base::Result<std::string> randomRequestText() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 26 characters of 5 bits each: 130 bits. A uniform byte masked to 5
  // bits keeps every character equally likely.
  VELMOR_ASSIGN(std::string bytes, base::RandomBytes(26));
  std::string out;
  out.reserve(26);
  // Each character stands for 8 of the 256 byte values; byte 33, for example, masks to 1 and gives
  // B.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

// Works on its own copy of the revision and returns the result; nothing is stored here.
base::Result<revision> revisionForEdit(std::string_view captureDigest, revision rev, const State& s) {
  std::string key = requestKey(captureDigest, s);
  // A revision without a session is adopted only if it was made for this very request; otherwise
  // the next test discards it.
  if (rev.Session.empty() && rev.RequestKey == key) rev.Session = s.Owner.Session;
  if (rev.Session != s.Owner.Session) {
    rev = revision{};
    rev.Session = s.Owner.Session;
  }
  if (rev.Group.empty()) {
    VELMOR_ASSIGN(rev.Group, randomRequestText());
  }
  // The same request again keeps its ID and number, so repeating it creates no new revision.
  if (!rev.ID.empty() && rev.RequestKey == key) return rev;
  // A changed request in the same session moves on within its group: number 3 becomes 4 with a new
  // ID, while Group stays.
  rev.Number += 1;
  VELMOR_ASSIGN(rev.ID, randomRequestText());
  rev.Digest = std::string(captureDigest);
  rev.RequestKey = key;
  return rev;
}

// A zero request time matches nothing, not even the same state, because it means that no review
// was requested.
bool sameReviewRequest(const State& a, const State& b) {
  return a.Owner == b.Owner && a.Fingerprint == b.Fingerprint && a.RequestedAt == b.RequestedAt &&
         !a.RequestedAt.IsZero();
}

// True when no call is active, or when each active call belongs to the state's owner and is not
// attributable.
bool onlyOwnReadOnlyCalls(const State& s) {
  if (!s.Active) return true;
  for (const auto& [id, op] : *s.Active) {
    if (op.Attributable || !(op.Owner == s.Owner)) return false;
  }
  return true;
}

bool newPromptRequestsReview(const std::string& dir, const std::string& repository, const State* prev) {
  State cur;
  if (!Read(StatePath(dir, repository), cur)) return false;
  if (cur.RequestedAt.IsZero() || cur.Ambiguous || !onlyOwnReadOnlyCalls(cur)) return false;
  if (cur.Owner.Session.empty() || cur.Owner.Turn.empty()) return false;
  // Without an earlier state to compare with, any pending request counts as new.
  if (prev == nullptr) return true;
  return !sameReviewRequest(cur, *prev);
}

bool retryReviewRequested(const std::string& dir, const std::string& repository, std::string_view captureDigest,
                          const State& pending) {
  State cur;
  if (!Read(StatePath(dir, repository), cur)) return false;
  // The request must be unchanged and the current fingerprint must equal the capture, so a retry
  // is dropped once the tree has moved on.
  return sameReviewRequest(cur, pending) && !cur.Ambiguous && onlyOwnReadOnlyCalls(cur) &&
         cur.Fingerprint == captureDigest;
}

// The 4000 limits count bytes, not characters, and text made only of white space is refused like
// empty text.
bool validFeedLead(const Lead& l) {
  return feed_cpp::lowerHex64(l.ID) && sourcesnapshot::ValidPath(l.Path) && l.Line >= 1 &&
         l.Concern.size() <= 4000 && l.Check.size() <= 4000 && !feed_cpp::blankText(l.Concern) &&
         !feed_cpp::blankText(l.Check);
}

}  // namespace velmor::watch
