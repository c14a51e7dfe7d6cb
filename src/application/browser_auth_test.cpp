/*
 * Runs the browser login end to end against a test server, over real loopback sockets. The
 * callable given to Auth plays the browser: it fetches the login URL, reads the callback address
 * from the redirect and requests it. It runs inside Login, so the callback server must already be
 * answering while the opener is still busy. The failure tests swap the listener, server factory or
 * entropy source on their own BrowserAuth. The fixture's exchange count and output text show
 * whether a code was redeemed and what the user was told.
 */
#include "application/browser_auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/process.h"
#include "support/browser.h"
#include "support/tempdir.h"

#include "base/url.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/service.h"
#include "standin/accounts.h"
#include "standin/server.h"

namespace velmor::application::dependencies {
namespace {

// The service over a real client, counting the code exchanges.
class countingService : public ferrowick::ClientService {
 public:
  using ClientService::ClientService;
  base::Result<ferrowick::TokenResponse> ExchangeCode(const base::Context& ctx, std::string_view code,
                                                      std::string_view verifier, std::string_view redirect) override {
    ++exchanges;
    return ClientService::ExchangeCode(ctx, code, verifier, redirect);
  }
  int exchanges = 0;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

// One request as a browser sends it, without following redirects.
Answer Fetch(const std::string& method, const std::string& rawURL) {
  auto u = base::ParseURL(rawURL);
  EXPECT_TRUE(u) << rawURL;
  // A function that returns a value cannot use ASSERT, so a bad URL or a failed request yields an
  // Answer with status 0, which matches no expected status.
  if (!u) return {};
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  std::string target = u->RequestURI();
  auto res = method == "POST" ? c.Post(target, "", "text/plain") : c.Get(target);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Location")};
}

class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use srv and api
    // without checking them.
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    api = std::make_shared<countingService>(ferrowick::NewClientWithBaseURL(srv->BaseURL()));
  }

  // A browser auth whose opener is the test's browser.
  BrowserAuth Auth(std::function<base::Status(const std::string&)> browser) {
    auto b = SystemBrowserAuth([browser](const base::Context&, std::string_view url) { return browser(std::string(url)); });
    // Returned by value, so that a test can replace ListenFunc, NewServerFunc or Entropy on its
    // own copy.
    return *b;
  }

  base::Result<ferrowick::TokenResponse> Login(BrowserAuth& auth, const base::Context& ctx = base::Context::Background()) {
    return auth.Login(ctx, BrowserAuthRequest{.Service = api, .Name = "laptop", .Output = &out});
  }

