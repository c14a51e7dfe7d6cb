/*
 * Signs a user in and out of the service. runLogin gets a token from standard input, a password,
 * device authorization or a local browser callback, and stores it under a key made of API URL and
 * profile. The profile and the entry already stored are read before the token is requested, and
 * the final save is checked against that earlier reading. A token the service has just issued but
 * the login does not keep is revoked again. runLogout goes the other way: it revokes first and
 * removes the local entry afterwards.
 */
#include "cmd/accounts/login.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "ferrowick/response_error.h"
#include "review/text.h"

namespace velmor::cmd {

namespace login_cmd {

// Readers fetch one byte more than this, so that a secret of exactly 65536 bytes is accepted and
// one of 65537 is recognised as too long rather than silently cut.
constexpr size_t kMaxSecretBytes = 64 * 1024;
// Used when the service reports a lifetime of zero or less.
constexpr std::chrono::seconds kDefaultDeviceLifetime{600};
// Upper bound for the lifetime the service reports: 7200 seconds becomes 3600.
constexpr std::chrono::seconds kMaxDeviceLifetime{3600};
// Bounds the context given to the browser launcher, which runs before polling starts and would
// otherwise hold it up.
constexpr std::chrono::seconds kApprovalOpenTimeout{5};
constexpr std::chrono::seconds kRevokeTimeout{3};

// Revokes a token the login does not keep. That happens after an
// interrupt or a deadline too, when the command's context would stop the
// request before it is sent: the revocation gets a short context of its
// own. A failure is ignored; the token is not kept either way.
void revokeUnkept(ferrowick::Service& client, const std::string& token) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRevokeTimeout);
  (void)client.Revoke(ctx, token);
  cancel();
}

// Raw flag values; runLogin checks which may be combined. device is false by default although
// device login is the usual way, so its value means something only together with whether the flag
// was given.
struct loginOptions {
  bool ci = false;
  std::string name;
  std::string emailAddress;
  std::string registryNamespace;
  bool passwordStdin = false;
  bool tokenStdin = false;
  bool device = false;
  bool replace = false;
  bool reviewUploads = false;
};

// With localOnly the service is not contacted, so the token is removed here without being revoked
// there.
struct logoutOptions {
  bool localOnly = false;
};

// The registry host is passed in by the caller. For a token from standard input only Token and
// RegistryNamespace were set, so the other copied fields keep the defaults of TokenResponse.
ferrowick::Auth authFromToken(const ferrowick::TokenResponse& t, const std::string& registryHost) {
  return ferrowick::Auth{
      .Token = t.Token,
      .ClientID = t.ClientID,
      .ExpiresAt = t.ExpiresAt,
      .RegistryHost = registryHost,
      .RegistryNamespace = t.RegistryNamespace,
      .Namespace = t.Namespace,
      .Team = t.Team,
  };
}

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  // Sixteen bytes hold either address form; an IPv4 address fills the first four, so buf[0] is its
  // leading octet.
  unsigned char buf[16] = {};
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, loop6)) return true;
    // An IPv4 address written in IPv6 form.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Bytes 0 to 11 are the fixed prefix and byte 12 is the first IPv4 octet.
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;
  }
  return false;
}

// Up to max bytes of a standard input that is a file, pipe or terminal;
// an interrupt ends the wait, which a plain read would sit through.
base::Result<std::string> readInputFd(const base::Context& ctx, int fd, size_t max) {
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    // Waiting comes before each read so that a cancelled context is noticed here and not after a
    // blocking read.
    VELMOR_TRY(base::WaitReadable(ctx, fd));
    // The request never exceeds the room left, so out ends at max bytes at most. With max 65537
    // and 65536 bytes already held, it asks for one.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (got < 0) {
      // Neither is a failure: the loop goes back to waiting, where an interrupt is seen.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::Errno("read", errno));
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  std::fill(buf, buf + sizeof buf, '\0');
  return out;
}

