/*
 * Reports the selected profile and service and, when a real login is stored, the account the
 * service returns for it. RunWhoami validates the format, looks up the login and checks its expiry
 * locally before it asks the service, then collects the result in an identityInfo that
 * IdentityJSON or WriteText renders. Having no login is a normal result with the status
 * "anonymous". An expired login or a failed request ends the command with an error before anything
 * is printed.
 */
#include "cmd/accounts/whoami.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/publishing_output.h"
#include "review/text.h"
#include "cmd/settled.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "ferrowick/response_error.h"
#include "http/http.h"

namespace velmor::cmd {

namespace {

// Becomes the deadline of the account request, so a service that doesn't answer can't hold the
// command up for longer.
constexpr std::chrono::seconds kWhoamiTimeout{5};

// An empty value leaves no key at all, so readers of the JSON must take a missing key as empty.
void PutText(base::JSON& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

// A team with no values gives an empty object, not null, which keeps "team" and "organization"
// objects in the output.
base::JSON TeamJSON(const ferrowick::Team& t) {
  base::JSON obj = base::JSON::object();
  PutText(obj, "id", t.ID);
  PutText(obj, "name", t.Name);
  PutText(obj, "slug", t.Slug);
  return obj;
}

// The JSON form of the account: empty members left out, except the team,
// organization and subscription records, which are always written.
base::JSON whoamiAccountJSON(const ferrowick::WhoamiResponse& a) {
  base::JSON obj = base::JSON::object();
  PutText(obj, "type", a.Type);
  // The key appears only when true; its absence means false.
  if (a.IsCI) obj["is_ci"] = true;
  if (!a.Scopes.empty()) obj["scopes"] = a.Scopes;
  PutText(obj, "id", a.ID);
  PutText(obj, "name", a.Name);
  PutText(obj, "email", a.Email);
  PutText(obj, "email_address", a.EmailAddress);
  PutText(obj, "registry_namespace", a.RegistryNamespace);
  PutText(obj, "namespace", a.Namespace);
  obj["team"] = TeamJSON(a.Team);
  if (!a.Teams.empty()) {
    base::JSON teams = base::JSON::array();
    for (const auto& t : a.Teams) teams.push_back(TeamJSON(t));
    obj["teams"] = std::move(teams);
  }
  obj["organization"] = TeamJSON(a.Organization);
  base::JSON sub = base::JSON::object();
  PutText(sub, "name", a.Subscription.Name);
  PutText(sub, "plan", a.Subscription.Plan);
  PutText(sub, "status", a.Subscription.Status);
  obj["subscription"] = std::move(sub);
  return obj;
}

// Account is set exactly when Status is "authenticated". ExpiresAt is the stored text and can be
// empty even then, for a login without an expiry.
struct identityInfo {
  std::string Profile;
  std::string Service;
  std::string Status;
  std::optional<ferrowick::WhoamiResponse> Account;
  std::string ExpiresAt;
};

// Account text is kept here as the service sent it, whereas WriteText filters it for the terminal.
base::JSON IdentityJSON(const identityInfo& info) {
  base::JSON obj = base::JSON::object();
  obj["profile"] = info.Profile;
  obj["service"] = info.Service;
  obj["status"] = info.Status;
  if (info.Account) obj["account"] = whoamiAccountJSON(*info.Account);
  PutText(obj, "expires_at", info.ExpiresAt);
  return obj;
}

// The filtered first of two service texts that is not empty once filtered.
std::string FirstFilteredLine(std::string_view preferred, std::string_view fallback) {
  // Emptiness is tested after filtering, so a preferred text that the filter reduces to nothing
  // still gives way to the fallback.
  std::string line = review::reviewLine(preferred);
  return line.empty() ? review::reviewLine(fallback) : line;
}

void WriteText(std::ostream& out, const identityInfo& info) {
  out << fmt::format("Profile: {}\nService: {}\n", info.Profile, info.Service);
  // Without an account the report ends here, after the profile and service lines.
  if (!info.Account) {
    out << "You're using Velmor without an account.\nScrutin is available; log in to use Deep review.\n";
    return;
  }
  const auto& a = *info.Account;
  // Every account field is the service's text on its way to a terminal.
  const std::string name = review::reviewLine(a.Name);
  const std::string email = FirstFilteredLine(a.Email, a.EmailAddress);
  const std::string id = review::reviewLine(a.ID);
  std::string who;
  // With both values the line reads `name <email>`; otherwise the email, the name and then the ID
  // are tried in that order, and the fixed phrase keeps the sentence whole when all are empty.
  if (!name.empty() && !email.empty()) {
    who = name + " <" + email + ">";
  } else if (!email.empty()) {
    who = email;
  } else if (!name.empty()) {
    who = name;
  } else if (!id.empty()) {
    who = id;
  } else {
    who = "your account";
  }
  out << fmt::format("Signed in as {}.\n", who);
  if (std::string type = review::reviewLine(a.Type); !type.empty()) {
    // For example, a type "service_account" prints as "service account"; the JSON form keeps the
    // underscore.
    std::replace(type.begin(), type.end(), '_', ' ');
    out << fmt::format("Account type: {}\n", type);
  }
  const std::string team = FirstFilteredLine(a.Team.Name, a.Team.Slug);
  if (!team.empty()) out << fmt::format("Team: {}\n", team);
  std::string plan = FirstFilteredLine(a.Subscription.Plan, a.Subscription.Name);
  if (!plan.empty()) {
    const std::string status = review::reviewLine(a.Subscription.Status);
    // Plan "Pro" with status "active" prints "Pro (active)". A status without a plan isn't
    // printed.
    if (!status.empty()) plan += " (" + status + ")";
    out << fmt::format("Plan: {}\n", plan);
  }
  if (!info.ExpiresAt.empty()) out << fmt::format("Login expires: {}\n", info.ExpiresAt);
}

base::Status RunWhoami(cli::Command& cmd, const std::string& formatFlag) {
  // An unusable format ends the command before the credential store or the service is touched.
  VELMOR_ASSIGN(std::string format, validateFormat(formatFlag, false));
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  // These references point into the settled object, which the shared pointer above keeps alive
  // until the function returns.
  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  auto deps = settled->app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");

  std::string key = ferrowick::AuthKey(apiURL, profile);
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, deps.Auth->StoredAuthE(key));
  // The second lookup is limited to the default service with the default profile, so no other
  // combination can pick up that older login.
  if (!stored.found && key == ferrowick::AuthKey(build::kDefaultAPIURL, "default")) {
    // Where releases before profiles kept the login of the default service.
    VELMOR_ASSIGN(stored, deps.Auth->StoredAuthE(deps.RegistryHost));
  }

  identityInfo info{profile, apiURL, "anonymous", std::nullopt, ""};
  const std::string token = base::TrimSpace(stored.auth.Token);
  // A blank or anonymous token counts as not signed in: no request is made and the status stays
  // "anonymous".
  if (stored.found && !token.empty() && !ferrowick::IsAnonymousToken(token)) {
    const std::string& expiresAt = stored.auth.ExpiresAt;
    // An empty expiry skips the local check; one that can't be parsed is an error instead of being
    // treated as unlimited.
    if (!expiresAt.empty()) {
      auto expiry = base::ParseRFC3339(expiresAt);
      if (!expiry) {
        return base::Failf("profile {} has an invalid login expiration; log in again", base::Quote(profile));
      }
      // The clock from the dependencies is used when there is one, otherwise the system time.
      auto now = deps.Clock ? deps.Clock->Now() : std::chrono::system_clock::now();
      // The login must expire strictly later than now: at the exact moment of expiry it already
      // counts as expired.
      if (!(base::Time::FromSys(now) < *expiry)) {
        return base::Failf("login for profile {} has expired; run velmor login --profile {}", base::Quote(profile),
                           profile);
      }
    }
    auto client = ferrowick::NewClientWithBaseURL(apiURL);
    auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kWhoamiTimeout);
    auto account = ferrowick::Whoami(client, ctx, stored.auth.Token);
    // The request has finished by now, so cancelling just releases the timeout, on the failure
    // path as well.
    cancel();
    if (!account) {
      // The service URL is redacted before it enters the message, and wrapping keeps the original
      // error as the cause.
      base::Error err = account.error();
      return base::Fail(base::Error::Wrapf(err, fmt::format("could not verify account for profile {} at {}: {}",
                                                            base::Quote(profile), http::RedactURL(apiURL),
                                                            err.message())));
    }
    info.Status = "authenticated";
    info.Account = std::move(*account);
    info.ExpiresAt = expiresAt;
  }

  std::ostream& out = cmd.OutOrStdout();
  if (format == "json") return writeJSONVersion(out, 1, "whoami", IdentityJSON(info));
  WriteText(out, info);
  // The flush result is the command's result, so output that could not be written makes the
  // command fail.
  return base::FlushOutput(out);
}

}  // namespace

std::unique_ptr<cli::Command> newWhoamiCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("whoami", "Show your account and selected connection profile");
  cmd->example = "  velmor whoami\n  velmor whoami --profile anonymous-local\n  velmor whoami --profile work --format json";
  cmd->args = cli::NoArgs;
  // The flag holds a raw pointer to this string while the run function holds a shared one, which
  // keeps the string alive after this function returns.
  auto format = std::make_shared<std::string>();
  cmd->Flags().StringVar(format.get(), "format", "", "text", "output format: text or json");
  cmd->run = [format](cli::Command& c, const cli::Args&) { return RunWhoami(c, *format); };
  return cmd;
}

}  // namespace velmor::cmd
