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
constexpr int kMaxRequestsPerCall = 10;

const base::Error& errInvalidAPIURL() {
  static const base::Error e = base::Error::Sentinel("invalid API URL");
  return e;
}
const base::Error& errAPIURLScheme() {
  static const base::Error e = base::Error::Sentinel("API URL must use HTTPS (or loopback HTTP)");
  return e;
}
const base::Error& errTooManyRedirects() {
  static const base::Error e = base::Error::Sentinel("too many redirects");
  return e;
}
const base::Error& errDowngradeRedirect() {
  static const base::Error e = base::Error::Sentinel("refusing HTTPS downgrade redirect");
  return e;
}
const base::Error& errCrossOriginRedirect() {
  static const base::Error e = base::Error::Sentinel("refusing cross-origin API redirect");
  return e;
}

bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// An exchange error as the HTTP client reports it: `Get "<url>": <cause>`.
base::Error exchangeError(std::string_view method, std::string_view url, base::Error cause) {
  std::string text = fmt::format("{} \"{}\": {}", urlErrorOp(method), url, cause.message());
  return base::Error::Wrapf(std::move(cause), std::move(text));
}

}  // namespace

const base::ContextKey<bool>& retryRepositoryManifestKey() {
  static const base::ContextKey<bool> key{"retryRepositoryManifest"};
  return key;
}

std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

// ---------------------------------------------------------------- Header

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) { entries_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// ---------------------------------------------------------------- status texts

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---------------------------------------------------------------- base URL

bool isLoopbackHost(std::string_view hostport) {
  std::string host;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    host = std::string(hostport.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    size_t colon = hostport.find(':');
    // More than one colon: a bare IPv6 literal without port.
    if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos) {
      host = std::string(hostport.substr(0, colon));
    } else {
      host = std::string(hostport);
    }
  }
  if (base::EqualFold(host, "localhost")) return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(addr, addr + 16, kLoop6)) return true;
    return std::equal(addr, addr + 12, kMapped) && addr[12] == 127;
  }
  return false;
}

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

base::Result<JSONValue> decodeLimited(const Response& resp) {
  if (resp.BodyTruncated || resp.Body.size() > kMaxAnswerBytes) {
    return base::Fail("API response exceeds 1 MiB limit");
  }
  // Like a stream decoder, only the first value counts.
  return base::Parse(resp.Body, {.allow_trailing_data = true});
}

// ---------------------------------------------------------------- HTTPClient

base::Result<Response> HTTPClient::Do(const base::Context& parent, Request req) const {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, timeout_);
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  const std::string firstMethod = req.Method;
  int requests = 0;
  for (;;) {
    ++requests;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) return base::Fail(exchangeError(firstMethod, req.URL, resp.error()));
    if (!isRedirectStatus(resp->StatusCode)) return resp;
    std::string location = resp->Headers.Get("Location");
    if (location.empty()) return resp;

    auto current = base::ParseURL(req.URL);
    if (!current) return base::Fail(exchangeError(firstMethod, req.URL, current.error()));
    auto target = current->Parse(location);
    if (!target) {
      return base::Fail(exchangeError(firstMethod, req.URL,
                                      base::Error::Wrap(target.error(), "failed to parse Location header")));
    }
    std::string next = target->String();
    if (requests >= kMaxRequestsPerCall) return base::Fail(exchangeError(firstMethod, next, errTooManyRedirects()));
    if (base::EqualFold(current->Scheme, "https") && !base::EqualFold(target->Scheme, "https")) {
      return base::Fail(exchangeError(firstMethod, next, errDowngradeRedirect()));
    }
    if (!base::EqualFold(current->Scheme, target->Scheme) || !base::EqualFold(current->Host, target->Host)) {
      return base::Fail(exchangeError(firstMethod, next, errCrossOriginRedirect()));
    }

    // 301, 302 and 303 turn into a GET without body (HEAD stays HEAD);
    // 307 and 308 repeat the request as it was.
    int code = resp->StatusCode;
    if ((code == 301 || code == 302 || code == 303) && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.reset();
      req.Headers.Del("Content-Type");
      req.Headers.Del("Content-Length");
    }
    req.URL = std::move(next);
  }
}

std::shared_ptr<HTTPClient> newHTTPClientWithTimeout(std::chrono::milliseconds timeout, TransportOptions opts) {
  auto retry = std::make_shared<apiRetryTransport>(NewNetworkTransport(std::move(opts)));
  return std::make_shared<HTTPClient>(std::move(retry), timeout);
}

std::shared_ptr<HTTPClient> NewHTTPClient() { return newHTTPClientWithTimeout(kCallTimeout); }

std::shared_ptr<HTTPClient> NewHTTPClient(TransportOptions opts) {
  return newHTTPClientWithTimeout(kCallTimeout, std::move(opts));
}

// ---------------------------------------------------------------- Client

HTTPClient Client::httpClient() const {
  std::shared_ptr<HTTPClient> base = HTTP ? HTTP : NewHTTPClient();
  return HTTPClient(std::make_shared<noticeTransport>(base->transport(), BaseURL), base->timeout());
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
  VELMOR_TRY(validateBaseURL(BaseURL));
  Request req = newRequest("POST", path, token);
  req.Body = base::Write(body);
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

Client NewClientWithBaseURL(ConfigStore store, std::string_view baseURL) {
  Client c;
  c.BaseURL = ResolveAPIURL(baseURL);
  c.HTTP = NewHTTPClient();
  c.Store = std::move(store);
  return c;
}

}  // namespace velmor::ferrowick
