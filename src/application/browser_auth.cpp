#include "application/browser_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <httplib.h>

#include "base/crypto.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "ferrowick/accounts.h"
#include "ferrowick/service.h"

namespace velmor::application::dependencies {

const base::Error& errListenerClosed() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

const base::Error& errServerClosed() {
  static const base::Error e = base::Error::Sentinel("http: Server closed");
  return e;
}

namespace browser_auth {

constexpr std::chrono::seconds kLoginTimeout{600};
constexpr std::chrono::seconds kCleanupTimeout{2};

class tcpListener : public Listener {
 public:
  tcpListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~tcpListener() override { (void)Close(); }  // nothing to report to anyone here

  std::string Addr() const override { return addr_; }
  int Fd() const override { return fd_.load(); }
  base::Status Close() override {
    int fd = fd_.exchange(-1);
    if (fd < 0) return base::Fail(base::Error::Wrap(errListenerClosed(), "close tcp " + addr_));
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::Error::Errno("close tcp " + addr_, errno));
    return base::Ok();
  }

 private:
  std::atomic<int> fd_;
  std::string addr_;
};

// How many connections the callback server holds open at once. A local
// process may open any number and send nothing on them: past the bound the
// one that has waited longest for its request is dropped, so a flood of
// silent connections can neither hold up nor shut out the browser's.
constexpr size_t kMaxConnections = 32;
// The write limit when the caller sets none.
constexpr std::chrono::seconds kDefaultWriteTimeout{5};

// Set on a thread that must close a connection without serving it.
thread_local bool tRefuseConnection = false;

// Waits until fd is ready for events or until passes; false on timeout.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One accepted connection's socket: the whole request must arrive by one
// deadline, however slowly its bytes trickle in, and each write gets its
// own limit.
class deadlineStream : public httplib::Stream {
 public:
  deadlineStream(int fd, std::chrono::steady_clock::time_point readBy, std::chrono::seconds writeTimeout)
      : fd_(fd), readBy_(readBy), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return pos_ < len_ || pollUntil(fd_, POLLIN, readBy_); }
  bool is_writable() const override {
    return pollUntil(fd_, POLLOUT, std::chrono::steady_clock::now() + writeTimeout_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!pollUntil(fd_, POLLIN, readBy_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return fd_; }

 private:
  void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    struct sockaddr_in sa {};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = {};
    if (name(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) == nullptr) {
      return;
    }
    ip = text;
    port = ntohs(sa.sin_port);
  }

  int fd_;
  std::chrono::steady_clock::time_point readBy_;
  std::chrono::seconds writeTimeout_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The open connections of one server. One still waiting for its request
// may be dropped to make room; one being answered is left to finish.
class connectionSet {
 public:
  // Registers fd; false when it is to be closed unserved: the server is
  // stopping, or every slot is being answered.
  bool Admit(int fd) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (open_.size() >= kMaxConnections) {
      auto oldest = std::find_if(open_.begin(), open_.end(), [](const entry& e) { return !e.answering; });
      if (oldest == open_.end()) return false;
      // Its owner closes it only after Release, which waits for this lock.
      ::shutdown(oldest->fd, SHUT_RDWR);
      open_.erase(oldest);
    }
    open_.push_back({fd, false});
    return true;
  }

  // The request on fd has been read; it is no longer dropped.
  void Answering(int fd) {
    std::lock_guard lk(mu_);
    for (auto& e : open_) {
      if (e.fd == fd) e.answering = true;
    }
  }

  // Forgets fd, before its owner closes it.
  void Release(int fd) {
    std::lock_guard lk(mu_);
    std::erase_if(open_, [fd](const entry& e) { return e.fd == fd; });
  }

  // Admits nothing more and ends every wait for a request.
  void Stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    std::erase_if(open_, [](const entry& e) {
      if (!e.answering) ::shutdown(e.fd, SHUT_RDWR);
      return !e.answering;
    });
  }

 private:
  struct entry {
    int fd;
    bool answering;
  };
  std::mutex mu_;
  std::list<entry> open_;
  bool stopping_ = false;
};

// The library's queue of accepted connections: each runs on a thread of
// its own, so a silent one holds up no other. The library shuts the queue
// down when its accept loop ends; that joins every connection's thread.
class connectionQueue : public httplib::TaskQueue {
 public:
  explicit connectionQueue(connectionSet& conns) : conns_(conns) {}

