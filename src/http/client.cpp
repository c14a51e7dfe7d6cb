/*
 * Sends a request through a transport and follows redirects as far as a caller's policy allows,
 * with the header, URL and host helpers this needs. Each hop resolves the Location header against
 * the current URL, builds the next request, and shows it to the policy together with the requests
 * already sent. Errors from the exchange, from parsing and from the policy pass through one
 * formatter that redacts the URL, so queries and user names stay out of its prefix. One optional
 * timeout covers the whole chain.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "http/http.h"

namespace velmor::http {

namespace {

// Counts requests, not redirects: the first request and at most nine more.
constexpr size_t kMaxRequestsPerChain = 10;

// Other 3xx codes, such as 304, are answers in their own right and go back to the caller.
bool isRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// An exchange error as the client reports it: `Get "<url>": <cause>`.
base::Error exchangeError(std::string_view method, std::string_view url, base::Error cause) {
  // The redacted URL goes into both the text and the payload. The cause stays attached, so a
  // caller can still test for it with Is.
  ExchangeFailure failure{.Op = URLErrorOp(method), .URL = RedactURL(url)};
  std::string text = fmt::format("{} \"{}\": {}", failure.Op, failure.URL, cause.message());
  return base::Error::WithPayload(std::move(text), std::move(failure), std::move(cause));
}

// A URL that does not parse: the parser's text quotes the whole URL, so
// it is said again with the URL redacted.
base::Error parseError(std::string_view url, const base::Error& parseErr) {
  // Takes the inner cause where there is one, since that names the reason without the full URL.
  // The original error is still wrapped.
  base::Error reason = parseErr.cause().empty() ? parseErr : parseErr.cause();
  return base::Error::Wrapf(parseErr,
                            fmt::format("parse {}: {}", base::Quote(RedactURL(url)), reason.message()));
}

}  // namespace

// ---------------------------------------------------------------- Header

void Header::Set(std::string_view name, std::string value) {
  // Removes each entry of that name in any letter case, then appends, so exactly one remains and
  // it moves to the end.
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

// Keeps entries of the same name, so a header can occur several times; Get then returns the first.
void Header::Add(std::string_view name, std::string value) { entries_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// An absent header and one with an empty value both give an empty string; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

// ---------------------------------------------------------------- texts

std::string RedactURL(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::string(s);
  size_t hostStart = sep + 3;
  size_t hostEnd = s.find('/', hostStart);
  std::string_view authority = s.substr(hostStart, hostEnd == std::string_view::npos ? std::string_view::npos
                                                                                      : hostEnd - hostStart);
  // The last @ ends the user information, as a password may hold one itself: from a@b:pw@h only h
  // is kept.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, hostStart));
  out += authority.substr(at + 1);
  if (hostEnd != std::string_view::npos) out += s.substr(hostEnd);
  return out;
}

// Turns POST into Post and an empty method into Get, the form used at the start of error texts.
// The first letter is kept as given.
std::string URLErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + base::ToLower(method.substr(1));
}

// A code without a case, such as 306, gives an empty text, so callers must be ready for that.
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

// ---------------------------------------------------------------- hosts

bool IsLoopbackHost(std::string_view hostport) {
  // Accepts a host with or without a port. The port is cut off first, then the rest is compared as
  // a name or as a numeric address; no name is looked up, so other names that resolve to loopback
  // give false.
  std::string host;
  if (!hostport.empty() && hostport.front() == '[') {
    // For [::1]:80 the bracket is at index 4, so three characters from index 1 give ::1.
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

// ---------------------------------------------------------------- redirects

const base::Error& ErrTooManyRedirects() {
  // One shared sentinel, which callers recognise with Is even after Do has wrapped it.
  static const base::Error e = base::Error::Sentinel("too many redirects");
  return e;
}

const base::Error& ErrDowngradeRedirect() {
  static const base::Error e = base::Error::Sentinel("refusing HTTPS downgrade redirect");
  return e;
}

// A ready-made policy for the client's Redirect option. via holds the requests already sent,
// oldest first, and next is not among them, so ten entries mean that an eleventh request is
// refused.
base::Status CheckRedirectLimits(const Request& next, std::span<const Request> via) {
  if (via.size() >= kMaxRequestsPerChain) return base::Fail(ErrTooManyRedirects());
  if (via.empty()) return base::Ok();
  auto prev = base::ParseURL(via.back().URL);
  auto target = base::ParseURL(next.URL);
  // Compares with the request just before, so going from http to https is allowed and the way back
  // is not.
  if (prev && target && base::EqualFold(prev->Scheme, "https") && !base::EqualFold(target->Scheme, "https")) {
    return base::Fail(ErrDowngradeRedirect());
  }
  return base::Ok();
}

// ---------------------------------------------------------------- Client

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  base::Context ctx = parent;
  // A do-nothing default lets the guard below call cancel on every return path, with or without a
  // timeout.
  base::Context::CancelFunc cancel = [] {};
  // Set once before the loop, so all hops share the time: with 120 seconds, a first hop of 100
  // leaves 20 for the rest.
  if (opts_.Timeout.count() > 0) std::tie(ctx, cancel) = base::Context::WithTimeout(parent, opts_.Timeout);
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  // Errors name the method the caller asked for, even after a POST has turned into a GET. A copy
  // is needed because req is moved from later.
  const std::string firstMethod = req.Method;
  std::vector<Request> via;
  for (;;) {
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) return base::Fail(exchangeError(firstMethod, req.URL, resp.error()));
    // Without a policy, or without a Location, the redirect itself is the answer and not an error.
    if (!opts_.Redirect || !isRedirectStatus(resp->StatusCode)) return resp;
    std::string location = resp->Headers.Get("Location");
    if (location.empty()) return resp;

    auto current = base::ParseURL(req.URL);
    if (!current) return base::Fail(exchangeError(firstMethod, req.URL, parseError(req.URL, current.error())));
    auto target = current->Parse(location);
    if (!target) {
      return base::Fail(exchangeError(firstMethod, req.URL,
                                      base::Error::Wrap(parseError(location, target.error()),
                                                        "failed to parse Location header")));
    }

    // Starts as a full copy, headers included; a policy that wants a header left out removes it
    // from next.
    Request next = req;
    next.URL = target->String();
    // 301, 302 and 303 turn into a GET without body (HEAD stays HEAD);
    // 307 and 308 repeat the request as it was.
    int code = resp->StatusCode;
    // A PUT answered with 302 goes on as a GET. The headers describing the body must go along with
    // the body.
    if ((code == 301 || code == 302 || code == 303) && req.Method != "GET" && req.Method != "HEAD") {
      next.Method = "GET";
      next.Body.reset();
      next.Source = {};
      next.Headers.Del("Content-Type");
      next.Headers.Del("Content-Length");
    }
    // Must come before the policy call, so that via ends with the request that was redirected.
    // From here on req is empty until next is moved in.
    via.push_back(std::move(req));
    // The policy gets next by reference and may edit it. A refusal is reported with the URL it
    // refused, not the one that redirected.
    if (auto st = opts_.Redirect(next, via); !st) return base::Fail(exchangeError(firstMethod, next.URL, st.error()));
    req = std::move(next);
  }
}

}  // namespace velmor::http