// The secret line of standard input, read from its descriptor when it has
// one.
base::Result<std::string> readSecretInput(cli::Command& cmd, std::string_view label) {
  // A negative descriptor means the input is only a stream, which has to be read directly.
  if (cmd.InFd() < 0) return readSecretLine(cmd.InOrStdin(), label);
  // The extra byte lets readSecretLine see that the input is too long; this function does not
  // check the limit itself.
  VELMOR_ASSIGN(std::string raw, readInputFd(cmd.Context(), cmd.InFd(), kMaxSecretBytes + 1));
  std::istringstream in(raw);
  std::fill(raw.begin(), raw.end(), '\0');
  return readSecretLine(in, label);
}

// Either scope is enough, and each is compared as a whole string. runLogin uses it to decide
// whether an existing login can stay when review uploads are requested.
bool hasAnyScope(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(),
                     [](const std::string& s) { return s == "registry:push" || s == "reviews:upload"; });
}

// Order matters throughout: option conflicts are refused before anything is contacted, the profile
// and its present entry are read before a token is requested, and the settings are changed only
// after the login is stored.
base::Status runLogin(cli::Command& cmd, const loginOptions& o) {
  const bool deviceGiven = cmd.ParsedFlags().Changed("device");
  bool deviceRequested = true;
  // Device login applies when nothing else was chosen. No flags give true and --email-address
  // gives false; --device with --email-address gives true and is refused below. With --ci alone
  // this is false as well, but the device branch further down accepts o.ci by itself.
  if (deviceGiven || o.ci || o.tokenStdin || o.passwordStdin || !o.emailAddress.empty()) deviceRequested = o.device;
  const bool passwordOpts = !o.emailAddress.empty() || o.passwordStdin;
  if (deviceRequested && passwordOpts) return base::Fail("--device cannot be combined with password login");
  if (o.reviewUploads && (!deviceRequested || o.ci || o.tokenStdin)) {
    return base::Fail("--review-uploads requires interactive device authorization (--device)");
  }

  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const std::string& apiURL = settled->apiURL;
  const application::App& app = settled->app;
  auto deps = app.Dependencies();
  if (!deps.Auth || !deps.Services) return base::Fail("credential store unavailable");
  const base::Context& ctx = cmd.Context();

  // Both options work on the selected profile's own login, so they must not be moved to a new
  // profile.
  const bool keepProfile = o.replace || o.reviewUploads;
  VELMOR_ASSIGN(LoginProfileChoice choice, loginProfile(apiURL, settled->profile, settled->settings, keepProfile, app));
  const std::string key = ferrowick::AuthKey(apiURL, choice.profile);
  // This reading is what the save compares with later, so it has to be taken before the login
  // starts.
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, deps.Auth->StoredAuthE(key));
  // loginProfile found this name free a moment ago; an entry now means another login took it in
  // between.
  if (choice.created && stored.found) {
    return base::Failf("profile {} was created by another login; rerun login", base::Quote(choice.profile));
  }
  std::shared_ptr<ferrowick::Service> client = deps.Services->New(apiURL);
  if (!client) return base::Fail("service client unavailable");

  std::ostream& out = cmd.OutOrStdout();
  std::istream& in = cmd.InOrStdin();
  ferrowick::TokenResponse token;
  // Whether the login holds a token the service has just issued; one that
  // is not kept is revoked again, so no usable login is left behind.
  bool fresh = true;
  if (o.tokenStdin) {
    // deviceRequested is true here only when --device was given explicitly, since --token-stdin
    // switches off the default.
    if (passwordOpts || deviceRequested || o.ci) {
      return base::Fail("--token-stdin cannot be combined with password, device, or CI login options");
    }
    VELMOR_ASSIGN(token.Token, readSecretInput(cmd, "token"));
    token.RegistryNamespace = o.registryNamespace;
    // This token was brought by the user and not issued by this login, so a later failure must not
    // revoke it.
    fresh = false;
  } else if (passwordOpts) {
    if (!o.registryNamespace.empty()) return base::Fail("--registry-namespace requires --token-stdin");
    // Reached with --password-stdin alone, which is enough to select password login.
    if (o.emailAddress.empty()) return base::Fail("--email-address is required when --password-stdin is provided");
    std::string password;
    if (o.passwordStdin) {
      VELMOR_ASSIGN(password, readSecretInput(cmd, "password"));
    } else {
      if (!deps.TTY) return base::Fail("terminal unavailable");
      VELMOR_ASSIGN(std::string typed, deps.TTY->ReadSecret(ctx, in, cmd.InFd(), cmd.ErrOrStderr()));
      password.assign(typed.data(), typed.size());
      std::fill(typed.begin(), typed.end(), '\0');
    }
    auto answer = client->LoginWithPassword(ctx, ferrowick::PasswordLoginOptions{
                                                     .EmailAddress = o.emailAddress,
                                                     .Password = password,
                                                     .Name = o.name,
                                                     .CI = o.ci,
                                                 });
    // Done before the answer is checked, so it happens for a refused login too.
    std::fill(password.begin(), password.end(), '\0');
    if (!answer) return base::Fail(answer.error());
    token = std::move(*answer);
  } else if (o.ci || deviceRequested) {
    if (!o.registryNamespace.empty()) return base::Fail("--registry-namespace requires --token-stdin");
    if (!deps.Clock) return base::Fail("clock unavailable");
    // The callback holds its own copy of the environment, so it does not depend on settled.
    DeviceLoginRequest req{
        .options = {.ReviewUploads = o.reviewUploads, .Name = o.name, .CI = o.ci},
        .open = [env = settled->env](const base::Context& c, std::string_view url) { return openBrowser(c, env, url); },
        .devOrigin = settled->env.Get("VELMOR_DEV_BROWSER_ORIGIN"),
    };
    VELMOR_ASSIGN(token, loginWithDevice(ctx, *deps.Clock, out, *client, req, apiURL));
  } else {
    // Reached only with --device=false and no other method chosen, because --ci has already gone
    // to the device branch.
    if (!o.registryNamespace.empty()) return base::Fail("--registry-namespace requires --token-stdin");
    if (!deps.BrowserAuth) return base::Fail("browser login unavailable");
    VELMOR_ASSIGN(token, deps.BrowserAuth->Login(ctx, application::BrowserAuthRequest{
                                                          .Service = client,
                                                          .Name = o.name,
                                                          .CI = o.ci,
                                                          .Output = &out,
                                                      }));
  }

  // Turns false when the stored login stays in use; the new token then served only to confirm the
  // account and is revoked.
  bool keepNew = true;
  auto dropFresh = [&]() {
    if (!fresh || token.Token.empty()) return;
    revokeUnkept(*client, token.Token);
  };
  ferrowick::Auth next = authFromToken(token, deps.RegistryHost);

  // Applies when the profile already has a login. The browser may be signed in to another account,
  // and storing that token would switch the profile's account unnoticed.
  if (o.reviewUploads && stored.found && !stored.auth.Token.empty()) {
    auto exact = deps.Auth->ExactAuthE(key);
    if (!exact) {
      dropFresh();
      return base::Fail(exact.error());
    }
    if (exact->found) {
      // Gathers the refusals in one function so that the caller has a single place to revoke the
      // new token.
      auto check = [&]() -> base::Status {
        auto plain = ferrowick::NewClientWithBaseURL(apiURL);
        auto storedWho = ferrowick::Whoami(plain, ctx, exact->auth.Token);
        if (!storedWho) {
          return base::Fail(base::Error::Wrap(storedWho.error(), "verify the existing CLI login before enabling reviews"));
        }
        auto newWho = ferrowick::Whoami(plain, ctx, token.Token);
        if (!newWho) {
          return base::Fail(base::Error::Wrap(newWho.error(), "verify the browser account before enabling reviews"));
        }
        // An empty ID counts as a mismatch; otherwise two answers without an ID would pass for the
        // same account.
        if (storedWho->ID.empty() || storedWho->ID != newWho->ID) {
          return base::Fail(
              "the browser account differs from the selected CLI profile; sign in with the same account or choose "
              "another profile");
        }
        if (!o.replace) {
          // Without --replace the old login is kept, so it must be able to do the work itself: a
          // CI login, or one with neither accepted scope, is refused.
          if (storedWho->IsCI || !hasAnyScope(storedWho->Scopes)) {
            return base::Fail(
                "the existing CLI login cannot upload reviews; choose another profile or explicitly replace the "
                "login with --replace");
          }
          // The save below then writes the existing login back, and the token just issued is
          // dropped.
          next = exact->auth;
          keepNew = false;
        }
        return base::Ok();
      };
      if (auto st = check(); !st) {
        dropFresh();
        return st;
      }
    }
  }

  // With --replace the entry is overwritten whatever it holds now. Otherwise the save goes through
  // only if the entry is still as it was read at the start, so a login made meanwhile in another
  // process is not lost.
  base::Status saved = o.replace ? deps.Auth->SetAuth(ctx, key, next)
                                 : deps.Auth->SetAuthCAS(ctx, key, stored.auth, stored.found, next);
  // The new token is revoked here whether or not the save succeeded, because it is not kept either
  // way. The call after a failed save covers the opposite case, so a token is revoked at most
  // once.
  if (!keepNew) dropFresh();
  if (!saved) {
    if (keepNew) dropFresh();
    base::Error err = saved.error();
    return base::Fail(base::Error::Wrapf(
        err, fmt::format("save login in profile {} (rerun login if the profile changed): {}",
                         base::Quote(choice.profile), err.message())));
  }
  // Selected only after the login is stored, so the settings never name a new profile without
  // credentials. If this step fails the login remains, and the message says so.
  if (choice.created) {
    const std::string& path = settled->settings.Path();
    const std::string& created = choice.profile;
    auto written = UpdateSettings(ctx, path, [&](Settings& s) -> base::Status {
      s.Set("profiles." + created + ".api-url", apiURL);
      s.Set("profile", created);
      return base::Ok();
    });
    if (!written) {
      base::Error err = written.error();
      return base::Fail(base::Error::Wrapf(
          err, fmt::format("login saved in profile {}, but could not select it: {}", base::Quote(created),
                           err.message())));
    }
  }

  out << "\n";
  if (choice.created) {
    out << fmt::format("Created and selected profile {}; preserved login in {}.\n", choice.profile, settled->profile);
  }
  out << fmt::format("Logged in to Velmor using profile {}.\n", choice.profile);
  // By now the login is stored; a failed write still makes the command fail, but undoes nothing.
  return base::FlushOutput(out);
}