  void enqueue(std::function<void()> fn) override {
    auto spawned = tasks_.Spawn(fn);
    if (spawned) return;
    // Without a thread the connection is closed unserved, at once.
    tRefuseConnection = true;
    fn();
    tRefuseConnection = false;
  }

  void shutdown() override {
    conns_.Stop();
    (void)tasks_.Wait();  // connections report nothing
  }

 private:
  connectionSet& conns_;
  // Dropped connections end at once, so twice the bound is room enough.
  base::TaskGroup tasks_{base::Context::Background(), 2 * kMaxConnections};
};

// An HTTP library server that serves a socket it did not bind itself, one
// request per connection, each connection on its own thread.
class adoptingServer : public httplib::Server {
 public:
  explicit adoptingServer(CallbackServerTimeouts t)
      : readHeader_(t.ReadHeader), write_(t.Write.count() > 0 ? t.Write : kDefaultWriteTimeout) {
    new_task_queue = [this] { return new connectionQueue(conns_); };
  }

  bool ServeSocket(int fd) {
    svr_sock_ = fd;
    return listen_after_bind();
  }

 private:
  // Replaces the library's own connection handling, which waits on an
  // idle connection for its keep-alive time and renews the read limit
  // with every byte.
  bool process_and_close_socket(int sock) override {
    (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
    bool served = false;
    if (!tRefuseConnection && conns_.Admit(sock)) {
      deadlineStream strm(sock, std::chrono::steady_clock::now() + readHeader_, write_);
      bool closed = false;
      served = process_request(strm, true, closed, [this, sock](httplib::Request&) { conns_.Answering(sock); });
      conns_.Release(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  std::chrono::seconds readHeader_;
  std::chrono::seconds write_;
  connectionSet conns_;
};

class httpCallbackServer : public CallbackServer {
 public:
  httpCallbackServer(CallbackHandler handler, CallbackServerTimeouts t) : srv_(t) {
    srv_.set_read_timeout(t.ReadHeader);
    if (t.Write.count() > 0) srv_.set_write_timeout(t.Write);
    srv_.set_payload_max_length(64 * 1024);
    // Everything is answered before the library's own routing, so no
    // route pattern is ever compiled.
    srv_.set_pre_routing_handler([h = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      CallbackRequest r;
      r.Method = req.method;
      r.Path = req.path;
      r.Host = req.get_header_value("Host");
      // The library folds repeated pairs together; repeats matter here.
      size_t q = req.target.find('?');
      if (q != std::string::npos) {
        base::URL u;
        u.RawQuery = req.target.substr(q + 1);
        for (const auto& [k, values] : u.Query()) {
          for (const auto& v : values) r.Query.emplace_back(k, v);
        }
      }
      CallbackResponse answer = h(r);
      res.status = answer.Status;
      for (const auto& [k, v] : answer.Headers) res.set_header(k, v);
      res.set_content(answer.Body, answer.ContentType);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  base::Status Serve(Listener& l) override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return base::Fail(errServerClosed());
      serving_ = true;
    }
    int fd = ::fcntl(l.Fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      finish();
      return base::Fail(base::Error::Wrap(errListenerClosed(), "accept tcp " + l.Addr()));
    }
    // A Shutdown that came before the library marked itself running
    // cannot stop it; the watcher repeats the stop until it takes.
    base::TaskGroup watcher(base::Context::Background());
    base::Status watching = watcher.Spawn([this] {
      std::unique_lock lk(mu_);
      bool issued = false;
      while (!done_) {
        // The library stops only once it runs, and must be stopped once.
        if (stopped_ && !issued && srv_.is_running()) {
          srv_.stop();
          issued = true;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(20));
      }
    });
    if (!watching) {
      ::close(fd);
      finish();
      return base::Fail(base::Error::Wrap(watching.error(), "serve tcp " + l.Addr()));
    }
    bool ok = srv_.ServeSocket(fd);
    bool stopped = false;
    {
      std::lock_guard lk(mu_);
      stopped = stopped_;
    }
    finish();
    (void)watcher.Wait();  // it only ever stops the library
    if (stopped) return base::Fail(errServerClosed());
    if (!ok) return base::Fail(base::Error::Wrap(errListenerClosed(), "accept tcp " + l.Addr()));
    return base::Ok();
  }

  base::Status Shutdown(const base::Context& ctx) override {
    // Registered before the lock is taken: the callback takes it too, and
    // may run at once.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    if (!serving_) return base::Ok();
    while (!done_) {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      if (auto left = ctx.Remaining()) {
        cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(*left, std::chrono::milliseconds(50)));
      } else {
        cv_.wait_for(lk, std::chrono::milliseconds(50));
      }
    }
    return base::Ok();
  }

 private:
  void finish() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  adoptingServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool serving_ = false;
  bool done_ = false;
};

// One-slot queues and the waits of one login, under one lock.
struct loginShared {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<ferrowick::TokenResponse, base::Error>> outcome;
  std::optional<base::Error> serveResult;  // an empty Error: ended without one
  std::atomic<bool> handled{false};
  std::atomic<int> serverState{0};  // 0 running, 1 stopping, 2 stopped by itself
};

// Puts the outcome into its one-slot queue; a full queue drops it.
void publishBrowserOutcome(loginShared& s, ferrowick::TokenResponse token, base::Error err) {
  std::lock_guard lk(s.mu);
  if (s.outcome) return;
  s.outcome.emplace(std::move(token), std::move(err));
  s.cv.notify_all();
}

// Waits until pred holds or ctx ends; false when ctx ended first.
template <class Pred>
bool waitUntil(loginShared& s, std::unique_lock<std::mutex>& lk, const base::Context& ctx, Pred pred) {
  while (!pred()) {
    if (ctx.Err()) return false;
    auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(100));
    if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
    s.cv.wait_for(lk, slice);
  }
  return true;
}

std::string codeChallenge(std::string_view verifier) {
  return base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL);
}

}  // namespace browser_auth

size_t CallbackRequest::Count(std::string_view key) const {
  size_t n = 0;
  for (const auto& [k, v] : Query) n += k == key ? 1 : 0;
  return n;
}

std::string CallbackRequest::Get(std::string_view key) const {
  for (const auto& [k, v] : Query) {
    if (k == key) return v;
  }
  return "";
}

CallbackResponse CallbackResponse::Error(int status, std::string_view message) {
  CallbackResponse r;
  r.Status = status;
  r.Body = std::string(message) + "\n";
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

base::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4") return base::Failf("listen {}: unsupported network", network);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Failf("listen tcp {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return base::Failf("listen tcp {}: not an IPv4 address", address);
  }
  int portNum = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || portNum > 65535) return base::Failf("listen tcp {}: invalid port", address);
    portNum = portNum * 10 + (c - '0');
  }
  if (port.empty() || portNum > 65535) return base::Failf("listen tcp {}: invalid port", address);
  sa.sin_port = htons(static_cast<uint16_t>(portNum));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("listen tcp " + std::string(address), errno));
  // The longest backlog the system allows: a burst of local connects that
  // overflowed a short one would have the browser's dropped and retried
  // a second or more later.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("listen tcp " + std::string(address), e));
  }
  struct sockaddr_in bound {};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("listen tcp " + std::string(address), e));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  return std::shared_ptr<Listener>(
      std::make_shared<browser_auth::tcpListener>(fd, fmt::format("{}:{}", text, ntohs(bound.sin_port))));
}

