/*
 * Picks the hypotheses envelope out of a tool's response and records it for the review.
 * findHypothesesOutput locates the envelope, and recordHypothesesOutput matches its request to the
 * owner and passes the items to SubmitHypotheses, which does the remaining checks and the storing.
 * Each failure on the way gives an empty string, not an error.
 */
#include <sstream>

#include "hooks/hypotheses.h"
#include "hooks/tool_output_search.h"
#include "watch/records_json.h"
#include "watch/store_json.h"

namespace velmor::hooks {
namespace hypotheses_output {
namespace {

// Strings in tool output longer than this are not decoded.
constexpr std::size_t kMaxHypothesesString = 131072;

}  // namespace
}  // namespace hypotheses_output

std::optional<hypothesisEnvelope> findHypothesesOutput(const base::JSON& value, int depth) {
  std::optional<hypothesisEnvelope> result;
  searchToolOutput(value, depth, hypotheses_output::kMaxHypothesesString, [&](const base::JSON& object) {
    auto it = object.find("velmor_hypotheses");
    if (it == object.end()) return false;
    hypothesisEnvelope env;
    if (!base::Decode(*it, env, base::DecodeOptions{.fold_case = false})) return false;
    // The same bounds as usableRequestID, in bytes and inclusive.
    if (env.Request.size() < 16 || env.Request.size() > 128) return false;
    result = std::move(env);
    return true;
  });
  return result;
}

std::string recordHypothesesOutput(const base::Context& ctx, const hypothesisClock& at, const std::string& dir,
                                   const watch::Owner& owner, const watch::Config& cfg,
                                   std::string_view toolResponse) {
  // Checked before parsing, so an oversized response costs no decoding.
  if (toolResponse.size() > kMaxToolOutputBytes) return {};
  auto doc = base::Parse(toolResponse);
  if (!doc) return {};
  auto env = findHypothesesOutput(*doc, 0);
  if (!env) return {};
  hypothesisRequest req;
  // An envelope that shows up in the output of a different owner than the request's is ignored.
  if (!watch::Read(hypothesisFile(dir, env->Request), req) || req.Owner != owner) return {};
  // The items go through the same strict read as the command's input.
  std::istringstream items(base::Write(base::EncodeValue(env->Items)));
  if (!SubmitHypotheses(ctx, at, dir, env->Request, items, cfg)) return {};
  return req.Path;
}

}  // namespace velmor::hooks
