// The agent's hypotheses about its edit before a quick review: the
// request the waiting hook makes, the check and envelope of
// `watch hypotheses`, and the envelope read back from the agent's tool
// output into the repository's capture state.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "watch/config.h"
#include "watch/records.h"

namespace velmor::hooks {

// One open question to the agent, at hypothesis-requests/<Digest of id>.
struct hypothesisRequest {
  watch::Owner Owner;
  std::string Path;  // the worktree root
  std::string Fingerprint;
  base::Time RequestedAt;
  bool operator==(const hypothesisRequest&) const = default;
};

template <class V, base::RecordOf<hypothesisRequest> R>
void JSONFields(V& v, R& r) {
  v("Owner", r.Owner);
  v("Path", r.Path);
  v("Fingerprint", r.Fingerprint);
  v("RequestedAt", r.RequestedAt);
}

struct hypothesisEnvelope {
  std::string Request;
  std::vector<watch::HypothesisItem> Items;
  bool operator==(const hypothesisEnvelope&) const = default;
};

template <class V, base::RecordOf<hypothesisEnvelope> R>
void JSONFields(V& v, R& e) {
  v("request", e.Request);
  v("items", e.Items);
}

// Sentinels of the exchange, compared by identity.
const base::Error& ErrInvalidQuestionRequest();      // "invalid question request"
const base::Error& ErrQuestionRequestUnavailable();  // "question request unavailable"
const base::Error& ErrQuestionRequestExpired();      // "question request expired"
const base::Error& ErrEditChanged();                 // "edit changed; question request expired"
const base::Error& ErrInvalidHypotheses();           // "invalid review hypotheses"
const base::Error& ErrInvalidHypothesis();           // "invalid review hypothesis"

// What the exchange runs over: the environment git and the approval test
// use, and the clock (the tests drive it).
struct hypothesisClock {
  const base::Environment& env;
  base::Time now;
};

std::string hypothesisFile(std::string_view dir, std::string_view requestID);

// Asks the agent for hypotheses when the repository's state still is the
// caller's copy and a young review request has none: writes the request
// record and the question's deadline and returns the text for the agent
// (empty when no request was made).
base::Result<std::string> requestHypotheses(const base::Context& ctx, const hypothesisClock& at, const std::string& dir,
                                            const std::string& repository, const watch::Config& cfg,
                                            const watch::State& seen);

// `watch hypotheses`: checks the request and the agent's array read from
// in and writes the envelope document to out; stores nothing.
base::Status EmitHypotheses(const base::Context& ctx, const hypothesisClock& at, const std::string& dir,
                            const std::string& requestID, std::istream& in, const watch::Config& cfg,
                            std::ostream& out);

// Records the agent's array in the repository's state for the review.
base::Status SubmitHypotheses(const base::Context& ctx, const hypothesisClock& at, const std::string& dir,
                              const std::string& requestID, std::istream& in, const watch::Config& cfg);

// The first envelope with a usable request id in a decoded tool response.
std::optional<hypothesisEnvelope> findHypothesesOutput(const base::JSON& value, int depth = 0);

// Records the envelope in the tool response of the request's own session
// and turn; the repository whose hypotheses were recorded, or "".
std::string recordHypothesesOutput(const base::Context& ctx, const hypothesisClock& at, const std::string& dir,
                                   const watch::Owner& owner, const watch::Config& cfg,
                                   std::string_view toolResponse);

// The program's own command line for agents: the running executable, the
// profile and API URL of cfg, then the words that follow, every value
// single-quoted.
base::Result<std::string> agentCommandLine(const base::Environment& env, const watch::Config& cfg,
                                           std::string_view words);

// A value as one single-quoted shell word.
std::string shellWord(std::string_view value);

}  // namespace velmor::hooks