  std::unique_ptr<standin::StandIn> srv;
  std::shared_ptr<countingService> api;
  std::ostringstream out;
};

TEST_F(BrowserLoginTest, TheFirstGoodCallbackWinsAndStrayOnesChangeNothing) {
  std::vector<std::pair<std::string, Answer>> seen;
  std::string loginURL;
  auto auth = Auth([&](const std::string& url) -> base::Status {
    loginURL = url;
    Answer page = Fetch("GET", url);
    EXPECT_EQ(page.status, 302);
    auto cb = base::ParseURL(page.location);
    EXPECT_TRUE(cb);
    auto q = cb->Query();
    std::string base = "http://" + cb->Host + cb->Path;
    std::string state = q["state"][0];
    std::string code = q["code"][0];
    auto with = [&](const std::string& query) { return base + "?" + query; };
    // The order matters: the faulty requests come first and must leave the login open, since the
    // first good callback settles it. Had one of them been accepted, "good" would get 409 instead
    // of 200.
    seen.emplace_back("post", Fetch("POST", page.location));
    seen.emplace_back("other path", Fetch("GET", "http://" + cb->Host + "/callback/other?state=" + state));
    seen.emplace_back("wrong state", Fetch("GET", with("state=nope&code=" + code)));
    // The correct value given twice is still refused, which needs the request parser to keep
    // repeated parameters rather than fold them into one.
    seen.emplace_back("two states", Fetch("GET", with("state=" + state + "&state=" + state + "&code=" + code)));
    seen.emplace_back("token", Fetch("GET", with("state=" + state + "&code=" + code + "&token=t")));
    seen.emplace_back("two codes", Fetch("GET", with("state=" + state + "&code=" + code + "&code=" + code)));
    seen.emplace_back("good", Fetch("GET", page.location));
    seen.emplace_back("again", Fetch("GET", page.location));
    // A denial with the right state comes too late here: it gets 409 and cannot turn the accepted
    // login into a failure.
    seen.emplace_back("error after", Fetch("GET", with("state=" + state + "&error=access_denied")));
    return base::Ok();
  });
  auto token = Login(auth);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_FALSE(token->Token.empty());
  EXPECT_EQ(standin::TokenAccount(*srv, token->Token), "acct_standin_default");
  EXPECT_EQ(api->exchanges, 1);

  const std::vector<std::pair<std::string, Answer>> want = {
      {"post", {405, "Method not allowed.\n"}},
      {"other path", {404, "404 page not found\n"}},
      {"wrong state", {400, "Invalid login state.\n"}},
      {"two states", {400, "Invalid login state.\n"}},
      {"token", {400, "Login callback contained a forbidden token.\n"}},
      {"two codes", {400, "Login callback was missing a code.\n"}},
      {"good", {200, "Login complete. You can close this window.\n"}},
      {"again", {409, "Login callback was already handled.\n"}},
      {"error after", {409, "Login callback was already handled.\n"}},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].first, want[i].first);
    EXPECT_EQ(seen[i].second.status, want[i].second.status) << seen[i].first;
    EXPECT_EQ(seen[i].second.body, want[i].second.body) << seen[i].first;
  }

  // The login page got the loopback redirect, the state and an S256
  // challenge; the verifier never left the program before the exchange.
  auto u = base::ParseURL(loginURL);
  ASSERT_TRUE(u);
  auto q = u->Query();
  EXPECT_TRUE(q["redirect_uri"][0].starts_with("http://127.0.0.1:")) << loginURL;
  EXPECT_EQ(q["redirect_uri"][0].size(), std::string("http://127.0.0.1:").size() + 5 + 42) << loginURL;
  // 32 bytes make 43 characters of unpadded base64: 256 bits at 6 per character is 42.67, rounded
  // up. An S256 challenge has that length because a SHA-256 digest is 32 bytes.
  EXPECT_EQ(q["state"][0].size(), 43u);
  EXPECT_EQ(q["code_challenge"][0].size(), 43u);
  EXPECT_EQ(out.str(), "Opening browser for Velmor login...\n\n" + loginURL +
                           "\n\nWaiting for browser authentication...\n");

  // The callback server is gone with the login.
  auto cb = base::ParseURL(q["redirect_uri"][0]);
  // auth is still alive at this point, so the port must have been closed by Login before it
  // returned, not by a destructor later on.
  httplib::Client gone(cb->Hostname(), std::stoi(cb->Port()));
  EXPECT_FALSE(gone.Get("/"));
}

// The denial travels the same way as a code: the login page redirects to the callback, this time
// with an error. The browser still gets an answer page, with status 400, while Login fails and no
// code is exchanged.
TEST_F(BrowserLoginTest, ADeclinedLoginEndsWithTheAuthorizationError) {
  standin::SetBrowserLogin(*srv, {.Outcome = standin::LoginOutcome::kDenied});
  Answer cb;
  auto auth = Auth([&](const std::string& url) -> base::Status {
    cb = Fetch("GET", Fetch("GET", url).location);
    return base::Ok();
  });
  auto token = Login(auth);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "login authorization failed");
  EXPECT_EQ(cb.status, 400);
  EXPECT_EQ(cb.body, "Login failed. You can close this window.\n");
  EXPECT_EQ(api->exchanges, 0);
}

// A failing opener must not end the login. The callback has already been accepted when the error
// is returned, so Login has to print the error with the advice to open the URL by hand, and still
// yield the token.
TEST_F(BrowserLoginTest, AnUnopenedBrowserStillLetsTheUserFinish) {
  std::string loginURL;
  auto auth = Auth([&](const std::string& url) -> base::Status {
    loginURL = url;
    // The user copies the printed URL by hand.
    EXPECT_EQ(Fetch("GET", Fetch("GET", url).location).status, 200);
    return base::Fail("exec: \"xdg-open\": executable file not found in $PATH");
  });
  auto token = Login(auth);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(out.str(), "Opening browser for Velmor login...\n\n" + loginURL +
                           "\n\nCould not open browser automatically: exec: \"xdg-open\": executable file not found "
                           "in $PATH\nOpen the URL above to continue.\n\nWaiting for browser authentication...\n");
}

