// The HTTPS JSON client of the hosted review service and the HTTP stack it
// sends through.
//
// Stack of an API call, outermost first:
//   http::Client::Do     120 s per call, redirects followed with the
//                        service's policy: at most ten requests, same
//                        scheme and host, no downgrade
//   noticeTransport      service headers on API-origin requests, notices
//                        from the answers handed to the context's collector
//   apiRetryTransport    up to three attempts for the repeatable requests
//   network transport    http::NewNetworkTransport: connect 10 s, headers
//                        30 s, idle pool
//
// How an endpoint operation calls the service:
//   * Check the base URL first: VELMOR_TRY(validateBaseURL(BaseURL)).
//   * JSON POST: postJSON(ctx, "/v1/x", body, token, &result) (result may be
//     null when the answer is not needed; a 2xx without body is fine then).
//   * JSON GET: getJSON(ctx, "/v1/x", token, &result).
//   * Anything else: build with newRequest(method, path, token), send with
//     Do(ctx, req) (through httpClient()), then map the answer yourself:
//     responseError(resp, token) for a non-2xx status (response_error.h),
//     decodeLimited(resp) for a 2xx JSON body.
// Every function returns errors as values; the token is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "http/http.h"

namespace velmor::ferrowick {

using JSONValue = nlohmann::ordered_json;

// Answers are decoded from at most this many bytes.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// Error bodies are read from at most this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = 8192;
// The notices answer header is read only up to this size.
inline constexpr size_t kMaxNoticeHeaderBytes = 12288;

// The HTTP pieces the service client is built from (package http).
using Header = http::Header;
using Request = http::Request;
using Response = http::Response;
using Transport = http::Transport;
using TransportOptions = http::TransportOptions;
using HTTPClient = http::Client;
using http::NewNetworkTransport;
using http::StatusText;

// The service's redirect policy: at most ten requests per call, no HTTPS
// downgrade, and only to the same scheme and host (port included) as the
// request that got the redirect ("refusing cross-origin API redirect").
base::Status serviceRedirectPolicy(Request& next, std::span<const Request> via);

// The shared HTTP client of the service: retrying network transport, 120 s.
std::shared_ptr<HTTPClient> NewHTTPClient();
// As NewHTTPClient with transport settings (tests trust their own CA).
std::shared_ptr<HTTPClient> NewHTTPClient(TransportOptions opts);
std::shared_ptr<HTTPClient> newHTTPClientWithTimeout(std::chrono::milliseconds timeout,
                                                     TransportOptions opts = {});
// A service HTTP client over the given transport stack: the service's
// redirect policy and the given per-call limit.
std::shared_ptr<HTTPClient> newHTTPClientOver(std::shared_ptr<const Transport> transport,
                                              std::chrono::milliseconds timeout);

// Retries GET, HEAD and the repository-manifest POST on 429, 502, 503, 504
// and transient network errors, three attempts at most.
class apiRetryTransport : public Transport {
 public:
  using WaitFunc = std::function<base::Status(const base::Context&, std::chrono::milliseconds)>;
  using JitterFunc = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  explicit apiRetryTransport(std::shared_ptr<const Transport> base);

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const override;

  std::shared_ptr<const Transport> base;
  WaitFunc wait;      // cancellable timer; fails with the context's error when it ends first
  JitterFunc jitter;  // boundedAPIRetryJitter
  NowFunc now;        // system clock

 private:
  std::chrono::milliseconds retryDelay(const Response* resp, int attempt) const;
};

// Adds the service headers to requests for the API origin and hands the
// notices of their answers to the context's collector.
class noticeTransport : public Transport {
 public:
  noticeTransport(std::shared_ptr<const Transport> base, std::string origin)
      : base(std::move(base)), origin(std::move(origin)) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const override;

  std::shared_ptr<const Transport> base;
  std::string origin;
};

// Whether a transport error may be retried: end of file, connection reset,
// broken pipe, network time-out; never cancellation or the deadline.
bool retryableAPIError(const base::Error& err);

// The delay that a Retry-After value asks for (at most 10 s), nullopt when
// it does not read.
std::optional<std::chrono::milliseconds> apiRetryAfterDelay(std::string_view value,
                                                            std::chrono::system_clock::time_point now);
std::optional<std::chrono::milliseconds> apiRetryDeltaSeconds(std::string_view value);
// Half of d plus a uniform draw from 0 to d - half.
std::chrono::milliseconds boundedAPIRetryJitter(std::chrono::milliseconds d);

// The API URL check; the error is "invalid API URL" or "API URL must use
// HTTPS (or loopback HTTP)".
base::Status ValidateAPIURL(std::string_view raw);
base::Result<base::URL> validateBaseURL(std::string_view raw);
// Whether a host (with or without port) is localhost or a loopback address.
bool isLoopbackHost(std::string_view hostport);

// The service's web origin: trailing "/" and a final "/api" removed.
std::string appBaseURL(std::string_view baseURL);

// Fails with "API response exceeds 1 MiB limit" unless a 2xx answer's body
// was read whole within kMaxAnswerBytes; every answer is held to it before
// anything reads it.
base::Status checkAnswerBound(const Response& resp);
// Decodes a 2xx answer body read with the 1 MiB bound.
base::Result<JSONValue> decodeLimited(const Response& resp);

struct Client {
  // The API base URL without trailing "/"; request URLs are BaseURL + path.
  std::string BaseURL;
  // The shared HTTP client; null builds the default one for every call.
  std::shared_ptr<HTTPClient> HTTP;

  // A per-call HTTP client whose transport adds the service headers for
  // BaseURL and collects notices.
  HTTPClient httpClient() const;

  // BaseURL + path with Authorization "Bearer <token>" when token is set.
  Request newRequest(std::string method, std::string_view path, std::string_view token) const;

  // Sends through httpClient().
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

  // The common JSON POST: a non-2xx answer becomes a ResponseError; a 2xx
  // answer is decoded into *result when result is not null.
  base::Status postJSON(const base::Context& ctx, std::string_view path, const JSONValue& body,
                        std::string_view token, JSONValue* result) const;
  // The same POST with a body already encoded, sent byte for byte.
  base::Status postEncodedJSON(const base::Context& ctx, std::string_view path, std::string body,
                               std::string_view token, JSONValue* result) const;
  // The same GET (no body; no Authorization when token is empty).
  base::Status getJSON(const base::Context& ctx, std::string_view path, std::string_view token,
                       JSONValue* result) const;
};

// A client for the API base URL the caller resolved (trailing "/"
// removed) with HTTP = NewHTTPClient(). No validation, no environment
// lookup, no network activity.
Client NewClientWithBaseURL(std::string_view baseURL);

}  // namespace velmor::ferrowick
