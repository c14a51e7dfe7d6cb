/*
 * Turns a failed service answer into one error: a message for the user, a ResponseError payload
 * and, for two codes, a sentinel as cause. The body is optional: when it cannot be read, the error
 * is built from the status and headers alone. Service text enters the message only as a known
 * code, a fixed phrase, a strictly matched field or id, or the version of a notice that passed
 * validation. The order of the steps shapes the message, and token redaction has to come after the
 * last of them.
 */
#include "ferrowick/response_error.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "ferrowick/client.h"
#include "ferrowick/notices_json.h"

namespace velmor::ferrowick {

// The local static is built on the first call and lives on, so the reference stays the same for
// the whole run and can be used from other files' static initialisers.
const base::Error& ErrMissingReviewScope() {
  static const base::Error e = base::Error::Sentinel("missing_review_scope");
  return e;
}

const base::Error& ErrAgentAssessmentTimeout() {
  static const base::Error e = base::Error::Sentinel("Velmor timed out waiting for the agent assessment");
  return e;
}

const base::Error& ErrNotLoggedIn() {
  static const base::Error e = base::Error::Sentinel("not logged in; run velmor login");
  return e;
}

bool IsAnonymousToken(std::string_view token) {
  std::string_view prefix = build::kAnonymousTokenPrefix;
  if (token.size() <= 11 || !token.starts_with(prefix)) return false;
  auto raw = base::Base64Decode(token.substr(prefix.size()), base::Base64Variant::kRawURL);
  // 32 bytes are 256 bits, which take 43 characters of 6 bits; 42 characters hold too few bits and
  // 44 decode to 33 bytes.
  return raw && raw->size() == 32;
}

namespace {

const RE2& requestIDPattern() {
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re;
}

// Used with FullMatch, so a field name is echoed only when all of it fits. "comments",
// "comments[12]" and "comments[12].path" pass; "comments[123]" and "comments.path" do not.
const RE2& fieldNamePattern() {
  static const RE2 re(
      "(body|repository|repository_id|pull_request|review_node_id|head_sha|"
      "comments(\\[[0-9]{1,2}\\](\\.(ziruvovod|package_name|package_version|finding_id|rule_id|path|body))?)?)");
  return re;
}

enum class CodeClass { kNone, kPlain, kTriage };

// An exact, case-sensitive lookup. kNone does not mean unknown: responseError still handles
// several such codes one by one, so adding one of them to a table here would bypass its special
// wording.
CodeClass classify(std::string_view code) {
  static constexpr std::string_view kPlain[] = {
      "not_found",           "not_ready",          "invalid_json",
      "unauthorized",        "access_denied",      "digest_mismatch",
      "invalid_request",     "invalid_snapshot",   "review_cancelled",
      "submission_limit",    "payload_too_large",  "review_superseded",
      "insufficient_scope",  "repository_mismatch", "source_head_mismatch",
      "idempotency_conflict", "invalid_user_request", "triage_snapshot_mismatch",
      "invalid_evidence_context", "review_identity_conflict", "submission_expired_or_finalized",
  };
  static constexpr std::string_view kTriage[] = {
      "triage_timeout",          "triage_unavailable",      "invalid_triage_part",
      "invalid_triage_utf8",     "triage_parts_missing",    "invalid_triage_scores",
      "triage_diff_too_large",   "triage_line_too_large",   "invalid_triage_request",
      "triage_budget_exceeded",  "invalid_triage_manifest", "triage_binary_unassessed",
      "triage_checksum_mismatch",
  };
  for (auto c : kPlain) {
    if (c == code) return CodeClass::kPlain;
  }
  for (auto c : kTriage) {
    if (c == code) return CodeClass::kTriage;
  }
  return CodeClass::kNone;
}

// Gives fixed wording for a detail code, so service text is not quoted; the one message passed
// through is first compared in full. The code is tried before the message. An empty result makes
// the caller leave out the field name too.
std::string invalidRequestDetail(std::string_view code, std::string_view message) {
  if (code == "required") return "required field is missing or empty";
  if (code == "too_long") return "field exceeds the length limit";
  if (code == "invalid_type") return "field has an invalid type";
  if (code == "out_of_range") return "field is outside the allowed range";
  if (code == "invalid_format") return "field has an invalid format";
  if (code == "too_many_items") return "array exceeds the item limit";
  if (code == "duplicate_finding") return "finding_id must be unique per ziruvovod and package in a review";
  if (message == "finding_id must be unique per review") return std::string(message);
  return {};
}

// The members of an error body; a body that does not read leaves all empty.
struct ErrorBody {
  std::string error, code, field, message, request_id;
  int64_t notice_schema = 0;
  std::vector<ClientNotice> notices;
};

base::Status DecodeJSON(base::ObjectReader& r, ErrorBody& b) {
  r.Field("error", b.error);
  r.Field("code", b.code);
  r.Field("field", b.field);
  r.Field("message", b.message);
  r.Field("request_id", b.request_id);
  r.Field("notice_schema", b.notice_schema);
  r.Field("notices", b.notices);
  return r.Finish();
}

ErrorBody readErrorBody(const Response& resp) {
  ErrorBody body;
  // A body that is too large or was cut off is ignored whole, not read in part.
  if (resp.Body.size() > kMaxErrorBodyBytes || resp.BodyTruncated) return body;
  auto parsed = base::Parse(resp.Body, {.allow_trailing_data = true});
  if (!parsed) return body;
  base::ObjectReader r(*parsed);
  ErrorBody decoded;
  // Decoding fills a second object, so a member of the wrong type halfway through yields an empty
  // body, not a half-filled one.
  if (!DecodeJSON(r, decoded)) return body;
  return decoded;
}

std::string hostOf(std::string_view url) {
  if (url.empty()) return {};
  auto u = base::ParseURL(url);
  return u ? u->Hostname() : std::string();
}

}  // namespace

base::Error responseError(const Response& resp, std::string_view token) {
  ResponseError re;
  re.StatusCode = resp.StatusCode;
  re.Host = hostOf(resp.URL);
  std::string msg = fmt::format("request failed: {} {}", resp.StatusCode, StatusText(resp.StatusCode));
  base::Error cause;

  ErrorBody body = readErrorBody(resp);
  const std::string& code = body.error;
  switch (classify(code)) {
    case CodeClass::kPlain:
      msg += ": " + code;
      re.Code = code;
      break;
    case CodeClass::kTriage:
      msg += ": " + code + "; Quick review is incomplete";
      re.Code = code;
      break;
    case CodeClass::kNone:
      if (code == "missing_review_scope") {
        msg += ": " + code;
        re.Code = code;
        cause = ErrMissingReviewScope();
      } else if (code == "agent_response_timeout" && resp.StatusCode == 409) {
        // Replaces the status line instead of adding to it; a request id can still follow. With
        // any status but 409 the same code leaves the plain status line, no Code and no cause.
        msg = ErrAgentAssessmentTimeout().message();
        re.Code = code;
        cause = ErrAgentAssessmentTimeout();
      } else if (code == "client_update_required") {
        msg += fmt::format(
            ": this CLI version is no longer supported for this operation; update Velmor using your existing "
            "installation method ({})",
            build::kUpdateURL);
        re.Code = code;
      } else if (code == "client_policy_unavailable") {
        msg += ": update policy temporarily unavailable; retry this operation later";
        re.Code = code;
      } else if (code == "Content does not match SHA-256") {
        // This is a sentence and not a code, so re.Code stays empty.
        msg += ": uploaded file checksum mismatch (the server may have received a truncated body)";
      }
      break;
  }
  // This code is in neither table, so only the message tells of it and re.Code stays empty.
  if (code == "reviews_disabled") msg += ": hosted reviews are not enabled for this project";
  if (code == "invalid_request") {
    // body.error is the general code and body.code the detail below it, such as "invalid_request"
    // with "required".
    std::string detail = invalidRequestDetail(body.code, body.message);
    if (!detail.empty()) {
      msg += ": " + detail;
      if (RE2::FullMatch(body.field, fieldNamePattern())) msg += " (" + body.field + ")";
    }
  }

  std::string requestID = resp.Headers.Get("X-Request-ID");
  // The header wins when it has the right form, then the body's id; if neither fits, the message
  // has no id part.
  if (!RE2::FullMatch(requestID, requestIDPattern())) {
    requestID = RE2::FullMatch(body.request_id, requestIDPattern()) ? body.request_id : std::string();
  }
  if (!requestID.empty()) msg += " [request_id=" + requestID + "]";

  // Comes after the id is appended, so the sentinel's text leads the whole message:
  // "missing_review_scope: request failed: 400 ...".
  if (!cause.empty() && cause.Is(ErrMissingReviewScope())) msg = cause.message() + ": " + msg;

  re.Notices = ValidNotices(body.notice_schema, body.notices, base::Time::FromSys(std::chrono::system_clock::now()));
  // Notices travel in the payload, which the redaction of msg further down does not reach.
  for (auto& n : re.Notices) n.Message = RedactToken(n.Message, token);

  if (re.Code == "client_update_required") {
    // The first blocking notice that names a version decides; later ones are ignored.
    for (const auto& n : re.Notices) {
      if (n.Blocking && !n.RecommendedVersion.empty()) {
        msg += " (recommended version " + n.RecommendedVersion + ")";
        break;
      }
    }
  }

  // These two codes carry their own advice. A 503 with client_policy_unavailable, for example,
  // would otherwise also get the general outage hint.
  if (re.Code != "client_update_required" && re.Code != "client_policy_unavailable") {
    switch (resp.StatusCode) {
      case 401:
        // Signing in again helps only someone who used a login; with no token or an anonymous one,
        // the hint points to the service settings instead.
        if (!token.empty() && !IsAnonymousToken(token)) {
          msg += "; sign in again with velmor login --device using the same service and profile";
        } else {
          msg += fmt::format(
              "; anonymous access was rejected; check the configured service and upload approval ({})",
              build::kTroubleshootingURL);
        }
        break;
      case 403: msg += "; check your access and upload approval for this operation before retrying"; break;
      case 429: msg += "; wait before retrying; a rate-limited request is not a completed review"; break;
      case 500:
      case 502:
      case 503:
      case 504:
        msg += "; the service could not complete this request; retry after it recovers and do not report the "
               "review as complete";
        break;
      default: break;
    }
  }

  // Has to follow the last append, since a token could turn up in any part, even in the status
  // text.
  msg = RedactToken(msg, token);
  // Copied before msg is moved away below, so the payload and the error hold the same redacted
  // text.
  re.message = msg;
  return base::Error::WithPayload(std::move(msg), std::move(re), cause);
}

}  // namespace velmor::ferrowick