std::shared_ptr<CallbackServer> NewHTTPCallbackServer(CallbackHandler handler, CallbackServerTimeouts t) {
  return std::make_shared<browser_auth::httpCallbackServer>(std::move(handler), t);
}

base::Result<std::string> randomURLToken(const EntropyFunc& entropy, size_t n) {
  VELMOR_ASSIGN(std::string raw, entropy(n));
  if (raw.size() != n) return base::Fail("unexpected EOF");
  return base::Base64Encode(raw, base::Base64Variant::kRawURL);
}

bool callbackCloseOnly(const base::Error& err) {
  if (!err) return true;
  return err.Is(errServerClosed()) || err.Is(errListenerClosed());
}

base::Error joinErrors(const std::vector<base::Error>& errs) {
  std::vector<std::string> lines;
  base::Error first;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!first) first = e;
    lines.push_back(e.message());
  }
  if (!first) return {};
  if (lines.size() == 1) return first;
  return base::Error::Wrapf(first, base::Join(lines, "\n"));
}

base::Result<std::string> SystemEntropy(size_t n) { return base::RandomBytes(n); }

base::Status BrowserAuth::Validate() const {
  if (!Entropy || !ListenFunc || !NewServerFunc || !OpenFunc) {
    return base::Fail("browser auth entropy, listener, server, and browser functions required");
  }
  return base::Ok();
}

