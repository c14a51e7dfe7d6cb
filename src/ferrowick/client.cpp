#include "ferrowick/client.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "ferrowick/client_internal.h"
#include "ferrowick/response_error.h"

namespace velmor::ferrowick {

namespace {

constexpr std::chrono::milliseconds kCallTimeout{120'000};

const base::Error& errInvalidAPIURL() {
  static const base::Error e = base::Error::Sentinel("invalid API URL");
  return e;
}
const base::Error& errAPIURLScheme() {
  static const base::Error e = base::Error::Sentinel("API URL must use HTTPS (or loopback HTTP)");
  return e;
}
const base::Error& errCrossOriginRedirect() {
  static const base::Error e = base::Error::Sentinel("refusing cross-origin API redirect");
  return e;
}

}  // namespace

const base::ContextKey<bool>& retryRepositoryManifestKey() {
  static const base::ContextKey<bool> key{"retryRepositoryManifest"};
  return key;
}

// ---------------------------------------------------------------- base URL

bool isLoopbackHost(std::string_view hostport) { return http::IsLoopbackHost(hostport); }

base::Result<base::URL> validateBaseURL(std::string_view raw) {
  std::string text = base::TrimSpace(raw);
  auto u = base::ParseURL(text);
  if (!u || u->Host.empty() || u->User.has_value() || !u->Fragment.empty() || !u->RawQuery.empty() ||
      u->ForceQuery) {
    return base::Fail(errInvalidAPIURL());
  }
  std::string scheme = base::ToLower(u->Scheme);
  if (scheme == "https") return *u;
  if (scheme == "http" && isLoopbackHost(u->Host)) return *u;
  return base::Fail(errAPIURLScheme());
}

base::Status ValidateAPIURL(std::string_view raw) {
  VELMOR_TRY(validateBaseURL(raw));
  return base::Ok();
}

std::string appBaseURL(std::string_view baseURL) {
  std::string_view s = baseURL;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with("/api")) s.remove_suffix(4);
  return std::string(s);
}

// ---------------------------------------------------------------- decoding

base::Status checkAnswerBound(const Response& resp) {
  if (resp.BodyTruncated || resp.Body.size() > kMaxAnswerBytes) return base::Fail("API response exceeds 1 MiB limit");
  return base::Ok();
}

base::Result<JSONValue> decodeLimited(const Response& resp) {
  VELMOR_TRY(checkAnswerBound(resp));
  // Like a stream decoder, only the first value counts.
  return base::Parse(resp.Body, {.allow_trailing_data = true});
}

// ---------------------------------------------------------------- HTTP client

base::Status serviceRedirectPolicy(Request& next, std::span<const Request> via) {
  VELMOR_TRY(http::CheckRedirectLimits(next, via));
  auto prev = base::ParseURL(via.back().URL);
  auto target = base::ParseURL(next.URL);
  if (!prev || !target || !base::EqualFold(prev->Scheme, target->Scheme) ||
      !base::EqualFold(prev->Host, target->Host)) {
    return base::Fail(errCrossOriginRedirect());
  }
  return base::Ok();
}

std::shared_ptr<HTTPClient> newHTTPClientOver(std::shared_ptr<const Transport> transport,
                                              std::chrono::milliseconds timeout) {
  return std::make_shared<HTTPClient>(std::move(transport),
                                      http::ClientOptions{.Timeout = timeout, .Redirect = serviceRedirectPolicy});
}

std::shared_ptr<HTTPClient> newHTTPClientWithTimeout(std::chrono::milliseconds timeout, TransportOptions opts) {
  return newHTTPClientOver(std::make_shared<apiRetryTransport>(NewNetworkTransport(std::move(opts))), timeout);
}

std::shared_ptr<HTTPClient> NewHTTPClient() { return newHTTPClientWithTimeout(kCallTimeout); }

std::shared_ptr<HTTPClient> NewHTTPClient(TransportOptions opts) {
  return newHTTPClientWithTimeout(kCallTimeout, std::move(opts));
}

// ---------------------------------------------------------------- Client

HTTPClient Client::httpClient() const {
  std::shared_ptr<HTTPClient> base = HTTP ? HTTP : NewHTTPClient();
  return HTTPClient(std::make_shared<noticeTransport>(base->transport(), BaseURL), base->options());
}

Request Client::newRequest(std::string method, std::string_view path, std::string_view token) const {
  Request req;
  req.Method = std::move(method);
  req.URL = BaseURL + std::string(path);
  if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + std::string(token));
  return req;
}

base::Result<Response> Client::Do(const base::Context& ctx, Request req) const {
  return httpClient().Do(ctx, std::move(req));
}

namespace {

base::Status finish(const base::Result<Response>& resp, std::string_view token, JSONValue* result) {
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return base::Fail(responseError(*resp, token));
  if (result == nullptr) return base::Ok();
  VELMOR_ASSIGN(*result, decodeLimited(*resp));
  return base::Ok();
}

}  // namespace

base::Status Client::postJSON(const base::Context& ctx, std::string_view path, const JSONValue& body,
                              std::string_view token, JSONValue* result) const {
  return postEncodedJSON(ctx, path, base::Write(body), token, result);
}

base::Status Client::postEncodedJSON(const base::Context& ctx, std::string_view path, std::string body,
                                     std::string_view token, JSONValue* result) const {
  VELMOR_TRY(validateBaseURL(BaseURL));
  Request req = newRequest("POST", path, token);
  req.Body = std::move(body);
  req.Headers.Set("Content-Type", "application/json");
  base::Context callCtx = ctx;
  if (path == "/v1/repositories") {
    callCtx = ctx.WithValue(retryRepositoryManifestKey(), std::make_shared<bool>(true));
  }
  return finish(Do(callCtx, std::move(req)), token, result);
}

base::Status Client::getJSON(const base::Context& ctx, std::string_view path, std::string_view token,
                             JSONValue* result) const {
  VELMOR_TRY(validateBaseURL(BaseURL));
  return finish(Do(ctx, newRequest("GET", path, token)), token, result);
}

Client NewClientWithBaseURL(std::string_view baseURL) {
  Client c;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  c.BaseURL = std::string(baseURL);
  c.HTTP = NewHTTPClient();
  return c;
}

}  // namespace velmor::ferrowick