// Having no stored login is a success. Otherwise the token is revoked at the service before the
// local copy goes.
base::Status runLogout(cli::Command& cmd, const logoutOptions& o) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const std::string& apiURL = settled->apiURL;
  auto deps = settled->app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  const base::Context& ctx = cmd.Context();

  std::string key = ferrowick::AuthKey(apiURL, settled->profile);
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, deps.Auth->StoredAuthE(key));
  // For the default API and profile an entry may also sit under the registry host. key changes
  // along with it, so that the removal below hits the entry that was found.
  if (!stored.found && key == ferrowick::AuthKey(build::kDefaultAPIURL, "default")) {
    VELMOR_ASSIGN(stored, deps.Auth->StoredAuthE(deps.RegistryHost));
    if (stored.found) key = deps.RegistryHost;
  }
  std::ostream& out = cmd.OutOrStdout();
  if (!stored.found) {
    out << "No Velmor login was configured.\n";
    out.flush();
    return base::Ok();
  }
  // Revoked first: if that fails the credentials stay, and logout can be tried again. In the
  // opposite order the token would be gone locally while still valid at the service.
  if (!o.localOnly && !stored.auth.Token.empty()) {
    if (!deps.Services) return base::Fail("service client unavailable");
    auto client = deps.Services->New(apiURL);
    if (!client) return base::Fail("service client unavailable");
    if (auto st = client->Revoke(ctx, stored.auth.Token); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "token revocation failed; local credentials preserved"));
    }
  }
  // Removes the entry only if it is still the one read above, so a login saved in the meantime
  // survives.
  VELMOR_TRY(deps.Auth->RemoveAuthCAS(ctx, key, stored.auth));
  out << "Logged out of Velmor.\n";
  return base::FlushOutput(out);
}

}  // namespace login_cmd

