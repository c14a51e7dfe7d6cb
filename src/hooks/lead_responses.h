// The agent's answers to the leads handed to it: read from a responses
// envelope in a tool's output or from numbered response lines in its last
// message, checked against the turn's pending leads and queued as feedback
// records for the review loop to upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "watch/config.h"
#include "watch/turn.h"

namespace velmor::hooks {

struct LeadResponse {
  int64_t Number = 0;
  std::string Status;
  std::optional<bool> Agrees;
  std::string Reason;
  bool operator==(const LeadResponse&) const = default;
};

template <class V, base::RecordOf<LeadResponse> R>
void JSONFields(V& v, R& r) {
  v("number", r.Number);
  v("status", r.Status);
  v("agrees", r.Agrees);
  v("reason", r.Reason);
}

struct responseEnvelope {
  std::string Session;
  std::string Request;
  std::vector<LeadResponse> Items;
  bool operator==(const responseEnvelope&) const = default;
};

template <class V, base::RecordOf<responseEnvelope> R>
void JSONFields(V& v, R& e) {
  v("session", e.Session);
  v("request", e.Request);
  v("items", e.Items);
}

// Sentinels of validateResponses, compared by identity.
const base::Error& ErrResponseRequestUnavailable();  // "response request unavailable"
const base::Error& ErrInvalidLeadResponse();         // "invalid lead response"
const base::Error& ErrFixedNeedsAgreement();         // "fixed response requires agreement"
const base::Error& ErrDismissedNeedsDisagreement();  // "dismissed response requires disagreement"
const base::Error& ErrInvalidResponseStatus();       // "invalid response status"

// A reason longer than this is refused, and an envelope holds at most
// this many items.
inline constexpr std::size_t kMaxResponseReason = 2000;
inline constexpr std::size_t kMaxResponseItems = 128;

// The items against the turn's response token and pending leads.
base::Status validateResponses(std::string_view token, const std::vector<LeadResponse>& items, const watch::Turn& turn);

// The items the `watch respond` command can check without the turn
// record: how many there are and what each item holds on its own.
base::Status checkResponseItems(const std::vector<LeadResponse>& items);

// The JSON text of the first "velmor_responses" member in a decoded tool
// response, or none.
std::optional<std::string> responsePayload(const base::JSON& value, int depth = 0);

// Records the envelope in a PostToolUse tool response; the number of
// responses recorded (0 when nothing was).
int recordResponsesOutput(const std::string& dir, const std::string& session, const std::string& turn,
                          std::string_view toolResponse);

// Records the numbered response lines of the agent's last message at Stop;
// lines that cannot be recorded leave their leads pending. copy is the
// hook's own read of the session's turn record.
void collectResponseLines(const std::string& dir, const std::string& session, const std::string& turn,
                          std::string_view lastMessage, const watch::Turn& copy);

// How the agent records its answers: the `watch respond` command line and
// the guidance around it.
base::Result<std::string> responseInstructions(const std::string& dir, const base::Environment& env,
                                               const watch::Config& cfg, const watch::Turn& turn);

}  // namespace velmor::hooks
