#include "standin/server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/build_config.h"
#include "standin/families.h"

namespace velmor::standin {
namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter too: tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ExpectedServiceHeaders() {
  return {
      {"User-Agent", std::string("velmor/") + build::kVersion},
      {"X-Velmor-CLI-Version", build::kVersion},
      {"X-Velmor-Protocol", "2"},
      {"X-Velmor-Notice-Schema", "1"},
      {"X-Velmor-Platform", build::kPlatform},
  };
}

// The first match wins. A missing header and an empty one both give "", so use HasHeader to tell
// them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return equalFold(kv.first, name); });
}

// The scheme is compared without regard to case, so "bearer abc" gives "abc". Other schemes give
// "", and the token itself is not trimmed.
std::string RecordedRequest::BearerToken() const {
  std::string auth = Header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (auth.size() < prefix.size() || !equalFold(std::string_view(auth).substr(0, prefix.size()), prefix)) return {};
  return auth.substr(prefix.size());
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.StatusCode = status;
  r.Body = std::move(body);
  return r;
}

// Clearing the content type lets the error handler skip set_content, so the answer goes out
// without a body.
Reply Reply::Status(int status) {
  Reply r;
  r.StatusCode = status;
  r.ContentType.clear();
  return r;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r = Status(status);
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  Headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::WithDelay(std::chrono::milliseconds d) {
  Delay = d;
  return *this;
}

// On a failed return the destructor still calls Stop, which copes with a thread that was never
// started.
base::Result<std::unique_ptr<StandIn>> StandIn::Start(Options opts) {
  std::unique_ptr<StandIn> s(new StandIn());
  s->opts_ = std::move(opts);
  while (s->opts_.BasePath.size() > 1 && s->opts_.BasePath.back() == '/') s->opts_.BasePath.pop_back();
  // "/api/" has become "/api" by now, and "/" becomes "". With an empty base path every path that
  // starts with a slash counts as an API request.
  if (s->opts_.BasePath == "/") s->opts_.BasePath.clear();
  s->https_ = !s->opts_.CertFile.empty();
  if (s->https_) {
    s->server_ = std::make_unique<httplib::SSLServer>(s->opts_.CertFile.c_str(), s->opts_.KeyFile.c_str());
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  if (!s->server_->is_valid()) return base::Fail("stand-in: cannot set up the server (certificate or key unusable)");

  // Short keep-alive so that stopping does not wait on idle connections.
  s->server_->set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this every answer
  // waits for the client's delayed acknowledgement.
  s->server_->set_tcp_nodelay(true);
  // This allows bodies up to 64 MiB. The library refuses larger ones itself with a status other
  // than 404, so they are not recorded.
  s->server_->set_payload_max_length(64u << 20);
  // The object lives on the heap, so this pointer stays valid when the unique_ptr moves to the
  // caller.
  StandIn* self = s.get();
  // No route is registered with the server: every request ends up in the
  // error handler as a 404, after the server has read its body, and is
  // answered from our own routes there.
  s->server_->set_error_handler(httplib::Server::HandlerWithResponse([self](const httplib::Request& hreq,
                                                                            httplib::Response& hres) {
    if (hres.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    RecordedRequest req;
    req.Method = hreq.method;
    req.Body = hreq.body;
    for (const auto& [k, v] : hreq.headers) req.Headers.emplace_back(k, v);
    // emplace keeps the first value of a repeated parameter: "a=1&a=2" gives "1".
    for (const auto& [k, v] : hreq.params) req.Query.emplace(k, v);
    std::string_view target = hreq.target;
    if (auto q = target.find('?'); q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    const std::string& base = self->opts_.BasePath;
    std::string path = hreq.path;
    // With base "/api", "/api/v1/x" is recorded as "/v1/x" and "/api" as "/", while "/apix" stays
    // an origin path because no slash follows the base.
    if (path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                         path[base.size()] == '/')) {
      req.API = true;
      req.Path = path.substr(base.size());
      if (req.Path.empty()) req.Path.assign(1, '/');
    } else {
      req.Path = path;
    }

    Reply reply = self->dispatch(req);

    // The wait happens after dispatch has released mu_, so a slow answer does not hold up other
    // requests. If the server stops meanwhile, the answer turns into a 503.
    if (reply.Delay.count() > 0 && !self->sleepUnlessStopped(reply.Delay)) {
      reply = Reply::Status(503);
    }
    hres.status = reply.StatusCode;
    for (const auto& [k, v] : reply.Headers) hres.set_header(k, v);
    if (reply.Drop) {
      // Promise a body and end the connection without it.
      size_t promised = std::max<size_t>(reply.Body.size(), 1) + 1;
      hres.set_content_provider(promised, reply.ContentType.empty() ? "text/plain" : reply.ContentType,
                                [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (!reply.Body.empty() || !reply.ContentType.empty()) {
      hres.set_content(reply.Body, reply.ContentType.empty() ? "text/plain" : reply.ContentType);
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  if (s->opts_.Port == 0) {
    s->port_ = s->server_->bind_to_any_port("127.0.0.1");
    if (s->port_ <= 0) return base::Fail("stand-in: cannot bind a loopback port");
  } else {
    if (!s->server_->bind_to_port("127.0.0.1", s->opts_.Port)) {
      return base::Failf("stand-in: cannot bind 127.0.0.1:{}", s->opts_.Port);
    }
    s->port_ = s->opts_.Port;
  }
  // Routes are registered before the thread starts, so no request is answered without them, and
  // after port_ is set, so Origin() already works.
  if (s->opts_.Families) RegisterFamilies(*s);
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // Waits for the listener to report that it runs, for about one second at most (500 sleeps of 2
  // ms).
  for (int i = 0; i < 500 && !s->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s;
}

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() {
  // The exchange lets one caller through; later calls, such as the destructor's after an explicit
  // Stop, return at once.
  if (stopping_.exchange(true)) return;
  {
    // A sleeper holds mu_ from testing stopping_ until it blocks. Taking the lock here keeps the
    // notification from falling into that gap and being missed.
    std::lock_guard lk(mu_);
    stopCv_.notify_all();
  }
  // Runs without mu_, since requests still in progress need it to finish. The join must follow
  // stop(), which is what makes listen_after_bind return.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool StandIn::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // wait_for returns the predicate's value, so a full sleep gives true and a stop gives false.
  return !stopCv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

std::string StandIn::Origin() const {
  return fmt::format("{}://127.0.0.1:{}", https_ ? "https" : "http", port_);
}

std::string StandIn::BaseURL() const { return Origin() + opts_.BasePath; }

std::string StandIn::LocalhostBaseURL() const {
  return fmt::format("{}://localhost:{}{}", https_ ? "https" : "http", port_, opts_.BasePath);
}

std::vector<std::string> StandIn::splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  // The <= yields a last empty segment: "/v1/x" splits into "", "v1", "x", and "/v1/x/" has one
  // more "", so it does not match the same route.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void StandIn::Handle(std::string method, std::string pattern, Handler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), splitPath(pattern), true, std::move(h)});
}

void StandIn::HandleOrigin(std::string method, std::string pattern, Handler h) {
  std::lock_guard lk(mu_);
  routes_.push_back(Route{std::move(method), splitPath(pattern), false, std::move(h)});
}

void StandIn::Script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  // Scripts for the same path queue up: a later one is reached once the earlier one has no replies
  // left.
  scripts_.push_back(Scripted{std::move(method), std::move(path), true, std::move(replies), 0});
}

void StandIn::ScriptOrigin(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  scripts_.push_back(Scripted{std::move(method), std::move(path), false, std::move(replies), 0});
}

std::vector<RecordedRequest> StandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> StandIn::Requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Path lacks the base path, so an API request and an origin request with the same remaining
    // path are both returned.
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

void StandIn::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

Reply StandIn::dispatch(RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    // Stores a copy before any check, so refused requests are recorded too. Params is filled in
    // later on req alone and stays empty in the record.
    requests_.push_back(req);

    if (req.API && opts_.CheckServiceHeaders) {
      for (const auto& [name, want] : ExpectedServiceHeaders()) {
        std::string got = req.Header(name);
        if (got != want) {
          std::string msg = req.HasHeader(name)
                                ? fmt::format("service header {} is {}, want {}", name, got, want)
                                : fmt::format("service header {} is missing", name);
          return Reply::JSON(400, fmt::format("{{\"error\":\"invalid_request\",\"message\":{}}}", jsonQuote(msg)));
        }
      }
    }

    for (auto& s : scripts_) {
      // A request refused for its headers has returned above and uses up no scripted reply.
      if (s.api == req.API && s.method == req.Method && s.path == req.Path && s.next < s.replies.size()) {
        return s.replies[s.next++];
      }
    }

    std::vector<std::string> segs = splitPath(req.Path);
    // Routes are tried in order of registration and the first match wins, so a literal route must
    // be registered before a "{name}" route that also fits it.
    for (const auto& r : routes_) {
      if (r.api != req.API || r.method != req.Method || r.segments.size() != segs.size()) continue;
      std::map<std::string, std::string> params;
      bool ok = true;
      for (size_t i = 0; i < segs.size() && ok; ++i) {
        const std::string& p = r.segments[i];
        // "{id}" stores the segment under "id" and refuses an empty one. "{}" is too short to be a
        // name and is compared literally.
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
          if (segs[i].empty()) ok = false;
          else params[p.substr(1, p.size() - 2)] = segs[i];
        } else if (p != segs[i]) {
          ok = false;
        }
      }
      if (ok) {
        req.Params = std::move(params);
        // Copied so that it can be called after the lock is released. Handlers call State(), which
        // takes the same non-recursive mutex and would otherwise deadlock.
        handler = r.handler;
        break;
      }
    }
  }
  if (!handler) {
    return Reply::JSON(404, fmt::format("{{\"error\":\"not_found\",\"message\":{}}}",
                                        jsonQuote(fmt::format("no route for {} {}", req.Method, req.Path))));
  }
  return handler(req);
}

}  // namespace velmor::standin