// Decides where a new login goes without disturbing one that exists. The given profile is used
// when it has no login or the caller wants to keep it; otherwise a free numbered name is found and
// returned with created set.
base::Result<LoginProfileChoice> loginProfile(const std::string& apiURL, const std::string& profile,
                                              const Settings& root, bool keepProfile,
                                              const application::App& app) {
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup current, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  // A token of nothing but white space counts as no login, so its profile is reused.
  if (keepProfile || !current.found || base::TrimSpace(current.auth.Token).empty()) {
    return LoginProfileChoice{.profile = profile};
  }
  // Read again from the file, so that profiles added since root was loaded are seen.
  Settings fresh(root.Path());
  VELMOR_TRY(fresh.ReadFile());
  // A name is free only if neither the settings nor the credential store knows it. For "default",
  // with default-2 in the settings and default-3 in the store, the result is default-4.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", profile, n);
    if (fresh.InConfig("profiles." + candidate)) continue;
    VELMOR_ASSIGN(ferrowick::AuthLookup taken, deps.Auth->StoredAuthE(ferrowick::AuthKey(apiURL, candidate)));
    if (taken.found) continue;
    fresh.Set("profiles." + candidate + ".api-url", apiURL);
    fresh.Set("profile", candidate);
    return LoginProfileChoice{.profile = candidate, .created = true, .fresh = std::move(fresh)};
  }
}

