// The one-time loopback HTTP server that the browser login and the browser
// upload consent receive their callbacks on: a listener on 127.0.0.1 and a
// small HTTP/1.1 server of our own (callback_http) that hands each request
// to a handler as a plain record. Every command links this, so it brings
// no library of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One request as the callback handler sees it: the method, the path with
// its escapes decoded, the first Host header, and every query parameter,
// decoded, by key in sorted order and each key's values in the order sent.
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

// How many connections a callback server holds open at once. A local
// process may open any number and send nothing on them: past the bound the
// one that has waited longest for its request is dropped, so a flood of
// silent connections can neither hold up nor shut out the browser's.
inline constexpr size_t kCallbackMaxConnections = 32;

std::shared_ptr<CallbackServer> NewHTTPCallbackServer(CallbackHandler handler, CallbackServerTimeouts t = {});

// Whether an error only says that the server or the listener was closed.
bool callbackCloseOnly(const base::Error& err);

}  // namespace velmor::application::dependencies
