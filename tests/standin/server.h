// The stand-in for the hosted review service: an HTTP(S) server on a free
// loopback port that a test starts in-process.
//
//   auto srv = standin::StandIn::Start({}).value();
//   srv->Script("GET", "/v1/x", {standin::Reply::Status(503), standin::Reply::JSON(200, "{}")});
//   ... point a client at srv->BaseURL() ...
//   EXPECT_EQ(srv->Requests("/v1/x").size(), 2u);
//
// API requests are those under the base path ("/api" by default); their
// paths are given to handlers and scripts without it ("/v1/x"). Every API
// request must carry the five service headers (else 400) and is recorded.
// Endpoint families register their routes in families.cpp; a scripted
// reply for a path wins over its route until the script is used up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace velmor::standin {

// One request as received.
struct RecordedRequest {
  std::string Method;
  // The path without the base path for API requests; the origin path
  // otherwise.
  std::string Path;
  std::string RawQuery;
  // Header names as received; Header() compares without regard to case.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool API = false;
  // Values of "{name}" segments of the matched route.
  std::map<std::string, std::string> Params;
  // Query parameters (first value of each).
  std::map<std::string, std::string> Query;

  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The bearer token of the Authorization header, "" without one.
  std::string BearerToken() const;
};

// One answer.
struct Reply {
  int StatusCode = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string ContentType = "application/json";
  // Wait this long before answering (slow headers); ends early when the
  // server stops.
  std::chrono::milliseconds Delay{0};
  // Send the headers, promising a body, then drop the connection.
  bool Drop = false;

  static Reply JSON(int status, std::string body);
  static Reply Status(int status);
  // An answer with status and Location.
  static Reply Redirect(std::string location, int status = 302);
  Reply& WithHeader(std::string name, std::string value);
  Reply& WithDelay(std::chrono::milliseconds d);
};

class StandIn {
 public:
  struct Options {
    // Serve HTTPS with this certificate and key (PEM files, tls.h).
    std::string CertFile;
    std::string KeyFile;
    std::string BasePath = "/api";
    // Answer 400 to API requests without the right service headers.
    bool CheckServiceHeaders = true;
    // Register the endpoint families of families.cpp.
    bool Families = true;
    // 0 picks a free port.
    int Port = 0;
  };

  using Handler = std::function<Reply(const RecordedRequest&)>;

  static base::Result<std::unique_ptr<StandIn>> Start(Options opts);
  static base::Result<std::unique_ptr<StandIn>> Start() { return Start(Options{}); }
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Stops serving; waits for the server thread. Called by the destructor.
  void Stop();

  int Port() const { return port_; }
  bool HTTPS() const { return https_; }
  // "http://127.0.0.1:<port>" (https with a certificate).
  std::string Origin() const;
  // Origin() + base path.
  std::string BaseURL() const;
  // The same server under the host name "localhost" (another origin).
  std::string LocalhostBaseURL() const;

  // A route for API paths; segments "{name}" match one path segment.
  void Handle(std::string method, std::string pattern, Handler h);
  // A route for a path outside the API (origin path, no header check).
  void HandleOrigin(std::string method, std::string pattern, Handler h);

  // Answers for the next requests to an API path, one each, in order.
  void Script(std::string method, std::string path, std::vector<Reply> replies);
  // The same for an origin path outside the API.
  void ScriptOrigin(std::string method, std::string path, std::vector<Reply> replies);

  // Recorded requests, all or those to one path (API or origin path).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  void ClearRequests();

  // State of an endpoint family, one instance per type, made on first use.
  // The type guards itself (give it a mutex).
  template <class T>
  std::shared_ptr<T> State() {
    std::lock_guard lk(mu_);
    auto& slot = state_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool api = true;
    Handler handler;
  };
  struct Scripted {
    std::string method;
    std::string path;
    bool api = true;
    std::vector<Reply> replies;
    size_t next = 0;
  };

  StandIn() = default;
  Reply dispatch(RecordedRequest& req);
  bool sleepUnlessStopped(std::chrono::milliseconds d);
  static std::vector<std::string> splitPath(std::string_view p);

  Options opts_;
  bool https_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<Route> routes_;
  std::vector<Scripted> scripts_;
  std::vector<RecordedRequest> requests_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// The service headers an API request must carry, with their values.
std::vector<std::pair<std::string, std::string>> ExpectedServiceHeaders();

}  // namespace velmor::standin
