// The two layers between the client and the network: the service headers
// with notice collection, and the retries.
#include <cstring>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/saturating_time.h"
#include "base/text.h"
#include "ferrowick/client.h"
#include "ferrowick/client_internal.h"
#include "ferrowick/notices.h"

namespace velmor::ferrowick {

using std::chrono::milliseconds;

// ---------------------------------------------------------------- notices

namespace {

// Whether req goes to the API below origin: same scheme, same host
// (ports included) and a path at or below the origin's path.
bool isAPIRequest(const std::optional<base::URL>& origin, const base::URL& u) {
  // An origin that did not parse matches nothing, so every request then passes through without the
  // service headers.
  if (!origin) return false;
  if (!base::EqualFold(origin->Host, u.Host) || !base::EqualFold(origin->Scheme, u.Scheme)) return false;
  // Trailing slashes are cut so that "/api/" and "/api" cover the same paths. An origin of "/"
  // shrinks to nothing and covers the whole host.
  std::string_view base = origin->Path;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return true;
  std::string_view path = u.Path;
  // The slash after the prefix is checked because a plain prefix test would let "/api" claim
  // "/apix/y"; "/api" itself and "/api/y" match.
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// Gives up silently when the header does not decode or the context carries no collector, so
// notices cannot turn a response into a failure.
void collectNotices(const base::Context& ctx, const Request& req, const Response& resp) {
  auto env = DecodeNoticeHeader(resp.Headers.Get("X-Velmor-Notices"));
  if (!env) return;
  if (!CollectorFromContext(ctx)) return;
  std::string token = req.Headers.Get("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  ReceiveNotices(ctx, env->NoticeSchema, std::move(env->Notices), token);
}

}  // namespace

base::Result<Response> noticeTransport::RoundTrip(const base::Context& ctx, const Request& req) const {
  auto u = base::ParseURL(req.URL);
  std::optional<base::URL> o;
  if (auto parsed = base::ParseURL(origin)) o = std::move(*parsed);
  // Requests to other hosts or paths, and URLs that do not parse, go on exactly as given, with no
  // version or platform headers added.
  if (!u || !isAPIRequest(o, *u)) return base->RoundTrip(ctx, req);

  // The caller's request is const and stays as it was; the headers go on a copy, and notices are
  // later read against the original.
  Request copy = req;
  copy.Headers.Set("User-Agent", std::string("velmor/") + build::kVersion);
  copy.Headers.Set("X-Velmor-CLI-Version", build::kVersion);
  copy.Headers.Set("X-Velmor-Protocol", "2");
  copy.Headers.Set("X-Velmor-Notice-Schema", "1");
  copy.Headers.Set("X-Velmor-Platform", build::kPlatform);
  auto resp = base->RoundTrip(ctx, copy);
  // Notices are taken from a response of any status, error statuses included; a failed round trip
  // has no headers to read.
  if (resp) collectNotices(ctx, req, *resp);
  return resp;
}

// ---------------------------------------------------------------- retries

bool retryableAPIError(const base::Error& err) {
  // Cancellation and deadline are ruled out before the network check, so an error that matches
  // both is not retried.
  if (err.empty()) return false;
  if (err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded())) return false;
  const auto* nf = err.As<http::NetworkFailure>();
  return nf != nullptr && nf->kind != http::NetworkFailure::kOther;
}

// Accepts digits only and caps the wait at ten seconds. The sum stops growing once it reaches 10,
// so a very long number cannot overflow: "120" goes 1, 12, stays 12 and comes out as 10000 ms. The
// loop still visits the remaining characters, so "120x" is rejected.
std::optional<milliseconds> apiRetryDeltaSeconds(std::string_view value) {
  if (value.empty()) return std::nullopt;
  int64_t secs = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (secs < 10) secs = secs * 10 + (c - '0');
  }
  return milliseconds(std::min<int64_t>(secs, 10) * 1000);
}

std::optional<milliseconds> apiRetryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  // A leading digit settles the form: "12abc" yields nothing and is not tried as a date.
  if (v[0] >= '0' && v[0] <= '9') return apiRetryDeltaSeconds(v);
  auto when = base::ParseHTTPDate(v);
  if (!when) return std::nullopt;
  // A date outside the clock's range pins to its end: one long past means
  // retry at once, one far ahead the longest wait.
  auto d = base::SaturatingCast<milliseconds>(base::SaturatingSub(when->ToSys(), now));
  return std::clamp(d, milliseconds(0), milliseconds(10'000));
}

// Keeps at least half of the delay and spreads the rest. For 200 ms, half and span are both 100,
// and r % 101 adds 0 to 100, giving 100 to 200 ms inclusive. A zero delay has no span and returns
// zero.
milliseconds boundedAPIRetryJitter(milliseconds d) {
  int64_t half = d.count() / 2;
  int64_t span = d.count() - half;
  if (span <= 0) return milliseconds(half);
  auto bytes = base::RandomBytes(8);
  // Without random bytes the wait is the middle of the range, 150 ms for a delay of 200.
  if (!bytes) return milliseconds(half + span / 2);
  uint64_t r = 0;
  std::memcpy(&r, bytes->data(), sizeof r);
  return milliseconds(half + static_cast<int64_t>(r % static_cast<uint64_t>(span + 1)));
}

apiRetryTransport::apiRetryTransport(std::shared_ptr<const Transport> b)
    : base(std::move(b)),
      wait([](const base::Context& ctx, milliseconds d) { return ctx.Sleep(d); }),
      jitter(boundedAPIRetryJitter),
      now([] { return std::chrono::system_clock::now(); }) {}

// A usable Retry-After wins and gets no jitter; an unusable one falls through to the backoff. That
// doubles from 100 ms, so attempt 0 waits 50 to 100 ms and attempt 1 waits 100 to 200 with the
// default jitter.
milliseconds apiRetryTransport::retryDelay(const Response* resp, int attempt) const {
  if (resp != nullptr) {
    if (std::string ra = resp->Headers.Get("Retry-After"); !ra.empty()) {
      if (auto d = apiRetryAfterDelay(ra, now())) return *d;
    }
  }
  return jitter(milliseconds(100) * (1 << attempt));
}

base::Result<Response> apiRetryTransport::RoundTrip(const base::Context& ctx, const Request& req) const {
  bool repeatable = req.Method == "GET" || req.Method == "HEAD";
  // A POST is repeated only when its context carries the manifest flag set to true; other methods
  // besides GET and HEAD get one attempt.
  if (req.Method == "POST") {
    auto flag = ctx.Value(retryRepositoryManifestKey());
    repeatable = flag && *flag;
  }
  if (!repeatable) return base->RoundTrip(ctx, req);

  constexpr int kAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    // A body held whole is sent again as it is, and a streamed one is
    // opened afresh by the transport: every attempt starts from the start.
    auto resp = base->RoundTrip(ctx, req);
    bool retry = resp ? (resp->StatusCode == 429 || resp->StatusCode == 502 || resp->StatusCode == 503 ||
                         resp->StatusCode == 504)
                      : retryableAPIError(resp.error());
    // The last attempt's outcome is returned as it is, so the caller sees the real 503 or network
    // error. Three attempts mean at most two waits.
    if (!retry || attempt == kAttempts - 1) return resp;
    milliseconds delay = retryDelay(resp ? &*resp : nullptr, attempt);
    VELMOR_TRY(wait(ctx, delay));
    // Catches a context that ended although the wait reported no error, so no further request goes
    // out.
    if (base::Error err = ctx.Err(); !err.empty()) return base::Fail(err);
  }
}

}  // namespace velmor::ferrowick
