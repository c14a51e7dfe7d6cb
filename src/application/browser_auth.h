// Browser login through a one-time loopback callback, and the small HTTP
// server and listener it (and the browser upload consent) serve on. The
// HTTP library stays behind NewHTTPCallbackServer; callers see plain
// request and answer records.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::application::dependencies {

// "use of closed network connection": what a closed listener reports.
const base::Error& errListenerClosed();
// "http: Server closed": what Serve returns once Shutdown stopped it.
const base::Error& errServerClosed();

// A listening stream socket.
class Listener {
 public:
  virtual ~Listener() = default;
  // "host:port" of the bound socket; empty when it has none.
  virtual std::string Addr() const = 0;
  // The listening descriptor, -1 once closed.
  virtual int Fd() const = 0;
  // A second Close fails with errListenerClosed.
  virtual base::Status Close() = 0;
};

// Listens on "tcp" (or "tcp4") at an IPv4 literal and port, close-on-exec.
base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address);

// One request as the callback handler sees it; Query holds every query
// parameter in order, decoded, repeats kept.
struct CallbackRequest {
  std::string Method;
  std::string Path;
  std::string Host;
  std::vector<std::pair<std::string, std::string>> Query;

  // How often a query parameter occurs, and its first value.
  size_t Count(std::string_view key) const;
  std::string Get(std::string_view key) const;
};

struct CallbackResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;

  // A plain-text error answer: the message and a line feed.
  static CallbackResponse Error(int status, std::string_view message);
};

using CallbackHandler = std::function<CallbackResponse(const CallbackRequest&)>;

class CallbackServer {
 public:
  virtual ~CallbackServer() = default;
  // Serves the listener until stopped; errServerClosed after Shutdown.
  virtual base::Status Serve(Listener& l) = 0;
  // Stops accepting and waits, as long as ctx lives, for Serve to return.
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

// The time limits of a callback server's connections. Every connection
// carries one request, which must arrive in full within ReadHeader of the
// connection being accepted; Write bounds each write of the answer (5 s
// when 0). Read and Idle bound nothing: no body is read and no connection
// is kept alive.
struct CallbackServerTimeouts {
  std::chrono::seconds ReadHeader{5};
  std::chrono::seconds Read{10};
  std::chrono::seconds Write{0};  // 0: none
  std::chrono::seconds Idle{15};
};

std::shared_ptr<CallbackServer> NewHTTPCallbackServer(CallbackHandler handler, CallbackServerTimeouts t = {});

// Exactly n random bytes, or the reader's error.
using EntropyFunc = std::function<base::Result<std::string>(size_t n)>;

// n bytes of entropy as unpadded URL-safe base64.
base::Result<std::string> randomURLToken(const EntropyFunc& entropy, size_t n);

// Whether an error only says that the server or the listener was closed.
bool callbackCloseOnly(const base::Error& err);

// Errors joined one per line; the first stays the cause. No errors: none.
base::Error joinErrors(const std::vector<base::Error>& errs);

class BrowserAuth : public application::BrowserAuth {
 public:
  EntropyFunc Entropy;
  std::function<base::Result<std::shared_ptr<Listener>>(std::string_view network, std::string_view address)> ListenFunc;
  std::function<std::shared_ptr<CallbackServer>(CallbackHandler)> NewServerFunc;
  std::function<base::Status(const base::Context&, std::string_view url)> OpenFunc;

  // "browser auth entropy, listener, server, and browser functions
  // required" unless all four are set.
  base::Status Validate() const;
  base::Result<ferrowick::TokenResponse> Login(const base::Context& ctx, const BrowserAuthRequest& req) override;
};

// The system's random source.
base::Result<std::string> SystemEntropy(size_t n);

// The browser login the pre-run wires: system entropy, ListenTCP, the HTTP
// callback server and the given browser opener.
std::shared_ptr<BrowserAuth> SystemBrowserAuth(
    std::function<base::Status(const base::Context&, std::string_view url)> open);

}  // namespace velmor::application::dependencies
