// The registry client's HTTP rules.
#include "oci/network.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "oci/registry.h"

namespace velmor::oci {

namespace network_detail {

// Answers that tend to pass with time: too many requests and the three gateway failures. A plain
// 500 is not among them and is returned at once.
bool retryableStatus(int code) { return code == 429 || code == 502 || code == 503 || code == 504; }

// Go-style lower-case method for RegistryError.Operation.
std::string lowerMethod(std::string_view m) { return base::ToLower(m); }

// One entry of a registry's "errors" list. hasDetail tells a missing detail from one that is
// present but null.
struct errorEntry {
  std::string code;
  std::string message;
  base::JSON detail;
  bool hasDetail = false;
};

// The "errors" list of a registry failure answer; nullopt when the body
// is not that format.
std::optional<std::vector<errorEntry>> decodeErrorAnswer(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  base::ObjectReader top(*parsed);
  const base::JSON* list = top.Find("errors");
  std::vector<errorEntry> out;
  // A missing or null list is still the right format, only empty; registryError then keeps the
  // body text as the detail.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& item : *list) {
    // A null entry is kept as a blank one instead of spoiling the whole list.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    base::ObjectReader r(item);
    errorEntry e;
    r.Field("code", e.code);
    r.Field("message", e.message);
    if (const base::JSON* d = r.Find("detail")) {
      e.detail = *d;
      e.hasDetail = true;
    }
    // One malformed entry rejects the list, and the caller falls back to the raw text of the body.
    if (!r.Finish()) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace network_detail

// ---------------------------------------------------------------- retries

retryTransport::retryTransport(std::shared_ptr<const http::Transport> b)
    : base(std::move(b)),
      wait([](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }),
      now([] { return std::chrono::system_clock::now(); }) {}

// Only GET and HEAD are sent again, as repeating another method could carry out its effect twice.
// There are at most three sends, and the answer to the third is returned whatever its status.
base::Result<http::Response> retryTransport::RoundTrip(const base::Context& ctx, const http::Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") return base->RoundTrip(ctx, req);
  constexpr int kSends = 3;
  for (int attempt = 1;; ++attempt) {
    // Every send starts from scratch: a sink starts its file over, and a
    // streamed body would be opened afresh by the transport.
    auto resp = base->RoundTrip(ctx, req);
    // A transport error is returned without a retry; only the statuses above lead to another send.
    if (!resp || !network_detail::retryableStatus(resp->StatusCode) || attempt == kSends) return resp;
    VELMOR_TRY(wait(ctx, retryDelay(&*resp, attempt, now())));
    // Checked after the wait so that no request is sent for a context that ended meanwhile.
    if (base::Error err = ctx.Err(); !err.empty()) return base::Fail(err);
  }
}

// A Retry-After of plain digits decides the wait, capped at 10 seconds, and 0 means no wait. A
// header in date form is ignored. Otherwise the wait doubles from 100 ms and gains up to half as
// much in jitter: 100 to 150 ms after the first send, 200 to 300 ms after the second.
std::chrono::nanoseconds retryDelay(const http::Response* previous, int attempt,
                                    std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  if (previous != nullptr) {
    std::string ra = base::TrimSpace(previous->Headers.Get("Retry-After"));
    if (!ra.empty() && std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t secs = 0;
      for (char c : ra) {
        secs = secs * 10 + (c - '0');
        // Stopping past 10 keeps a long row of digits from overflowing: "99999" stops at 99 and is
        // then cut to 10.
        if (secs > 10) break;
      }
      return std::chrono::seconds(std::min<int64_t>(secs, 10));
    }
  }
  // The max keeps the shift count from going negative for an attempt below 1.
  const nanoseconds base = std::chrono::milliseconds(100) * (int64_t{1} << std::max(0, attempt - 1));
  const int64_t half = base.count() / 2;
  const int64_t unixNanos =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // The clock's nanoseconds serve as the random source. Adding half + 1 and reducing again keeps
  // the result in 0..half even for a time before 1970, where % gives a negative remainder.
  const int64_t jitter = ((unixNanos % (half + 1)) + (half + 1)) % (half + 1);
  return base + nanoseconds(jitter);
}

// ---------------------------------------------------------------- redirects

const base::Error& ErrPlainHTTPRedirect() {
  static const base::Error e = base::Error::Sentinel("refusing plain HTTP redirect to a non-loopback host");
  return e;
}

// Decides on one redirect before it is followed: an error stops it, and success may have changed
// the headers of next.
base::Status safeRedirect(http::Request& next, std::span<const http::Request> via) {
  VELMOR_TRY(http::CheckRedirectLimits(next, via));
  auto target = base::ParseURL(next.URL);
  if (!target) return base::Fail(target.error());
  // Plain HTTP is for loopback registries only, and a loopback registry
  // that sends us elsewhere over plain HTTP is no downgrade to the check
  // above: every hop is held to the rule.
  if (!base::EqualFold(target->Scheme, "https") && !isLoopbackHost(target->Host)) {
    return base::Fail(ErrPlainHTTPRedirect());
  }
  if (via.empty()) return base::Ok();
  auto prev = base::ParseURL(via.back().URL);
  // Credentials survive only a hop within the same origin. A previous URL that cannot be parsed
  // counts as another origin, so doubt also drops them.
  if (!prev || !sameOrigin(prev->Scheme, prev->Host, target->Scheme, target->Host)) {
    next.Headers.Del("Authorization");
    next.Headers.Del("Cookie");
  }
  return base::Ok();
}

// ---------------------------------------------------------------- hosts and texts

bool isLoopbackHost(std::string_view host) { return http::IsLoopbackHost(host); }

// Hosts are compared as text apart from case, so "reg.test" and "reg.test:443" are different
// origins.
bool sameOrigin(std::string_view schemeA, std::string_view hostA, std::string_view schemeB, std::string_view hostB) {
  return base::EqualFold(schemeA, schemeB) && base::EqualFold(hostA, hostB);
}

// Makes text from a registry fit for one line of an error message: control characters become
// spaces, and runs of white space shrink to one, so "a\n\n b" gives "a b". The result is at most
// 1024 bytes plus the three of the ellipsis.
std::string sanitizeErrorText(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    text.remove_prefix(n);
    if ((r < 32 && r != '\n' && r != '\t') || r == 127) r = ' ';
    base::AppendRune(mapped, r);
  }
  std::string out = base::Join(base::Fields(mapped), " ");
  constexpr size_t kMax = 1024;
  if (out.size() <= kMax) return out;
  // Cut before the character that would straddle the limit, so that the
  // text stays valid UTF-8.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "\u2026";
}

base::Result<std::string> validatedLocation(std::string_view scheme, std::string_view registry,
                                            std::string_view location) {
  auto loc = base::ParseURL(base::TrimSpace(location));
  // User information or a fragment has no place in an upload location, so either one refuses it.
  if (!loc || loc->User || !loc->Fragment.empty()) return base::Fail("registry returned invalid upload location");
  auto origin = base::ParseURL(fmt::format("{}://{}/", scheme, registry));
  if (!origin) return base::Fail("registry returned invalid upload location");
  base::URL resolved = origin->ResolveReference(*loc);
  const bool secure = base::EqualFold(resolved.Scheme, "https") ||
                      (base::EqualFold(resolved.Scheme, "http") && isLoopbackHost(resolved.Host));
  if (!secure) return base::Fail("registry returned insecure upload location");
  // Checked on the resolved URL, because a relative location takes scheme and host from the
  // registry and only an absolute one can lead elsewhere.
  if (!sameOrigin(resolved.Scheme, resolved.Host, scheme, registry)) {
    return base::Fail("registry returned cross-origin upload location");
  }
  return resolved.String();
}

std::pair<base::Context, base::Context::CancelFunc> withOperationDeadline(const base::Context& ctx) {
  // A deadline set by the caller stands, even if it is longer than kOperationTimeout. Both
  // branches return a cancel function that the caller has to run.
  if (ctx.Deadline()) return base::Context::WithCancel(ctx);
  return base::Context::WithTimeout(ctx, kOperationTimeout);
}

// ---------------------------------------------------------------- failure answers

std::string RegistryError::Error() const {
  return fmt::format("OCI {} {}/{} failed: {}: {}", Operation, Registry, Repository, Status, Detail);
}

// Turns a failure answer into an error whose payload is a RegistryError. The detail is the first
// of these that is not empty: the joined "errors" entries, the cleaned body, the status text.
base::Error registryError(const http::Response& resp) {
  RegistryError e;
  std::string body;
  // A body that went to a sink, was cut off or is too large is treated as empty, so the status
  // text ends up as the detail.
  if (!resp.BodyInSink && !resp.BodyTruncated && resp.Body.size() <= static_cast<size_t>(kErrorAnswerLimit)) {
    body = resp.Body;
  }
  e.Detail = sanitizeErrorText(body);
  if (auto entries = network_detail::decodeErrorAnswer(body)) {
    std::vector<std::string> lines;
    for (const auto& entry : *entries) {
      RegistryErrorCode c;
      c.Code = sanitizeErrorText(entry.code);
      c.Message = sanitizeErrorText(entry.message);
      c.Detail = entry.hasDetail ? sanitizeErrorText(base::Write(entry.detail)) : std::string();
      // Code "DENIED" with message "no access" gives "DENIED: no access"; several entries are
      // joined with "; ".
      lines.push_back(c.Code + ": " + base::TrimSpace(c.Message));
      e.Codes.push_back(std::move(c));
    }
    if (!lines.empty()) e.Detail = base::Join(lines, "; ");
  }
  if (e.Detail.empty()) e.Detail = resp.Status;
  e.Operation = "request";
  if (auto u = base::ParseURL(resp.URL); u && !resp.URL.empty()) {
    e.Operation = network_detail::lowerMethod(resp.Method.empty() ? "GET" : resp.Method);
    e.Registry = u->Host;
    // The repository is what stands between "/v2/" and the first marker segment:
    // "/v2/team/app/manifests/1.0" gives "team/app". Without a marker it stays empty.
    std::string path = base::TrimPrefix(u->Path, "/v2/");
    std::vector<std::string> segs = base::Split(path, "/");
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i] == "manifests" || segs[i] == "blobs" || segs[i] == "referrers") {
        e.Repository = base::Join(std::vector<std::string>(segs.begin(), segs.begin() + static_cast<long>(i)), "/");
        break;
      }
    }
  }
  e.StatusCode = resp.StatusCode;
  e.Status = resp.Status;
  // The text has to be made before e is moved into the payload.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

// ---------------------------------------------------------------- client

std::shared_ptr<http::Client> NewHTTPClient(http::TransportOptions opts) {
  // Digests cover the bytes as the registry stores them.
  opts.DecodeContent = false;
  // The retries wrap the network transport from below the client, so callers of the client need
  // none of their own.
  auto transport = std::make_shared<retryTransport>(http::NewNetworkTransport(std::move(opts)));
  return std::make_shared<http::Client>(transport, http::ClientOptions{.Timeout = kRequestTimeout,
                                                                       .Redirect = safeRedirect});
}

}  // namespace velmor::oci