// Starts a device login, shows the user where to approve it and waits. With ReviewUploads the
// address is checked first, a browser is opened, and the granted scope is verified before the
// token is returned.
base::Result<ferrowick::TokenResponse> loginWithDevice(const base::Context& ctx, application::Clock& clock,
                                                       std::ostream& out, ferrowick::Service& client,
                                                       const DeviceLoginRequest& req, const std::string& apiURL) {
  VELMOR_ASSIGN(ferrowick::DeviceLogin dl, client.BeginLogin(ctx, req.options));
  // The complete form is preferred; the plain address serves when the service sends no complete
  // one.
  std::string url = dl.VerificationURIComplete.empty() ? dl.VerificationURI : dl.VerificationURIComplete;
  if (url.empty() || dl.UserCode.empty()) {
    return base::Fail("device login response was missing verification instructions");
  }
  if (!req.options.ReviewUploads) {
    // Both come from the service and are shown on a terminal.
    out << fmt::format("Open {}\n\nEnter code: {}\n\nWaiting for authentication...\n", review::reviewLine(url),
                       review::reviewLine(dl.UserCode));
    // Flushed before the wait; otherwise the instructions could sit in the buffer while the user
    // is expected to follow them.
    out.flush();
    return waitForLogin(ctx, clock, client, dl);
  }
  // Must come before the address is printed or opened, so a rejected one reaches neither the
  // terminal nor the browser.
  VELMOR_TRY(validateReviewApprovalURL(apiURL, url, dl.UserCode, req.devOrigin));
  out << fmt::format("Review permissions in your browser.\n{}\nCode: {}\n", review::reviewLine(url),
                     review::reviewLine(dl.UserCode));
  out.flush();
  if (req.open) {
    auto [openCtx, cancel] = base::Context::WithTimeout(ctx, login_cmd::kApprovalOpenTimeout);
    // The URL is printed already; a browser that does not open is no error.
    (void)req.open(openCtx, url);
    cancel();
  }
  VELMOR_ASSIGN(ferrowick::TokenResponse token, waitForLogin(ctx, clock, client, dl));
  // Compared word by word, so a longer scope that merely contains "reviews:upload" does not count.
  auto words = base::Fields(token.Scope);
  if (std::find(words.begin(), words.end(), "reviews:upload") == words.end()) {
    // The login is not used; do not leave it active.
    login_cmd::revokeUnkept(client, token.Token);
    return base::Fail("the service did not confirm review upload approval");
  }
  return token;
}

