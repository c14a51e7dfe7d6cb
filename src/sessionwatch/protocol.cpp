/*
 * Turns requests and replies into single JSON lines and back, and checks operation names and
 * control keys. Both message types pass through the same two templates, so they share one set of
 * writing and parsing rules.
 */
#include "sessionwatch/protocol.h"

#include <algorithm>

#include "base/json.h"
#include "ferrowick/notices_json.h"
#include "sessionwatch/protocol_json.h"

namespace velmor::sessionwatch {

bool knownOperation(std::string_view op) {
  // The match is exact and case-sensitive. A new operation constant must be added here as well, or
  // it stays unknown.
  static constexpr std::string_view kAll[] = {
      operation::kStatus,        operation::kAdd,           operation::kStop,
      operation::kCancel,        operation::kFinish,        operation::kResults,
      operation::kFeedback,      operation::kFindings,      operation::kCheckpoint,
      operation::kHypotheses,    operation::kNoticeAck,     operation::kNoticeReply,
      operation::kFindingDenied, operation::kAssessmentDenied, operation::kCancelAssessment,
  };
  return std::find(std::begin(kAll), std::end(kAll), op) != std::end(kAll);
}

bool validControlKey(std::string_view key) {
  // With neither '/' nor '.' in the alphabet, a valid key is one plain path component.
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace protocol_cpp {

template <class T>
std::string line(const T& r) {
  base::WriteOptions opts;
  opts.newline = true;
  return base::Write(base::EncodeValue(r), opts);
}

template <class T>
base::Status decode(std::string_view text, T& out) {
  // A repeated key would let two readers of one message see two requests.
  auto v = base::Parse(text, {.reject_duplicate_keys = true, .allow_trailing_data = true});
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("control message is not a JSON object");
  // Resets out so that absent keys read as defaults, not as values of an earlier message. The
  // failures above return before this and leave out untouched.
  out = T{};
  return base::Decode(*v, out);
}

}  // namespace protocol_cpp

std::string EncodeLine(const Request& r) { return protocol_cpp::line(r); }
std::string EncodeLine(const Response& r) { return protocol_cpp::line(r); }

base::Status DecodeRequest(std::string_view text, Request& out) { return protocol_cpp::decode(text, out); }
base::Status DecodeResponse(std::string_view text, Response& out) { return protocol_cpp::decode(text, out); }

}  // namespace velmor::sessionwatch