TEST_F(BrowserLoginTest, WithoutACallbackTheLoginEndsWithItsContext) {
  auto auth = Auth([](const std::string&) { return base::Ok(); });
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), base::Clock::now());
  auto token = Login(auth, ctx);
  cancel();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "context deadline exceeded");

  // Cancelling gives a different message from an expired deadline. It happens inside the opener,
  // so Login has to notice it afterwards although the opener itself reports success.
  auto [live, stop] = base::Context::WithCancel(base::Context::Background());
  auto cancelled = Auth([&stop](const std::string&) {
    stop();  // Ctrl-C while the browser is open
    return base::Ok();
  });
  auto r = Login(cancelled, live);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

// Local processes that connect and send nothing neither delay the real
// callback nor get it refused.
TEST_F(BrowserLoginTest, IdleLocalConnectionsDoNotHoldUpTheCallback) {
  for (int idle : {20, 300}) {
    SCOPED_TRACE(idle);
    Answer cb;
    std::chrono::steady_clock::duration took{};
    // The sockets stay open until Login has returned; closing them in the opener would take away
    // the load under test.
    std::vector<int> held;
    auto auth = Auth([&](const std::string& url) -> base::Status {
      std::string location = Fetch("GET", url).location;
      auto u = base::ParseURL(location);
      EXPECT_TRUE(u) << location;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::stoi(u->Port())));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < idle; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        held.push_back(fd);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << errno;
      }
      // Timing begins with the idle connections in place, so the cost of opening up to 300 sockets
      // does not count against the limit.
      auto start = std::chrono::steady_clock::now();
      cb = Fetch("GET", location);
      took = std::chrono::steady_clock::now() - start;
      return base::Ok();
    });
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto token = Login(auth, ctx);
    cancel();
    // Closed ahead of the fatal assertion, which would otherwise leave the test with the
    // descriptors still open.
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(cb.status, 200);
    // Held up, the callback would wait out an idle connection's 5 s head
    // deadline; the margin below it absorbs a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(4));
  }
}

