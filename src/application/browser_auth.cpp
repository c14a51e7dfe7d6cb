/*
 * Runs a browser login through a callback server on the loopback address. Login makes random
 * tokens, binds a listener, serves one callback path on a background task and sends the user to
 * the login URL. The handler exchanges the received code for a token and publishes the outcome in
 * loginShared, where Login waits for it, for a server stop or for the end of its context. Once the
 * server is running, the ways out of Login go through cleanup, which stops the server and joins
 * its task.
 */
#include "application/browser_auth.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "ferrowick/accounts.h"
#include "ferrowick/service.h"

namespace velmor::application::dependencies {

namespace browser_auth {

constexpr std::chrono::seconds kLoginTimeout{600};
// Cleanup has its own short limit because the login's context may already have ended when it
// starts.
constexpr std::chrono::seconds kCleanupTimeout{2};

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
  // The condition variable is not woken by ctx, so the wait runs in slices of at most 100 ms, or
  // the time left if that is shorter, and looks at ctx between them. pred is tested first, under
  // the lock the caller holds, so a result that is already there wins over an ended context.
  while (!pred()) {
    if (ctx.Err()) return false;
    auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(100));
    if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
    s.cv.wait_for(lk, slice);
  }
  return true;
}

// The S256 method of PKCE: the login URL carries this hash, and the exchange later sends the
// verifier it was made from.
std::string codeChallenge(std::string_view verifier) {
  return base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL);
}

}  // namespace browser_auth

// Unpadded base64url needs no escaping in a path or query; 24 bytes become 32 characters and 32
// bytes become 43. A source that returns another number of bytes than asked is an error, so a
// token is never shorter than planned.
base::Result<std::string> randomURLToken(const EntropyFunc& entropy, size_t n) {
  VELMOR_ASSIGN(std::string raw, entropy(n));
  if (raw.size() != n) return base::Fail("unexpected EOF");
  return base::Base64Encode(raw, base::Base64Variant::kRawURL);
}

// Empty errors are skipped, so callers can pass results without checking them. None left gives an
// empty error, a single one is returned as it is, and several become one error built on the first,
// with one message per line.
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

  // Port 0 lets the system pick a free port, so the real one must be read back from the listener.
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
  // For failures before the serving task runs; after that cleanup takes over, as the server must
  // be stopped too.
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
  // The path, method, state and token checks come before handled is touched, so a stray request
  // does not use up the login and the real callback can still arrive. Counting the parameter also
  // refuses a repeated state.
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
    // Claimed before the exchange, so of two callbacks at once one spends the code and the other
    // gets 409. A failed exchange does not release the claim.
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
    // Moves 0 to 2 only if cleanup has not set 1 yet. When cleanup came first, a close-only error
    // is the expected end and is dropped; when the server stopped by itself, the error is kept for
    // Login to report.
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
  // The state goes to 1 before Shutdown so that the serving task can tell this stop from one of
  // its own. The task's result is then awaited under the cleanup limit, and the login is cancelled
  // before the join so that an exchange still running can end.
  auto cleanup = [&]() -> base::Error {
    auto [cctx, ccancel] = base::Context::WithTimeout(base::Context::Background(), kCleanupTimeout);
    std::vector<base::Error> errs;
    int running = 0;
    shared->serverState.compare_exchange_strong(running, 1);
    if (auto st = server->Shutdown(cctx); !st && !callbackCloseOnly(st.error())) errs.push_back(st.error());
    errs.push_back(closeListener());
    // When serveConsumed is set, Login already holds this result as its own error; adding it again
    // would repeat the message.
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
  // Not fatal: the URL is already printed and the wait goes on, so the user can open it by hand.
  if (auto opened = OpenFunc(ctx, *loginURL); !opened) {
    out << fmt::format("Could not open browser automatically: {}\n", opened.error().message())
        << "Open the URL above to continue.\n\n";
  }
  out << "Waiting for browser authentication...\n";
  out.flush();

  ferrowick::TokenResponse token;
  base::Error err;
  {
    // This lock must be released before cleanup, which may lock the same non-recursive mutex. If
    // an outcome and a server stop are both present, the outcome is used.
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
  // A cleanup error fails the login even when a token has arrived.
  base::Error all = joinErrors({err, cleanupErr});
  if (all) return base::Fail(all);
  return token;
}

// An empty open is not refused here but by Validate, when Login is called.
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
