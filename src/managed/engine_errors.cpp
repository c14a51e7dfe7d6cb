// The engine's checks of what the agent and the service hand it: finding
// responses, and failures of the service steps as the agent is told them.
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "ferrowick/response_error.h"
#include "http/http.h"
#include "managed/engine.h"

namespace velmor::managed {

namespace engine_errors_cpp {

constexpr size_t kLeadIDBytes = 64;
constexpr size_t kMaxReasonBytes = 2000;

// The host of a URL an exchange failed on, "" when it names none.
std::string hostOf(std::string_view url) {
  auto u = base::ParseURL(url);
  return u ? u->Hostname() : std::string();
}

}  // namespace engine_errors_cpp

base::Error NetworkError(std::string_view operation, const base::Error& err) {
  if (const auto* answer = err.As<ferrowick::ResponseError>()) {
    std::string text = fmt::format("{} failed: {}", operation, answer->message);
    // A refusal that is not the service's own (no error code) comes from
    // whatever stands between the agent and the service: a proxy or a
    // network policy that must let the host through.
    if (answer->StatusCode == 403 && answer->Code.empty() && !answer->Host.empty()) {
      return base::Error::WithPayload(std::move(text), ConnectionError{.Host = answer->Host}, err);
    }
    return base::Error::Wrapf(err, std::move(text));
  }
  if (const auto* exchange = err.As<http::ExchangeFailure>()) {
    if (std::string host = engine_errors_cpp::hostOf(exchange->URL); !host.empty()) {
      std::string text =
          fmt::format("{} failed contacting host {}; check network policy and retry the same task", operation, host);
      return base::Error::WithPayload(std::move(text), ConnectionError{.Host = std::move(host)}, err);
    }
  }
  return base::Error::WithPayload(
      fmt::format("{} failed; check service connectivity and retry the same task", operation),
      FailureCause{err.message()});
}

std::string FailureDetail(const base::Error& err) {
  const auto* cause = err.As<FailureCause>();
  if (cause == nullptr || cause->text.empty()) return err.message();
  return fmt::format("{} ({})", err.message(), cause->text);
}

base::Status ValidateResponse(const Response& response) {
  if (response.lead_id.size() != engine_errors_cpp::kLeadIDBytes || base::TrimSpace(response.reason).empty() ||
      response.reason.size() > engine_errors_cpp::kMaxReasonBytes) {
    return base::Fail("response requires lead_id and evidence up to 2000 bytes");
  }
  if (response.status == "deferred") return base::Ok();
  if (response.status == "dismissed") {
    if (response.agrees != std::optional<bool>(false)) return base::Fail("dismissed requires agrees=false");
    return base::Ok();
  }
  if (response.status == "fixed") {
    if (response.agrees != std::optional<bool>(true)) return base::Fail("fixed requires agrees=true");
    return base::Ok();
  }
  return base::Fail("unknown response status");
}

}  // namespace velmor::managed
