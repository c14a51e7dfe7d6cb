#include "cmd/accounts/consent.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/url.h"
#include "cmd/accounts/accounts_fixture.h"
#include "standin/setup.h"
#include "support/browser.h"
#include "support/child_body.h"

namespace velmor::cmd {
namespace {

TEST(SetupConsentPrint, WritesTheConsentAsAPersonReadsIt) {
  // The two repositories cover both fallbacks. The first prints its main checkout /src/app, not
  // the worktree /src/app-wt; the second has an empty main checkout, so its checkout /src/lib is
  // printed, under the "Already granted" label.
  setupConsent c{.Profile = "default",
                 .API = "https://api.example/api/",
                 .Repositories = {{"/src/app", "/src/app-wt", false}, {"", "/src/lib", true}},
                 .Agents = {"codex", "claude"}};
  std::ostringstream out;
  c.print(out);
  // Head and tail are the same for both scopes; only the Access section between them depends on
  // AllRepositories.
  const std::string head =
      "Allow Velmor to review this repo?\n\nVelmor sends code from this repo, along with the task prompt and the "
      "agent’s review responses, to Velmor’s servers for analysis. You’ll get free initial feedback in your coding "
      "chat. No account required.\n\nProfile:      default\nDestination:  https://api.example/api/\nHooks:        "
      "codex, claude\n";
  const std::string tail =
      "Sends:        Base and current source snapshots (including files outside your changes), the task prompt "
      "behind an agent edit, and agent review responses.\n\nRepositories are discovered through your coding agent; "
      "Velmor does not scan your whole disk.\nSetup installs hooks. Uploads begin only while the watcher runs. See the "
      "destination’s privacy policy for retention; expiry of a review link does not delete uploaded source.\n";
  EXPECT_EQ(out.str(), head +
                           "Access:       These repositories, including their main checkouts and all existing and "
                           "future linked Git worktrees:\nRepository: /src/app\nAlready granted: /src/lib\n" +
                           tail);
  // The repository list stays filled in, so this also shows that the wider scope replaces the list
  // instead of adding to it.
  c.AllRepositories = true;
  std::ostringstream all;
  c.print(all);
  EXPECT_EQ(all.str(), head + "Access:       Repositories your coding agent edits, including future checkouts.\n" + tail);
}

TEST(SetupDesktop, NoBrowserOverSSHAndOnLinuxOnlyWithADisplay) {
  struct Case {
    std::string os;
    std::map<std::string, std::string> env;
    bool want;
  };
  // Any one of the three SSH variables rules a browser out, even beside a display. On darwin no
  // display variable is needed, on linux either kind will do, and windows gets no browser even
  // with DISPLAY set.
  const Case cases[] = {
      {"linux", {}, false},
      {"linux", {{"DISPLAY", ":0"}}, true},
      {"linux", {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {"linux", {{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, false},
      {"darwin", {}, true},
      {"darwin", {{"DISPLAY", ":0"}, {"SSH_CONNECTION", "1 2 3 4"}}, false},
      {"darwin", {{"SSH_CLIENT", "1 2 3"}}, false},
      {"windows", {{"DISPLAY", ":0"}}, false},
  };
  for (const auto& c : cases) {
    // An unset variable is reported as an empty string, so setupDesktop cannot tell unset from
    // empty.
    auto lookup = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(setupDesktop(c.os, lookup), c.want) << c.os << " " << c.env.size();
  }
}

namespace consent_test {

// A pipe holding text; the write end stays open when asked, so that a
// read would wait.
struct answerPipe {
  base::UniqueFd r, w;
  explicit answerPipe(std::string_view text, bool keepOpen = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = base::UniqueFd(fds[0]);
    w = base::UniqueFd(fds[1]);
    // Written before anything reads, so the text must fit in the pipe's buffer or this call would
    // block. The longest one used is 5004 bytes.
    EXPECT_EQ(::write(w.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing the write end gives the reader an end of input, which is what lets "yes" without a
    // newline finish as a line.
    if (!keepOpen) w = base::UniqueFd();
  }
  // Returns what the prompt left unread. The write end has to be closed first, because the loop
  // stops only when read reports end of input or an error; nothing can be written to the pipe
  // afterwards.
  std::string rest() {
    w = base::UniqueFd();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

}  // namespace consent_test

TEST(TerminalSetupConsent, OnlyTheWordYesCounts) {
  using consent_test::answerPipe;
  // Blanks around the word are dropped, but case and extra words matter. In "no\nyes\n" the first
  // line decides and the second is not a retry. The last row would be "yes" after trimming, so its
  // 5000 leading spaces require a refusal on length.
  const std::pair<std::string, bool> cases[] = {
      {"yes\n", true}, {"  yes \t\n", true}, {"yes", true},         {"Yes\n", false}, {"y\n", false},
      {"yes please\n", false}, {"\n", false}, {"", false}, {"no\nyes\n", false},
      {std::string(5000, ' ') + "yes\n", false},
  };
  for (const auto& [in, want] : cases) {
    answerPipe p(in);
    EXPECT_EQ(terminalSetupConsent(base::Context::Background(), p.r.get()), want) << base::Quote(in.substr(0, 20));
  }
  // Nothing past the line is read.
  answerPipe twoLines("yes\nmore\n");
  // A pipe cannot be rewound, so a buffered read that took "more\n" along with the answer would
  // lose it for whoever reads standard input next.
  EXPECT_TRUE(terminalSetupConsent(base::Context::Background(), twoLines.r.get()));
  EXPECT_EQ(twoLines.rest(), "more\n");

  // An ended context reads nothing, and ends a wait for a line.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call although a full "yes\n" is ready: the answer must be no, and all
  // four bytes must still be in the pipe.
  cancel();
  answerPipe untouched("yes\n");
  EXPECT_FALSE(terminalSetupConsent(ctx, untouched.r.get()));
  EXPECT_EQ(untouched.rest(), "yes\n");

  auto [waiting, stop] = base::Context::WithCancel(base::Context::Background());
  // No newline and an open write end, so the prompt takes "ye" and then has to wait for more.
  answerPipe silent("ye", true);
  std::thread canceller([stop = stop] {
    // The pause lets the prompt consume "ye" before the context ends. The last check relies on
    // that, since a cancel that came earlier would leave "yes\n" in the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop();
  });
  EXPECT_FALSE(terminalSetupConsent(waiting, silent.r.get()));
  canceller.join();
  // Completes the word after the refusal. Finding exactly "s\n" shows that no read is still
  // pending in the background to swallow later input.
  ASSERT_EQ(::write(silent.w.get(), "s\n", 2), 2);
  EXPECT_EQ(silent.rest(), "s\n");
}

// The prompt in a process of its own, whose standard input is a terminal.
int ConsentPromptBody(const std::vector<std::string>&) {
  // The parent types only after it has seen this word, so the keystrokes arrive once the child is
  // running.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  bool yes = terminalSetupConsent(base::Context::Background(), STDIN_FILENO);
  std::fputs(yes ? "consent\n" : "refused\n", stdout);
  std::fflush(stdout);
  return 0;
}
// Initialising this constant registers the body before main runs. The name must match the one
// given to ChildBodyOptions.
const bool kConsentPromptBody = testing::RegisterChildBody("consent-prompt", &ConsentPromptBody);

TEST(TerminalSetupConsent, OnARealTerminal) {
  // Each entry ends in a carriage return, as the Enter key sends it; the terminal turns it into
  // the newline the prompt waits for.
  for (const auto& [typed, want] : std::vector<std::pair<std::string, std::string>>{
           {"yes\r", "consent"}, {"  yes  \r", "consent"}, {"Yes\r", "refused"}, {"yes sure\r", "refused"},
           {"\r", "refused"}}) {
    SCOPED_TRACE(base::Quote(typed));
    base::ChildOptions body = testing::ChildBodyOptions("consent-prompt", {});
    std::string line;
    // script takes the command as one shell line, so each argument is wrapped in single quotes and
    // must not contain one itself.
    for (const auto& a : body.argv) line += "'" + a + "' ";
    base::ChildOptions o;
    // script gives the child a pseudo-terminal as standard input while this test holds ordinary
    // pipes. Its transcript goes to /dev/null, and -e passes on the child's exit status.
    o.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
    o.env = body.env;
    o.stdin_mode = base::Stdio::kPipe;
    o.stdout_mode = base::Stdio::kPipe;
    auto started = base::Child::Start(base::Context::Background(), o);
    ASSERT_TRUE(started) << started.error().message();
    base::Child c = std::move(*started);
    std::string shown;
    // Output may arrive in pieces, so the search runs over everything gathered so far. An empty
    // piece means the output has ended.
    for (int i = 0; i < 1000 && shown.find("ready") == std::string::npos; ++i) {
      auto more = c.ReadSome(base::Context::Background(), base::Stream::kStdout, 4096);
      ASSERT_TRUE(more);
      if (more->empty()) break;
      shown += *more;
    }
    ASSERT_EQ(::write(c.Fd(base::Stream::kStdin), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Standard input is let go only after the output has ended, so the typed line decides the
    // result and not an end of input.
    auto rest = c.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
    ASSERT_TRUE(rest);
    shown += *rest;
    (void)c.Take(base::Stream::kStdin);
    ASSERT_TRUE(c.Wait(base::Context::Background()));
    // The terminal writes a newline as "\r\n". The echoed keystrokes are in this text too, but
    // contain neither result word.
    EXPECT_NE(shown.find(want + "\r\n"), std::string::npos) << shown;
  }
}

struct Answer {
  // Stays 0 when the URL does not parse or no response arrives, so a failed request cannot match
  // an expected status.
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string location;
};

// Sends one request without following redirects, which keeps a 302's Location readable. A
// non-empty host replaces only the Host header; the connection still goes to the URL's own
// address. The URL must name its port, as std::stoi throws on an empty string.
Answer Send(const std::string& method, const std::string& rawURL, const std::string& host = "") {
  auto u = base::ParseURL(rawURL);
  if (!u) return {};
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  httplib::Headers h;
  if (!host.empty()) h.emplace("Host", host);
  auto res = method == "POST" ? c.Post(u->RequestURI(), h, "", "text/plain") : c.Get(u->RequestURI(), h);
  if (!res) return {};
  return {res->status, res->body, res->headers, res->get_header_value("Location")};
}

class HostedConsentTest : public accounts_fixture::AccountsTest {
 protected:
  // Nonce is left empty because the flow supplies a fresh one. The activation pointer refers to
  // the fixture's member, where tests read back what the flow wrote.
  setupConsent Consent() {
    return setupConsent{.ActivationReporting = &activation,
                        .Profile = "default",
                        .API = api,
                        .Repositories = {{"/src/app", "/src/app", false}},
                        .Agents = {"codex"}};
  }

  // The browser: the approval page's script turns the fragment into the
  // decision step, whose redirect names the loopback callback.
  std::string CallbackOf(const std::string& approvalURL) {
    auto u = base::ParseURL(approvalURL);
    EXPECT_TRUE(u);
    Answer page = Send("GET", approvalURL);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("location.hash"), std::string::npos);
    // Takes what follows the first "=", so "grant=g" gives "g".
    std::string grant = u->Fragment.substr(u->Fragment.find('=') + 1);
    Answer decided = Send("GET", srv->Origin() + "/cli/setup/decide?grant=" + grant);
    EXPECT_EQ(decided.status, 302);
    return decided.location;
  }

  base::Result<hostedConsentResult> Flow(const browserOpener& open, const base::Context& ctx = base::Context::Background(),
                                         application::Clock* clk = nullptr) {
    auto client = ferrowick::NewService(api);
    return hostedSetupConsent(ctx, standin::kDefaultToken, *client, out, open, Consent(), clk);
  }

  bool activation = false;
  std::ostringstream out;
};

TEST_F(HostedConsentTest, TheFirstGenuineDecisionEndsTheWaitAndForgeriesChangeNothing) {
  std::vector<std::pair<std::string, Answer>> seen;
  // All eight requests are made before the opener returns, so the listener has to refuse, accept
  // and then report "finished" while the flow is still inside this call.
  auto result = Flow([&](const base::Context&, std::string_view url) -> base::Status {
    std::string cb = CallbackOf(std::string(url));
    auto u = base::ParseURL(cb);
    const std::string hostPort = u->Host;
    const std::string base = "http://" + hostPort;
    const std::string nonce = u->Query()["nonce"][0];
    // Carries the correct nonce and decision; the Host name alone causes the refusal.
    seen.emplace_back("localhost host", Send("GET", cb, "localhost:" + u->Port()));
    seen.emplace_back("post", Send("POST", cb));
    // Has the length of a real nonce, so it must be refused for its value.
    seen.emplace_back("forged nonce", Send("GET", base + "/complete?nonce=" + std::string(64, 'a') + "&decision=allow"));
    seen.emplace_back("no nonce", Send("GET", base + "/complete?decision=allow"));
    seen.emplace_back("other path", Send("GET", base + "/done?nonce=" + nonce + "&decision=allow"));
    // The nonce is right but the decision is not, giving 400 instead of 403. It must not use up
    // the request, since the genuine callback that follows still gets 200.
    seen.emplace_back("capital decision", Send("GET", base + "/complete?nonce=" + nonce + "&decision=ALLOW"));
    seen.emplace_back("genuine", Send("GET", cb));
    // Tries to reverse the decision with a valid nonce. It gets 410, and the result below stays
    // approved.
    seen.emplace_back("second", Send("GET", base + "/complete?nonce=" + nonce + "&decision=cancel"));
    return base::Ok();
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->approved);
  EXPECT_FALSE(result->token);
  EXPECT_EQ(out.str(), "Finish setup in your browser for profile default (" + api +
                           ").\nWaiting for your choice; press Ctrl+C to cancel.\n");

  const std::vector<std::pair<std::string, int>> want = {
      {"localhost host", 403}, {"post", 403}, {"forged nonce", 403}, {"no nonce", 403}, {"other path", 403},
      {"capital decision", 400}, {"genuine", 200}, {"second", 410},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(seen[i].first);
    const Answer& a = seen[i].second;
    EXPECT_EQ(a.status, want[i].second);
    EXPECT_EQ(a.headers.find("Cache-Control")->second, "no-store");
    EXPECT_EQ(a.headers.find("Referrer-Policy")->second, "no-referrer");
    EXPECT_EQ(a.headers.find("Content-Security-Policy")->second,
              "default-src 'none'; frame-ancestors 'none'; style-src 'unsafe-inline'");
  }
  EXPECT_EQ(seen[0].second.body, "Invalid setup request.\n");
  EXPECT_EQ(seen[5].second.body, "Invalid decision.\n");
  EXPECT_EQ(seen[7].second.body, "This setup request has already finished.\n");
  const Answer& page = seen[6].second;
  EXPECT_EQ(page.headers.find("Content-Type")->second, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Return to your coding agent"), std::string::npos);
  EXPECT_NE(page.body.find("this repo, including its main checkout"), std::string::npos);
  EXPECT_EQ(page.body.find("<script"), std::string::npos);

  // What the service was asked: the consent with a fresh nonce, the
  // loopback callback, an S256 challenge, activation reporting on.
  auto body = base::Parse(srv->Requests("/v1/setup/grants").back().Body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["activationReporting"], true);
  EXPECT_EQ((*body)["nonce"].get<std::string>().size(), 64u);
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 per
  // character round up to 43.
  EXPECT_EQ((*body)["codeChallenge"].get<std::string>().size(), 43u);
  EXPECT_TRUE((*body)["callback"].get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ((*body)["profile"], "default");
  EXPECT_TRUE(activation);  // the stand-in reports version 2
}

TEST_F(HostedConsentTest, DecisionsCodesAndFailures) {
  auto genuine = [&](const base::Context&, std::string_view url) -> base::Status {
    Send("GET", CallbackOf(std::string(url)));
    return base::Ok();
  };
  standin::SetConsentDecision(*srv, {.Decision = "cancel"});
  standin::SetActivationReporting(*srv, true, 1);
  // Set to true beforehand, so the false expected below can only come from the flow writing it.
  activation = true;
  auto cancelled = Flow(genuine);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_FALSE(cancelled->approved);
  EXPECT_FALSE(activation);  // another reporting version counts as off

  standin::SetConsentDecision(*srv, {.Decision = "allow", .WithCode = true});
  auto signedIn = Flow(genuine);
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  EXPECT_TRUE(signedIn->approved);
  ASSERT_TRUE(signedIn->token);
  EXPECT_EQ(standin::TokenAccount(*srv, signedIn->token->Token), "acct_standin_default");

  auto refused = Flow([](const base::Context&, std::string_view) { return base::Fail("no display"); });
  ASSERT_FALSE(refused);
  // The sentinel must survive the added cause, because callers match on it to fall back to the
  // terminal.
  EXPECT_TRUE(refused.error().Is(errBrowserSetupUnavailable()));
  EXPECT_EQ(refused.error().message(), "could not open setup in a browser: no display");

  // In turn: no grant fragment, an added query, and a trailing slash on the path. Each must be
  // rejected before the opener is called.
  for (const char* url : {"/cli/setup", "/cli/setup?x=1#grant=g", "/cli/setup/#grant=g"}) {
    SCOPED_TRACE(url);
    srv->Script("POST", "/v1/setup/grants",
                {standin::Reply::JSON(200, base::Write(base::JSON{{"url", srv->Origin() + url}}))});
    bool opened = false;
    auto bad = Flow([&](const base::Context&, std::string_view) {
      opened = true;
      return base::Ok();
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid browser setup URL");
    EXPECT_FALSE(opened);
  }
  srv->Script("POST", "/v1/setup/grants", {standin::Reply::JSON(401, R"({"error":"unauthorized"})")});
  auto denied = Flow(genuine);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with("create browser setup request: ")) << denied.error().message();

  // Nobody decides: the wait ends after 300 s of the application clock.
  auto expired = Flow([](const base::Context&, std::string_view) { return base::Ok(); }, base::Context::Background(),
                      app.Deps.Clock.get());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "browser setup expired; no approval saved. Run setup again or use --no-browser");
  // Exactly one wait of the full 300 s is allowed; polling in shorter steps would record more
  // entries. The earlier flows here passed no clock and so add none.
  EXPECT_EQ(clock.waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(300)});

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto interrupted = Flow(
      [&](const base::Context&, std::string_view) {
        // The opener itself reports success, so the error must come from the wait noticing the
        // ended context, and it is passed on without a prefix.
        cancel();
        return base::Ok();
      },
      ctx);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "context canceled");

  setupConsent bad = Consent();
  // The client still points at the working service; only the address inside the consent is wrong.
  bad.API = "ftp://x.example/api";
  auto client = ferrowick::NewService(api);
  auto wrong = hostedSetupConsent(base::Context::Background(), "", *client, out, genuine, bad);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid profile API URL");
}

// A real browser runs the approval page's script.
TEST_F(HostedConsentTest, HeadlessChromiumFollowsThePageScriptToTheCallback) {
  VELMOR_NEED_BROWSER();
  testing::TempDir profile;
  // Declared outside the opener so that the process outlives it, and after the profile directory
  // so that it is destroyed first.
  base::Child browser;
  // Like a desktop opener, this one starts the browser and returns.
  auto result = Flow([&](const base::Context&, std::string_view url) -> base::Status {
    base::ChildOptions o;
    // --dump-dom prints the page as it stands after its scripts have run, and the virtual time
    // budget gives them time to follow the redirect.
    o.argv = {testing::kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000", "--dump-dom", std::string(url)};
    o.env = base::CurrentEnvironment();
    o.stdout_mode = base::Stdio::kPipe;
    VELMOR_ASSIGN(browser, base::Child::Start(base::Context::Background(), o));
    return base::Ok();
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->approved);
  auto dom = browser.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
  ASSERT_TRUE(dom);
  ASSERT_TRUE(browser.Wait(base::Context::Background()));
  // The flow may return as soon as it has the decision, so this also checks that the completion
  // page still reached the browser in full.
  EXPECT_NE(dom->find("Return to your coding agent"), std::string::npos) << *dom;
}

TEST(SetupCompletePage, ShowsTheDecisionWithoutOutsideResources) {
  setupConsent c;
  std::string cancelled = setupCompletePage(c, false);
  EXPECT_NE(cancelled.find("Keep coding, on your terms"), std::string::npos);
  EXPECT_NE(cancelled.find("You haven’t granted permission to upload code in this setup."), std::string::npos);
  EXPECT_NE(cancelled.find("Local setup · Your choice stays with this installation."), std::string::npos);
  c.AllRepositories = true;
  std::string all = setupCompletePage(c, true);
  EXPECT_NE(all.find("You’ve allowed Velmor to review the repositories your coding agent edits."), std::string::npos);
  EXPECT_EQ(all.find("<script"), std::string::npos);
  // Even a plain-text address would fail this. The consent's API is empty here, so none can come
  // from the record.
  EXPECT_EQ(all.find("http"), std::string::npos);  // no outside resources
}

}  // namespace
}  // namespace velmor::cmd
