#include "ferrowick/setup.h"
#include "ferrowick/setup_json.h"

namespace velmor::ferrowick {

namespace {

// The activation-report format this program writes; the service may ask
// for another, which then counts as off.
constexpr int64_t kActivationReportingVersion = 2;

struct setupGrantAnswer {
  std::string url;
  bool activationReporting = false;
  int64_t activationReportingVersion = 0;
};

base::Status DecodeJSON(base::ObjectReader& r, setupGrantAnswer& a) {
  r.Field("url", a.url);
  r.Field("activationReporting", a.activationReporting);
  r.Field("activationReportingVersion", a.activationReportingVersion);
  return r.Finish();
}

}  // namespace

JSONValue EncodeManagedSetupRequest(const ManagedSetupRequest& r) {
  JSONValue j = JSONValue::object();
  j["resumable"] = r.Resumable;
  if (r.AnonymousAllowed) j["anonymousAllowed"] = true;
  if (r.PortableState) j["portableState"] = true;
  j["request"] = r.Request;
  j["codeChallenge"] = r.CodeChallenge;
  j["callback"] = r.Callback;
  j["profile"] = r.Profile;
  j["api"] = r.API;
  j["allRepositories"] = r.AllRepositories;
  JSONValue repos = JSONValue::array();
  for (const auto& repo : r.Repositories) {
    JSONValue e = JSONValue::object();
    e["mainCheckout"] = repo.MainCheckout;
    e["checkout"] = repo.Checkout;
    if (repo.AlreadyGranted) e["alreadyGranted"] = true;
    repos.push_back(std::move(e));
  }
  j["repositories"] = std::move(repos);
  j["agents"] = r.Agents;
  return j;
}

base::Status DecodeJSON(base::ObjectReader& r, ManagedSetupResponse& v) {
  r.Field("url", v.URL);
  r.Field("expiresIn", v.ExpiresIn);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, ManagedSetupResult& v) {
  r.Field("scope", v.Scope);
  r.Field("token", v.Token);
  r.Field("client_id", v.ClientID);
  r.Field("expires_at", v.ExpiresAt);
  r.Field("registry_namespace", v.RegistryNamespace);
  r.Field("namespace", v.Namespace);
  r.Field("team", v.Team);
  r.Field("anonymous", v.Anonymous);
  r.Field("state", v.State);
  r.Field("account_id", v.AccountID);
  r.Field("portable_state", v.PortableState);
  return r.Finish();
}

base::Result<SetupGrant> PostSetupGrant(const Client& c, const base::Context& ctx, std::string_view token,
                                        const JSONValue& body) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants", body, token, &answer));
  setupGrantAnswer a;
  VELMOR_TRY(base::Decode(answer, a));
  return SetupGrant{
      .URL = a.url,
      .ActivationReporting = a.activationReporting && a.activationReportingVersion == kActivationReportingVersion,
  };
}

base::Result<ManagedSetupResponse> CreateManagedSetup(const Client& c, const base::Context& ctx,
                                                      std::string_view token, const ManagedSetupRequest& req) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants", EncodeManagedSetupRequest(req), token, &answer));
  ManagedSetupResponse out;
  VELMOR_TRY(base::Decode(answer, out));
  return out;
}

base::Result<ManagedSetupResult> PollManagedSetup(const Client& c, const base::Context& ctx,
                                                  std::string_view request, std::string_view codeVerifier) {
  JSONValue body = JSONValue::object();
  body["request"] = std::string(request);
  body["codeVerifier"] = std::string(codeVerifier);
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants/poll", body, "", &answer));
  ManagedSetupResult out;
  VELMOR_TRY(base::Decode(answer, out));
  return out;
}

}  // namespace velmor::ferrowick
