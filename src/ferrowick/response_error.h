// The error value of a failed service answer, and the sentinels that
// callers look for through the error chain.
//
//   if (auto* re = err.As<ResponseError>()) { re->StatusCode; re->Code; }
//   if (err.Is(ErrMissingReviewScope())) { ... }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ferrowick/notices.h"

namespace velmor::http {
struct Response;
}

namespace velmor::ferrowick {

using Response = http::Response;

// "missing_review_scope"
const base::Error& ErrMissingReviewScope();
// "Velmor timed out waiting for the agent assessment"
const base::Error& ErrAgentAssessmentTimeout();
// "not logged in; run velmor login"
const base::Error& ErrNotLoggedIn();

// The payload of a non-2xx answer's error. The error's text is the full
// message; its cause (when any) is one of the sentinels above.
struct ResponseError {
  // Valid notices of the error body, the bearer token redacted.
  std::vector<ClientNotice> Notices;
  int StatusCode = 0;
  // Host name of the request URL without port; "" without a request.
  std::string Host;
  // The service error code, only for the codes callers branch on.
  std::string Code;
  std::string message;
};

// Whether token is an anonymous review token: the build's prefix followed
// by 43 characters of unpadded URL-safe base64 of 32 bytes.
bool IsAnonymousToken(std::string_view token);

// The error of a non-2xx answer made with the given bearer token (which
// never appears in the result). The answer's body should have been read
// with at least 8193 bytes kept.
base::Error responseError(const Response& resp, std::string_view token);

}  // namespace velmor::ferrowick