base::Result<ferrowick::TokenResponse> BrowserAuth::Login(const base::Context& parent, const BrowserAuthRequest& req) {
  using namespace browser_auth;
  VELMOR_TRY(Validate());
  if (!req.Service || req.Output == nullptr) return base::Fail("browser auth client and output are required");
  auto [ctx, cancelLogin] = base::Context::WithTimeout(parent, kLoginTimeout);

  auto state = randomURLToken(Entropy, 32);
  if (!state) return base::Fail(base::Error::Wrap(state.error(), "generate login state"));
  auto verifier = randomURLToken(Entropy, 48);
  if (!verifier) return base::Fail(base::Error::Wrap(verifier.error(), "generate PKCE verifier"));
  auto pathToken = randomURLToken(Entropy, 24);
  if (!pathToken) return base::Fail(base::Error::Wrap(pathToken.error(), "generate callback path"));
  const std::string callbackPath = "/callback/" + *pathToken;
  const std::string challenge = codeChallenge(*verifier);

  auto listened = ListenFunc("tcp", "127.0.0.1:0");
  if (!listened) return base::Fail(base::Error::Wrap(listened.error(), "start local login callback"));
  std::shared_ptr<Listener> listener = *listened;
  if (!listener) return base::Fail("start local login callback: listener is nil");
  // The listener is closed on every way out; only a real close failure
  // joins the result.
  auto closeListener = [&listener]() -> base::Error {
    auto st = listener->Close();
    if (!st && !callbackCloseOnly(st.error())) return st.error();
    return {};
  };
  auto failEarly = [&](base::Error e) -> base::Result<ferrowick::TokenResponse> {
    base::Error joined = joinErrors({std::move(e), closeListener()});
    cancelLogin();
    return base::Fail(joined);
  };

  const std::string addr = listener->Addr();
  if (addr.empty()) return failEarly(base::Error::New("start local login callback: listener address is nil"));
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (colon == std::string::npos || host != "127.0.0.1" || port.empty() || port == "0") {
    return failEarly(base::Error::New("local login callback did not bind exact IPv4 loopback"));
  }
  const std::string redirectURI = "http://" + host + ":" + port + callbackPath;

  auto shared = std::make_shared<loginShared>();
  std::shared_ptr<ferrowick::Service> client = req.Service;
  const base::Context loginCtx = ctx;
  const std::string wantState = *state;
  const std::string codeVerifier = *verifier;
  CallbackHandler router = [shared, client, loginCtx, wantState, codeVerifier, redirectURI,
                            callbackPath](const CallbackRequest& r) -> CallbackResponse {
    if (r.Path != callbackPath) return CallbackResponse::Error(404, "404 page not found");
    if (r.Method != "GET") return CallbackResponse::Error(405, "Method not allowed.");
    if (r.Count("state") != 1 || r.Get("state") != wantState) {
      return CallbackResponse::Error(400, "Invalid login state.");
    }
    if (r.Count("token") != 0) return CallbackResponse::Error(400, "Login callback contained a forbidden token.");
    if (r.Count("error") != 0) {
      bool expected = false;
      if (shared->handled.compare_exchange_strong(expected, true)) {
        publishBrowserOutcome(*shared, {}, base::Error::New("login authorization failed"));
        return CallbackResponse::Error(400, "Login failed. You can close this window.");
      }
      return CallbackResponse::Error(409, "Login callback was already handled.");
    }
    if (r.Count("code") != 1 || r.Get("code").empty()) {
      return CallbackResponse::Error(400, "Login callback was missing a code.");
    }
    bool expected = false;
    if (!shared->handled.compare_exchange_strong(expected, true)) {
      return CallbackResponse::Error(409, "Login callback was already handled.");
    }
    auto token = client->ExchangeCode(loginCtx, r.Get("code"), codeVerifier, redirectURI);
    if (!token) {
      publishBrowserOutcome(*shared, {}, token.error());
      return CallbackResponse::Error(502, "Login failed. You can close this window.");
    }
    publishBrowserOutcome(*shared, *token, {});
    CallbackResponse ok;
    ok.Body = "Login complete. You can close this window.\n";
    return ok;
  };

  std::shared_ptr<CallbackServer> server = NewServerFunc(router);
  if (!server) return failEarly(base::Error::New("browser auth server factory returned nil"));

  // Joined on every way out: cleanup shuts the server down and cancels
  // the login, which ends any exchange a handler is making.
  base::TaskGroup serving(base::Context::Background());
  base::Status served = serving.Spawn([shared, server, listener] {
    auto st = server->Serve(*listener);
    int running = 0;
    bool self = shared->serverState.compare_exchange_strong(running, 2);
    base::Error result;
    if (!st) {
      result = st.error();
    } else {
      result = base::Error::New("browser auth callback server stopped unexpectedly");
    }
    if (!self && callbackCloseOnly(result)) result = {};
    std::lock_guard lk(shared->mu);
    if (!shared->serveResult) shared->serveResult = result;
    shared->cv.notify_all();
  });
  if (!served) return failEarly(base::Error::Wrap(served.error(), "serve local login callback"));

  bool serveConsumed = false;
  auto cleanup = [&]() -> base::Error {
    auto [cctx, ccancel] = base::Context::WithTimeout(base::Context::Background(), kCleanupTimeout);
    std::vector<base::Error> errs;
    int running = 0;
    shared->serverState.compare_exchange_strong(running, 1);
    if (auto st = server->Shutdown(cctx); !st && !callbackCloseOnly(st.error())) errs.push_back(st.error());
    errs.push_back(closeListener());
    if (!serveConsumed) {
      std::unique_lock lk(shared->mu);
      if (waitUntil(*shared, lk, cctx, [&] { return shared->serveResult.has_value(); })) {
        errs.push_back(*shared->serveResult);
      } else {
        errs.push_back(base::Error::Wrap(cctx.Err(), "callback server did not stop during cleanup"));
      }
    }
    ccancel();
    cancelLogin();
    (void)serving.Wait();  // its outcome is in shared
    return joinErrors(errs);
  };

  auto loginURL = client->BrowserLoginURL(ferrowick::BrowserLoginOptions{
      .RedirectURI = redirectURI, .State = *state, .CodeChallenge = challenge, .Name = req.Name, .CI = req.CI,
      .Team = req.Team});
  if (!loginURL) {
    base::Error e = joinErrors({loginURL.error(), cleanup()});
    return base::Fail(e);
  }

  std::ostream& out = *req.Output;
  out << "Opening browser for Velmor login...\n\n" << *loginURL << "\n\n";
  out.flush();
  if (auto opened = OpenFunc(ctx, *loginURL); !opened) {
    out << fmt::format("Could not open browser automatically: {}\n", opened.error().message())
        << "Open the URL above to continue.\n\n";
  }
  out << "Waiting for browser authentication...\n";
  out.flush();

  ferrowick::TokenResponse token;
  base::Error err;
  {
    std::unique_lock lk(shared->mu);
    bool arrived = waitUntil(*shared, lk, ctx, [&] { return shared->outcome || shared->serveResult; });
    if (!arrived) {
      err = ctx.Err();
    } else if (shared->outcome) {
      token = shared->outcome->first;
      err = shared->outcome->second;
    } else {
      serveConsumed = true;
      base::Error cause =
          *shared->serveResult ? *shared->serveResult
                               : base::Error::New("browser auth callback server stopped unexpectedly");
      err = base::Error::Wrap(cause, "serve local login callback");
    }
  }
  base::Error cleanupErr = cleanup();
  base::Error all = joinErrors({err, cleanupErr});
  if (all) return base::Fail(all);
  return token;
}

std::shared_ptr<BrowserAuth> SystemBrowserAuth(
    std::function<base::Status(const base::Context&, std::string_view url)> open) {
  auto b = std::make_shared<BrowserAuth>();
  b->Entropy = SystemEntropy;
  b->ListenFunc = ListenTCP;
  b->NewServerFunc = [](CallbackHandler h) { return NewHTTPCallbackServer(std::move(h)); };
  b->OpenFunc = std::move(open);
  return b;
}

}  // namespace velmor::application::dependencies
