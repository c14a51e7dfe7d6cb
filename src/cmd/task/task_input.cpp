/*
 * Reads the two inputs a task command takes from a stream, each under a size bound: the JSON array
 * of responses and the plain text summary. Bad responses fail with the expected shape appended to
 * the message, so the calling agent can correct its input.
 */
#include "cmd/task/task_input.h"

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/text.h"

namespace velmor::cmd {
namespace task_input {
namespace {

constexpr std::string_view kResponsesExample =
    "; expected JSON array on stdin: "
    R"([{"lead_id":"FULL_LEAD_ID","status":"fixed","agrees":true,"reason":"concrete evidence"}])"
    " (status: fixed, dismissed, or deferred; agrees: true, false, or null)";

base::Result<std::vector<managed::Response>> decodeResponses(std::string_view data) {
  base::JSONTokenizer tokens(data);
  VELMOR_ASSIGN(base::JSONToken first, tokens.Next());
  if (!first.IsValueStart()) return base::Fail("unexpected end of JSON input");
  VELMOR_ASSIGN(base::JSON value, base::ReadValue(tokens, std::move(first)));
  std::vector<managed::Response> responses;
  VELMOR_TRY(base::Decode(value, responses, {.strict = true}));
  // Exactly one value is allowed: "[] []" decodes its first array and is then refused here.
  if (tokens.More()) return base::Fail("expected one JSON response array");
  return responses;
}

}  // namespace
}  // namespace task_input

base::Result<std::vector<managed::Response>> decodeManagedResponses(std::istream& in) {
  auto data = readBoundedInput(in, kMaxResponsesInput);
  auto responses = data ? task_input::decodeResponses(*data)
                        : base::Result<std::vector<managed::Response>>(std::unexpected(data.error()));
  if (!responses) {
    // Read and decode failures both arrive here, and wrapping keeps the original error as the
    // cause.
    return base::Fail(base::Error::Wrapf(responses.error(),
                                         responses.error().message() + std::string(task_input::kResponsesExample)));
  }
  return responses;
}

base::Result<std::string> readTaskSummary(std::istream& in) {
  // The extra byte lets a text one byte too long reach the check below and get its message.
  VELMOR_ASSIGN(std::string text, readBoundedInput(in, kMaxTaskSummaryBytes + 1));
  if (text.size() > kMaxTaskSummaryBytes || base::RuneCount(text) > kMaxTaskSummaryRunes ||
      base::TrimSpace(text).empty()) {
    return base::Fail("provide a task summary of at most 4000 characters");
  }
  // Trimming only serves the blank test; the text is returned with its surrounding whitespace.
  return text;
}

}  // namespace velmor::cmd
