// The registry client's HTTP rules: retries, redirects, operation budgets,
// failure answers and the checks of what registries hand back as URLs and
// texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace velmor::oci {

inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::chrono::seconds kOperationTimeout{120};

// Retries GET and HEAD on 429, 502, 503 and 504, three sends at most; the
// third answer is returned whatever its status. Other methods and
// transport errors are never retried.
class retryTransport : public http::Transport {
 public:
  using WaitFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  explicit retryTransport(std::shared_ptr<const http::Transport> base);

  base::Result<http::Response> RoundTrip(const base::Context& ctx, const http::Request& req) const override;

  std::shared_ptr<const http::Transport> base;
  WaitFunc wait;  // the context's Sleep
  NowFunc now;    // the system clock (jitter)
};

// The wait before send attempt+1 (attempt 1 or 2): a Retry-After of whole
// seconds (10 s at most), else 100 ms * 2^(attempt-1) plus a jitter of up
// to half of that.
std::chrono::nanoseconds retryDelay(const http::Response* previous, int attempt,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The redirect policy: ten requests at most, no step down from HTTPS, no
// plain HTTP to a host that is not loopback (at any hop), and no
// Authorization or Cookie header to another origin.
base::Status safeRedirect(http::Request& next, std::span<const http::Request> via);

// "refusing plain HTTP redirect to a non-loopback host".
const base::Error& ErrPlainHTTPRedirect();

bool isLoopbackHost(std::string_view host);
// Both schemes and both hosts (ports included) equal, ignoring case.
bool sameOrigin(std::string_view schemeA, std::string_view hostA, std::string_view schemeB, std::string_view hostB);

// Registry-supplied text made safe to print: controls (but line feed and
// tab) and DEL as spaces, invalid UTF-8 as U+FFFD, white space runs as one
// space, ends trimmed, at most 1024 bytes (cut at a character boundary)
// and then "…".
std::string sanitizeErrorText(std::string_view text);

// An upload location made absolute on the registry: "registry returned
// invalid upload location", "... insecure upload location",
// "... cross-origin upload location".
base::Result<std::string> validatedLocation(std::string_view scheme, std::string_view registry,
                                            std::string_view location);

// The budget of one registry operation: the caller's deadline when it has
// one, else 120 s from now. Call the function when the operation returns.
std::pair<base::Context, base::Context::CancelFunc> withOperationDeadline(const base::Context& ctx);

// The error of a failure answer (a RegistryError payload); reads at most
// 64 KiB of the body the answer carries in memory.
base::Error registryError(const http::Response& resp);

}  // namespace velmor::oci