// A real browser follows the login page back to the callback.
TEST_F(BrowserLoginTest, HeadlessChromiumCompletesTheLogin) {
  VELMOR_NEED_BROWSER();
  velmor::testing::TempDir profile;
  std::string dom;
  auto auth = Auth([&](const std::string& url) -> base::Status {
    base::Command c;
    // --dump-dom prints the document Chromium ends on after following the redirect, so its
    // standard output should hold the callback's answer page. The temporary profile keeps the run
    // apart from any existing browser profile.
    c.argv = {velmor::testing::kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000", "--dump-dom", url};
    c.env = base::CurrentEnvironment();
    c.discard_stderr = true;
    VELMOR_ASSIGN(base::RunResult r, base::Run(base::Context::Background(), c));
    dom = r.stdout_data;
    return base::Ok();
  });
  auto token = Login(auth);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(standin::TokenAccount(*srv, token->Token), "acct_standin_default");
  EXPECT_NE(dom.find("Login complete. You can close this window."), std::string::npos) << dom;
}

class fixedListener : public Listener {
 public:
  explicit fixedListener(std::string addr) : addr_(std::move(addr)) {}
  std::string Addr() const override { return addr_; }
  int Fd() const override { return -1; }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  int closes = 0;

 private:
  std::string addr_;
};

TEST_F(BrowserLoginTest, RefusesWhatIsNotAnExactLoopbackListenerAndIncompleteWiring) {
  for (const char* addr : {"[::1]:5000", "localhost:5000", "127.0.0.1:0", "127.0.0.1:", "127.0.0.2:5000", "5000"}) {
    SCOPED_TRACE(addr);
    auto l = std::make_shared<fixedListener>(addr);
    auto auth = Auth([](const std::string&) { return base::Ok(); });
    auth.ListenFunc = [l](std::string_view network, std::string_view address) -> base::Result<std::shared_ptr<Listener>> {
      EXPECT_EQ(network, "tcp");
      EXPECT_EQ(address, "127.0.0.1:0");
      return std::shared_ptr<Listener>(l);
    };
    auto r = Login(auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "local login callback did not bind exact IPv4 loopback");
    // The login takes over the listener once ListenFunc hands it out, so it must close a refused
    // one, and do so exactly once.
    EXPECT_EQ(l->closes, 1);
  }

  auto noAddr = Auth([](const std::string&) { return base::Ok(); });
  noAddr.ListenFunc = [](std::string_view, std::string_view) -> base::Result<std::shared_ptr<Listener>> {
    return std::shared_ptr<Listener>(std::make_shared<fixedListener>(""));
  };
  EXPECT_EQ(Login(noAddr).error().message(), "start local login callback: listener address is nil");
  noAddr.ListenFunc = [](std::string_view, std::string_view) -> base::Result<std::shared_ptr<Listener>> {
    return std::shared_ptr<Listener>();
  };
  EXPECT_EQ(Login(noAddr).error().message(), "start local login callback: listener is nil");

  auto noServer = Auth([](const std::string&) { return base::Ok(); });
  noServer.NewServerFunc = [](CallbackHandler) { return std::shared_ptr<CallbackServer>(); };
  EXPECT_EQ(Login(noServer).error().message(), "browser auth server factory returned nil");

  auto short_ = Auth([](const std::string&) { return base::Ok(); });
  // The second draw comes back one byte short and must not be used as it is. Because the error
  // names the PKCE verifier, the test also depends on the order of draws: moving the verifier away
  // from second place changes the message.
  short_.Entropy = [calls = 0](size_t n) mutable -> base::Result<std::string> {
    return std::string(++calls == 2 ? n - 1 : n, 'x');
  };
  EXPECT_EQ(Login(short_).error().message(), "generate PKCE verifier: unexpected EOF");

  // A default-constructed BrowserAuth holds four empty std::functions. Login must report that as
  // an error, since calling one would throw std::bad_function_call.
  BrowserAuth empty;
  EXPECT_EQ(Login(empty).error().message(), "browser auth entropy, listener, server, and browser functions required");
  auto noOutput = Auth([](const std::string&) { return base::Ok(); });
  EXPECT_EQ(noOutput.Login(base::Context::Background(), BrowserAuthRequest{.Service = api}).error().message(),
            "browser auth client and output are required");
}

// A server that stops on its own, with or without an error.
class quittingServer : public CallbackServer {
 public:
  explicit quittingServer(base::Error err) : err_(std::move(err)) {}
  // Returns at once without touching the listener, as if the accept loop had ended. An empty
  // base::Error becomes Ok, which gives the case of a stop without an error.
  base::Status Serve(Listener&) override {
    if (err_) return base::Fail(err_);
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }

 private:
  base::Error err_;
};

// No callback arrives and the background context does not end, so the server's return is what must
// finish these logins. A stop without an error still fails the login and gets a text of its own;
// otherwise the server's error follows the same prefix.
TEST_F(BrowserLoginTest, AServerThatStopsByItselfEndsTheLogin) {
  for (const auto& [err, want] : std::vector<std::pair<base::Error, std::string>>{
           {{}, "serve local login callback: browser auth callback server stopped unexpectedly"},
           {base::Error::New("accept tcp: too many open files"),
            "serve local login callback: accept tcp: too many open files"}}) {
    auto auth = Auth([](const std::string&) { return base::Ok(); });
    auth.NewServerFunc = [e = err](CallbackHandler) { return std::make_shared<quittingServer>(e); };
    auto r = Login(auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

// No error at all counts as closing only, and wrapping must not hide errListenerClosed behind the
// added text. joinErrors skips empty entries, so "a", none, "b" gives two lines with no blank one
// between, and a list of empty errors gives an empty error.
TEST(CallbackCloseOnly, OnlyClosingCountsAndJoinsKeepEveryLine) {
  EXPECT_TRUE(callbackCloseOnly({}));
  EXPECT_TRUE(callbackCloseOnly(errServerClosed()));
  EXPECT_TRUE(callbackCloseOnly(base::Error::Wrap(errListenerClosed(), "close tcp 127.0.0.1:1")));
  EXPECT_FALSE(callbackCloseOnly(base::Error::New("accept: too many open files")));
  base::Error joined = joinErrors({base::Error::New("a"), {}, base::Error::New("b")});
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_FALSE(joinErrors({{}, {}}));
}

}  // namespace
}  // namespace velmor::application::dependencies
