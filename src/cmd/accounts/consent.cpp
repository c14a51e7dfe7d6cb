/*
 * Asks the user for consent to the setup, either by a typed answer in the terminal or through a
 * hosted browser page. The browser path listens on a loopback port, posts the request with that
 * callback address, opens the page it gets back and waits for the decision. The callback handler,
 * the expiry task and the waiting function meet in one decisionState under its mutex. An approval
 * that carries a code is exchanged for a login with the verifier kept in this process. The
 * remaining functions build what is shown or sent: the terminal notice, the JSON request and the
 * closing page.
 */
#include "cmd/accounts/consent.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "application/browser_auth.h"
#include "application/clock.h"
#include "base/crypto.h"
#include "base/poller.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/accounts/consent_json.h"
#include "ferrowick/client.h"
#include "ferrowick/service.h"
#include "ferrowick/setup.h"
#include "watch/config.h"
#include "watch/registry.h"

namespace velmor::cmd {

namespace consent_flow {

// The time for a decision runs on the application clock, so a test clock can skip it; the limits
// for opening the browser and for shutdown use context timeouts.
constexpr std::chrono::seconds kDecisionTimeout{300};
constexpr std::chrono::seconds kOpenTimeout{10};
constexpr std::chrono::seconds kShutdownGrace{1};
constexpr size_t kMaxAnswerBytes = 4096;

// Runs through all of a without stopping at the first difference, so the time taken does not tell
// how much of a guess matched. A difference in length sets diff at the start, and nothing clears
// it: "ab" against "a" fails even though the first byte agrees.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Escapes both quote characters as well, so the result can stand in an attribute value. Bytes of
// multi-byte UTF-8 characters match none of the cases and pass through unchanged.
std::string html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmor · Local setup</title>
<style>
:root { color-scheme: light dark; --bg: #f7f7f5; --fg: #1d1d1b; --muted: #5f5f5a; --card: #ffffff; --line: #e2e2dd; --accent: #2f6f4f; }
@media (prefers-color-scheme: dark) { :root { --bg: #161615; --fg: #ededea; --muted: #a3a39c; --card: #20201e; --line: #33332f; --accent: #7cc49a; } }
body { margin: 0; background: var(--bg); color: var(--fg); font: 16px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { padding: 20px 28px; font-weight: 600; }
header .mark { color: var(--accent); margin-right: 6px; }
main { max-width: 560px; margin: 24px auto; padding: 32px; background: var(--card); border: 1px solid var(--line); border-radius: 12px; }
.badge { font-size: 28px; color: var(--accent); }
.eyebrow { text-transform: uppercase; letter-spacing: .06em; font-size: 12px; color: var(--muted); margin: 8px 0 0; }
h1 { font-size: 24px; margin: 4px 0 12px; }
ol { padding-left: 20px; }
li { margin: 10px 0; }
li span { display: block; color: var(--muted); }
.note { color: var(--muted); }
footer { text-align: center; color: var(--muted); font-size: 13px; padding: 16px; }
</style>
</head>
<body>
<header><span class="mark">✳</span>Velmor</header>
)";

constexpr std::string_view kFoot = R"(<footer>Local setup · Your choice stays with this installation.</footer>
</body>
</html>
)";

// Shared by the callback handler, the expiry task and the waiting function; every field is read
// and written with mu held.
struct decisionState {
  std::mutex mu;
  std::condition_variable cv;
  // Set together with result by the first valid decision and not cleared again, so a reload or
  // second click cannot change the answer.
  bool taken = false;
  std::optional<std::pair<bool, std::string>> result;  // approved, code
  bool expired = false;
};

}  // namespace consent_flow

// Callers can tell by this error that no browser could be used, as opposed to a setup that was
// refused or failed. The static gives one instance to compare with.
const base::Error& errBrowserSetupUnavailable() {
  static const base::Error e = base::Error::Sentinel("could not open setup in a browser");
  return e;
}

// Const because it writes through the pointer in Consent, not to the request. Copies of the
// consent hold the same pointer, so the caller that supplied it sees the result; with a null
// pointer the answer is dropped.
void setupGrantRequest::SetActivationReporting(bool on) const {
  if (Consent.ActivationReporting != nullptr) *Consent.ActivationReporting = on;
}

// These keys are the wire format of the setup request. Only the code challenge is included; the
// verifier is not part of the request.
base::JSON setupGrantJSON(const setupGrantRequest& r) {
  base::JSON j = base::JSON::object();
  j["profile"] = r.Consent.Profile;
  j["api"] = r.Consent.API;
  j["allRepositories"] = r.Consent.AllRepositories;
  base::JSON repos = base::JSON::array();
  for (const auto& repo : r.Consent.Repositories) {
    base::JSON e = base::JSON::object();
    e["mainCheckout"] = repo.MainCheckout;
    e["checkout"] = repo.Checkout;
    // Left out when false, so the key appears only for repositories that already have access.
    if (repo.AlreadyGranted) e["alreadyGranted"] = true;
    repos.push_back(std::move(e));
  }
  j["repositories"] = std::move(repos);
  j["agents"] = r.Consent.Agents;
  j["nonce"] = r.Consent.Nonce;
  j["callback"] = r.Callback;
  j["codeChallenge"] = r.CodeChallenge;
  j["activationReporting"] = r.ActivationReporting;
  return j;
}

void setupConsent::print(std::ostream& w) const {
  w << "Allow Velmor to review this repo?\n\nVelmor sends code from this repo, along with the task prompt and the "
       "agent’s review responses, to Velmor’s servers for analysis. You’ll get free initial feedback in your coding "
       "chat. No account required.\n";
  w << fmt::format("\nProfile:      {}\nDestination:  {}\nHooks:        {}\n", Profile, API, base::Join(Agents, ", "));
  // With access to all repositories the individual ones are not listed, since the grant is not
  // limited to them.
  if (AllRepositories) {
    w << "Access:       Repositories your coding agent edits, including future checkouts.\n";
  } else {
    w << "Access:       These repositories, including their main checkouts and all existing and future linked Git "
         "worktrees:\n";
    for (const auto& r : Repositories) {
      // Shows the main checkout where there is one, because access covers it and its linked
      // worktrees, not just the directory named.
      w << fmt::format("{}: {}\n", r.AlreadyGranted ? "Already granted" : "Repository",
                       r.MainCheckout.empty() ? r.Checkout : r.MainCheckout);
    }
  }
  w << "Sends:        Base and current source snapshots (including files outside your changes), the task prompt "
       "behind an agent edit, and agent review responses.\n\nRepositories are discovered through your coding agent; "
       "Velmor does not scan your whole disk.\nSetup installs hooks. Uploads begin only while the watcher runs. See "
       "the destination’s privacy policy for retention; expiry of a review link does not delete uploaded source.\n";
}

base::Result<std::vector<setupRepository>> setupRepositories(const base::Context& ctx, const base::Environment& env,
                                                             const std::vector<std::string>& checkouts,
                                                             const watch::Config& cfg) {
  // Keeps the order of checkouts. One path whose primary checkout cannot be found fails the whole
  // call, so no partial list is offered for consent.
  std::vector<setupRepository> out;
  for (const auto& path : checkouts) {
    VELMOR_ASSIGN(std::string main, watch::PrimaryCheckout(ctx, env, path));
    out.push_back({.MainCheckout = main, .Checkout = path, .AlreadyGranted = watch::Allowed(ctx, env, path, cfg)});
  }
  return out;
}

// Decides whether a browser opened here would appear before the user. Any SSH variable rules it
// out, even with DISPLAY set, as under X forwarding. An empty lookup counts as unset, and systems
// other than darwin and linux answer false.
bool setupDesktop(std::string_view os, const std::function<std::string(std::string_view)>& lookup) {
  for (const char* v : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!lookup(v).empty()) return false;
  }
  if (os == "darwin") return true;
  if (os == "linux") return !lookup("DISPLAY").empty() || !lookup("WAYLAND_DISPLAY").empty();
  return false;
}

bool terminalSetupConsent(const base::Context& ctx, int fd) {
  // A byte at a time, each read after a wait that the context ends: what
  // follows the line stays unread, and nothing reads once we stop waiting.
  std::string line;
  for (;;) {
    // A cancelled context or a failed wait counts as refusal, as does every other way out that
    // does not end in a plain "yes".
    if (!base::WaitReadable(ctx, fd)) return false;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // An interrupted or not yet ready read is no answer; going round again returns to the wait
      // that the context can end.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // End of input closes the line just as a newline does, so "yes" without a newline is accepted
    // and no input at all is refused.
    if (n == 0 || c == '\n') break;
    // A longer line is no one word.
    if (line.size() == consent_flow::kMaxAnswerBytes) return false;
    line.push_back(c);
  }
  auto words = base::Fields(line);
  // Spaces around the word are allowed, but "Yes", "y" and "yes please" are refused. The context
  // is checked again so that a cancellation during the last read wins over the answer.
  return words.size() == 1 && words[0] == "yes" && !ctx.Done();
}

// Built from fixed texts, with only the scope sentence depending on the consent. It confirms the
// choice and not the setup, which is still running when the page is sent.
std::string setupCompletePage(const setupConsent& consent, bool approved) {
  using consent_flow::html;
  std::string page(consent_flow::kHead);
  page += "<main>\n";
  if (approved) {
    std::string scope = consent.AllRepositories
                            ? "the repositories your coding agent edits"
                            : "this repo, including its main checkout and all existing and future linked Git worktrees";
    page += "<div class=\"badge\">✓</div>\n<p class=\"eyebrow\">Permission received</p>\n";
    page += "<h1>Return to your coding agent</h1>\n";
    page += "<p>" + html("You’ve allowed Velmor to review " + scope +
                         ". Your terminal will confirm whether setup finished.") +
            "</p>\n";
    page += "<ol>\n";
    page += "<li>Go back to your coding chat<span>Follow the next step shown there to continue your task.</span></li>\n";
    page += "<li>Trust the Velmor hooks when asked<span>" +
            html("If your agent needs a restart, use the resume command from your coding chat. Restarting alone "
                 "doesn’t grant trust.") +
            "</span></li>\n";
    page += "<li>Keep building<span>" +
            html("Once setup is complete and the watcher is running, Velmor can review your agent’s edits.") +
            "</span></li>\n";
    page += "</ol>\n";
  } else {
    page += "<div class=\"badge\">−</div>\n<p class=\"eyebrow\">Your choice is saved</p>\n";
    page += "<h1>Keep coding, on your terms</h1>\n";
    page += "<p>" + html("You haven’t granted permission to upload code in this setup. Return to your coding chat and "
                         "continue without Velmor reviews.") +
            "</p>\n";
    page += "<p class=\"note\">" + html("You can set up Velmor again whenever you’re ready.") + "</p>\n";
  }
  page += "<p class=\"note\">You can close this tab.</p>\n</main>\n";
  page += consent_flow::kFoot;
  return page;
}

base::Result<hostedConsentResult> hostedSetupConsent(const base::Context& ctx, const std::string& token,
                                                     ferrowick::Service& client, std::ostream& w,
                                                     const browserOpener& open, const setupConsent& consent,
                                                     application::Clock* clock) {
  using namespace application::dependencies;
  // The page returned later is compared with this URL, so it must have a host and an http or https
  // scheme, and carry no user part.
  auto api = base::ParseURL(consent.API);
  if (!api || api->Host.empty() || api->User || (api->Scheme != "http" && api->Scheme != "https")) {
    return base::Fail("invalid profile API URL");
  }
  // Used for failures to listen or to open the browser. Errors from the service keep their own
  // text and do not match the sentinel.
  auto unavailable = [](const base::Error& cause) {
    return base::Error::Wrapf(errBrowserSetupUnavailable(),
                              fmt::format("{}: {}", errBrowserSetupUnavailable().message(), cause.message()));
  };

  // Port 0 lets the system choose a free port. Listening comes before the request because the
  // callback address in it must name the real port.
  auto listened = ListenTCP("tcp", "127.0.0.1:0");
  if (!listened) return base::Fail(unavailable(listened.error()));
  std::shared_ptr<Listener> listener = *listened;
  // Declared before the server guard and the serving group, so it runs after them on every return:
  // shut down, join, then close.
  struct CloseListener {
    std::shared_ptr<Listener> l;
    ~CloseListener() { (void)l->Close(); }  // closing is all that is left to do
  } closeListener{listener};

  // The nonce ties a callback to this request; 32 random bytes become 64 hex digits.
  VELMOR_ASSIGN(std::string nonceBytes, base::RandomBytes(32));
  // The verifier half of a PKCE pair: 48 random bytes become 64 base64 characters without padding.
  // Its hash goes out with the request, and the verifier itself is sent only when the code is
  // exchanged.
  VELMOR_ASSIGN(std::string verifierBytes, base::RandomBytes(48));
  setupGrantRequest req;
  req.Consent = consent;
  req.Consent.Nonce = base::HexEncode(nonceBytes);
  const std::string verifier = base::Base64Encode(verifierBytes, base::Base64Variant::kRawURL);
  req.CodeChallenge = base::Base64Encode(base::Sha256(verifier), base::Base64Variant::kRawURL);
  const std::string addr = listener->Addr();
  req.Callback = "http://" + addr + "/complete?nonce=" + req.Consent.Nonce;
  req.ActivationReporting = true;

  auto grant = client.PostSetupGrant(ctx, token, setupGrantJSON(req));
  if (!grant) return base::Fail(base::Error::Wrap(grant.error(), "create browser setup request"));
  // The request offers activation reporting, and the service's reply decides whether it is on.
  req.SetActivationReporting(grant->ActivationReporting);
  auto page = base::ParseURL(grant->URL);
  // The page must be on the same scheme and host as the API, at the fixed path, with its data in
  // the fragment, which browsers do not send to the server. Any other URL ends the setup before a
  // browser is opened.
  if (!page || page->Scheme != api->Scheme || page->Host != api->Host || page->User || page->Path != "/cli/setup" ||
      !page->RawQuery.empty() || page->ForceQuery || page->Fragment.empty()) {
    return base::Fail("invalid browser setup URL");
  }

  auto state = std::make_shared<consent_flow::decisionState>();
  const std::string nonce = req.Consent.Nonce;
  const setupConsent shown = req.Consent;
  // Captures copies and a shared_ptr, so a callback still running while this function returns does
  // not touch its locals.
  CallbackHandler handler = [state, addr, nonce, shown](const CallbackRequest& r) -> CallbackResponse {
    auto secure = [](CallbackResponse res) {
      res.Headers.emplace_back("Cache-Control", "no-store");
      res.Headers.emplace_back("Referrer-Policy", "no-referrer");
      res.Headers.emplace_back("Content-Security-Policy",
                               "default-src 'none'; frame-ancestors 'none'; style-src 'unsafe-inline'");
      return res;
    };
    // The Host header must be the exact address and port we listen on, which turns away requests
    // that reached the port under another name. A wrong nonce gets the same 403, so the reply does
    // not say which check failed.
    if (r.Host != addr || r.Method != "GET" || r.Path != "/complete" ||
        !consent_flow::constantTimeEqual(r.Get("nonce"), nonce)) {
      return secure(CallbackResponse::Error(403, "Invalid setup request."));
    }
    const std::string decision = r.Get("decision");
    // Checked before taken is set, so a malformed decision gets a 400 and the request stays open
    // for a proper one.
    if (decision != "allow" && decision != "cancel") return secure(CallbackResponse::Error(400, "Invalid decision."));
    std::lock_guard lk(state->mu);
    if (state->taken) return secure(CallbackResponse::Error(410, "This setup request has already finished."));
    state->taken = true;
    const bool approved = decision == "allow";
    // The code may be empty; the end of the function treats that as approval without a sign-in.
    state->result.emplace(approved, r.Get("code"));
    state->cv.notify_all();
    CallbackResponse res;
    res.ContentType = "text/html; charset=utf-8";
    res.Body = setupCompletePage(shown, approved);
    return secure(std::move(res));
  };

  CallbackServerTimeouts timeouts{.ReadHeader = std::chrono::seconds(5), .Read = std::chrono::seconds(5),
                                  .Write = std::chrono::seconds(5), .Idle = std::chrono::seconds(5)};
  std::shared_ptr<CallbackServer> server = NewHTTPCallbackServer(handler, timeouts);
  // Serve ends with the Shutdown below; the group joins it after that.
  base::TaskGroup serving(base::Context::Background());
  VELMOR_TRY(serving.Spawn([server, listener] { (void)server->Serve(*listener); }));
  // Declared after the serving group, so it is destroyed first. In the other order the join would
  // wait for a Serve that nobody had told to stop.
  struct StopServer {
    std::shared_ptr<CallbackServer> s;
    ~StopServer() {
      auto [c, cancel] = base::Context::WithTimeout(base::Context::Background(), consent_flow::kShutdownGrace);
      // Past the grace the join still waits for the server's handlers,
      // which its own read and write timeouts end.
      (void)s->Shutdown(c);
      cancel();
    }
  } stopServer{server};

  {
    // The ten seconds bound only the launch of the browser. Serving is already under way, so a
    // callback may arrive before the opener returns.
    auto [openCtx, cancel] = base::Context::WithTimeout(ctx, consent_flow::kOpenTimeout);
    auto opened = open ? open(openCtx, grant->URL) : base::Status(base::Fail("no browser opener"));
    cancel();
    if (!opened) return base::Fail(unavailable(opened.error()));
  }
  w << fmt::format("Finish setup in your browser for profile {} ({}).\nWaiting for your choice; press Ctrl+C to "
                   "cancel.\n",
                   consent.Profile, consent.API);
  w.flush();

  // The expiry runs on the application clock, in a task of its own that
  // the wait below ends once it no longer needs it.
  std::shared_ptr<application::Clock> systemClock;
  // The owning pointer lives to the end of the function, so the raw one stays valid while the
  // timer is in use.
  if (clock == nullptr) {
    systemClock = application::dependencies::SystemClock();
    clock = systemClock.get();
  }
  std::shared_ptr<application::Timer> timer = clock->NewTimer(consent_flow::kDecisionTimeout);
  if (!timer) return base::Fail("clock functions required");
  base::TaskGroup expiry(ctx);
  VELMOR_TRY(expiry.Spawn([state, timer](const base::Context& timerCtx) {
    // A cancelled wait returns an error and leaves expired unset, so stopping the timer is not
    // taken for an expiry.
    if (timer->Wait(timerCtx)) {
      std::lock_guard lk(state->mu);
      state->expired = true;
      state->cv.notify_all();
    }
    return base::Ok();
  }));
  std::optional<std::pair<bool, std::string>> decision;
  bool expired = false;
  {
    std::unique_lock lk(state->mu);
    while (!state->result && !state->expired && !ctx.Done()) {
      // Cancelling ctx does not notify the condition variable, so the wait wakes every 100 ms to
      // look at it; a decision or an expiry wakes it at once.
      state->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    // Copied under the lock, so an expiry or callback arriving during the clean-up below cannot
    // alter the outcome.
    decision = state->result;
    expired = state->expired;
  }
  timer->Stop();
  expiry.Cancel();
  (void)expiry.Wait();  // it reports through state

  // A decision is looked at first, so one that arrived together with the expiry or a cancellation
  // still counts.
  if (!decision) {
    if (expired) return base::Fail("browser setup expired; no approval saved. Run setup again or use --no-browser");
    return base::Fail(ctx.Err());
  }
  // Declining is a normal outcome, returned as a default result and not as an error.
  if (!decision->first) return hostedConsentResult{};
  if (decision->second.empty()) return hostedConsentResult{.approved = true};
  // Passes the same callback address that went out with the request, along with the verifier that
  // matches its challenge.
  auto exchanged = client.ExchangeCode(ctx, decision->second, verifier, req.Callback);
  if (!exchanged) return base::Fail(base::Error::Wrap(exchanged.error(), "sign in from setup"));
  // Without a token the approval is not returned either, so the caller does not go on with a login
  // that cannot be used.
  if (exchanged->Token.empty()) return base::Fail("setup login response has no credential");
  return hostedConsentResult{.approved = true, .token = std::move(*exchanged)};
}

}  // namespace velmor::cmd