base::Result<ferrowick::TokenResponse> waitForLogin(const base::Context& ctx, application::Clock& clock,
                                                    ferrowick::Service& client, const ferrowick::DeviceLogin& dl) {
  // The service's numbers are bounded before they meet a clock: a code
  // lives at most an hour, and no wait outlasts the code.
  const std::chrono::seconds lifetime =
      dl.ExpiresIn > 0 ? std::chrono::seconds(std::min(dl.ExpiresIn, login_cmd::kMaxDeviceLifetime.count()))
                       : login_cmd::kDefaultDeviceLifetime;
  // Kept within the lifetime: with a code that lives 30 seconds and a poll interval of 60, the
  // wait is 30.
  const std::chrono::nanoseconds interval = std::min(ferrowick::PollInterval(dl.Interval), lifetime);
  const application::TimePoint deadline = clock.Now() + lifetime;
  // The wait ends on the application clock's deadline; the context's own
  // deadline is the same span of real time, for the polls themselves.
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, lifetime);
  // Cancels waitCtx on each way out of the function, the early returns included.
  struct Release {
    base::Context::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto ended = [&] { return waitCtx.Done() || clock.Now() >= deadline; };
  auto endError = [&]() -> base::Error {
    // The caller's context is asked first, so an interrupt is reported as such and not as an
    // expired login.
    if (base::Error e = ctx.Err()) return e;
    return base::Error::New("login expired before authentication completed");
  };
  while (!ended()) {
    // The first poll goes out at once; the interval is waited only between polls.
    auto token = client.PollToken(waitCtx, dl.DeviceCode);
    if (token) return token;
    // Comes before the error is examined, since a poll cut off by the deadline or an interrupt
    // fails too and should be reported as that.
    if (ended()) return base::Fail(endError());
    // Only a refusal by the user ends the wait early. Other errors, such as an approval still
    // pending or a request that failed, lead to another poll until the deadline.
    if (const auto* re = token.error().As<ferrowick::ResponseError>(); re != nullptr && re->Code == "access_denied") {
      return base::Fail("browser authorization declined");
    }
    std::shared_ptr<application::Timer> timer = clock.NewTimer(interval);
    if (!timer) return base::Fail("clock functions required");
    // A wait that did not fire was stopped by waitCtx, so the reason comes from endError.
    if (auto fired = timer->Wait(waitCtx); !fired) {
      timer->Stop();
      return base::Fail(endError());
    }
  }
  return base::Fail(endError());
}

// Accepts an approval address only if it has the expected path, carries the code shown to the user
// and lies on the API's own origin, with one exception for local development. Both the printed and
// the opened address depend on this check.
base::Status validateReviewApprovalURL(const std::string& apiURL, const std::string& approvalURL,
                                       const std::string& userCode, const std::string& devOrigin) {
  auto api = base::ParseURL(apiURL);
  auto approval = base::ParseURL(approvalURL);
  // The raw text is searched for '#' as well, because a bare one at the end leaves an empty
  // fragment after parsing.
  if (!api || !approval || approval->User || approval->Path != "/cli/authorize" ||
      approvalURL.find('#') != std::string::npos || !approval->Fragment.empty()) {
    return base::Fail("unexpected browser approval URL");
  }
  auto q = approval->Query();
  auto code = q.find("code");
  // Ties the address to the code printed beside it; a missing or empty parameter is refused too.
  if (code == q.end() || code->second.empty() || code->second.front() != userCode) {
    return base::Fail("unexpected browser approval URL");
  }
  if (approval->Scheme == api->Scheme && approval->Host == api->Host) return base::Ok();
  // The development origin counts only while the API itself is on a loopback host; for another API
  // the variable has no effect. It must be a bare https origin without user, path, query or
  // fragment, and the approval address must match its host.
  if (!devOrigin.empty() && login_cmd::isLoopbackHost(api->Hostname())) {
    auto origin = base::ParseURL(devOrigin);
    if (origin && origin->Scheme == "https" && !origin->Host.empty() && !origin->User &&
        (origin->Path.empty() || origin->Path == "/") && origin->RawQuery.empty() && !origin->ForceQuery &&
        origin->Fragment.empty() && devOrigin.find('#') == std::string::npos && approval->Scheme == "https" &&
        approval->Host == origin->Host) {
      return base::Ok();
    }
  }
  return base::Fail("browser approval is on a different origin from the Velmor API");
}

// Returns one line without its ending, or an error that names the label but never the content.
// Spaces are kept, as they may belong to a password.
base::Result<std::string> readSecretLine(std::istream& in, std::string_view label) {
  // One byte over the limit, so that input that is too long fills the buffer and shows itself.
  std::string buf(login_cmd::kMaxSecretBytes + 1, '\0');
  size_t got = 0;
  // A short read sets the end-of-file state, which ends the loop; gcount still counts the bytes of
  // that last read.
  while (got < buf.size() && in.good()) {
    in.read(buf.data() + got, static_cast<std::streamsize>(buf.size() - got));
    got += static_cast<size_t>(in.gcount());
  }
  // Only bad() is a real failure here; the fail and end-of-file bits are normal for input shorter
  // than the buffer.
  if (in.bad()) return base::Failf("read {}: input failed", label);
  buf.resize(got);
  if (got > login_cmd::kMaxSecretBytes) {
    std::fill(buf.begin(), buf.end(), '\0');
    return base::Failf("{} exceeds 64 KiB limit", label);
  }
  while (!buf.empty() && (buf.back() == '\r' || buf.back() == '\n')) buf.pop_back();
  // Line endings at the end were removed above, so one found now lies inside: "abc\r\n" gives
  // "abc", while "a\nb" is refused.
  if (buf.find_first_of("\r\n") != std::string::npos) {
    std::fill(buf.begin(), buf.end(), '\0');
    return base::Failf("{} must be a single line", label);
  }
  // Input of only line breaks ends up here as well.
  if (buf.empty()) return base::Failf("{} from standard input is empty", label);
  // Stored and sent as JSON text: bytes that are not UTF-8 would be
  // replaced on the way, and a different secret kept.
  if (!base::ValidUTF8(buf)) {
    std::fill(buf.begin(), buf.end(), '\0');
    return base::Failf("{} must be valid UTF-8", label);
  }
  return buf;
}

// The options object is shared between the flags, which write to it, and the run callback, which
// keeps it alive after this function returns.
std::unique_ptr<cli::Command> newLoginCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("login", "Authenticate with Velmor");
  cmd->example =
      "  velmor login\n"
      "  velmor login --name \"Fenn's MacBook Pro\"\n"
      "  velmor login --ci\n"
      "  printf '%s\\n' \"$VELMOR_TOKEN\" | velmor login --token-stdin --registry-namespace my-team\n"
      "  velmor login --email-address fenn@example.com\n"
      "  printf '%s\\n' \"$VELMOR_PASSWORD\" | velmor login --email-address fenn@example.com --password-stdin";
  cmd->args = cli::NoArgs;
  auto o = std::make_shared<login_cmd::loginOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->ci, "ci", "", false, "request a short-lived automation token");
  f.BoolVar(&o->device, "device", "", false, "use device login (default; --device=false uses a local browser callback)");
  f.BoolVar(&o->reviewUploads, "review-uploads", "", false, "request explicit source-upload approval in the browser");
  f.BoolVar(&o->replace, "replace", "", false, "replace the selected profile's existing login");
  f.StringVar(&o->name, "name", "", "", "friendly name for this client");
  f.StringVar(&o->emailAddress, "email-address", "", "", "email address for password login");
  f.BoolVar(&o->passwordStdin, "password-stdin", "", false, "read the password from standard input");
  f.BoolVar(&o->tokenStdin, "token-stdin", "", false,
            "read a service account or short-lived CI token from standard input");
  f.StringVar(&o->registryNamespace, "registry-namespace", "", "",
              "registry namespace for a service account or CI token");
  cmd->run = [o](cli::Command& c, const cli::Args&) { return login_cmd::runLogin(c, *o); };
  return cmd;
}

// Built like the login command, with the options shared between flag and callback. It takes no
// arguments; the profile and API come from the settled configuration.
std::unique_ptr<cli::Command> newLogoutCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("logout", "Log out of Velmor");
  cmd->example = "  velmor logout\n  velmor logout --local-only";
  cmd->args = cli::NoArgs;
  auto o = std::make_shared<login_cmd::logoutOptions>();
  cmd->Flags().BoolVar(&o->localOnly, "local-only", "", false, "remove local credentials without contacting Velmor");
  cmd->run = [o](cli::Command& c, const cli::Args&) { return login_cmd::runLogout(c, *o); };
  return cmd;
}

}  // namespace velmor::cmd
