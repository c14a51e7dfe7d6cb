/*
 * Sends setup grants and polls for a managed task's approval, each as one JSON POST whose answer
 * is decoded into a record. Both grant functions post to the same path but read different answers:
 * PostSetupGrant keeps the activation reporting fields, CreateManagedSetup the expiry. A failed
 * request or decode ends the call with that error.
 */
#include "ferrowick/setup.h"
#include "ferrowick/setup_json.h"

namespace velmor::ferrowick {

namespace {

// The activation-report format this program writes; the service may ask
// for another, which then counts as off.
constexpr int64_t kActivationReportingVersion = 2;

// The defaults already mean off, since version 0 does not equal 2.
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

base::Result<SetupGrant> PostSetupGrant(const Client& c, const base::Context& ctx, std::string_view token,
                                        const JSONValue& body) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants", body, token, &answer));
  setupGrantAnswer a;
  VELMOR_TRY(base::Decode(answer, a));
  // The flag counts only with the matching version: true with version 1 gives false, true with
  // version 2 gives true.
  return SetupGrant{
      .URL = a.url,
      .ActivationReporting = a.activationReporting && a.activationReportingVersion == kActivationReportingVersion,
  };
}

base::Result<ManagedSetupResponse> CreateManagedSetup(const Client& c, const base::Context& ctx,
                                                      std::string_view token, const ManagedSetupRequest& req) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants", base::EncodeValue(req), token, &answer));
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
  // The empty token leaves the request without authorisation, so request and codeVerifier alone
  // say whose approval is collected.
  VELMOR_TRY(c.postJSON(ctx, "/v1/setup/grants/poll", body, "", &answer));
  ManagedSetupResult out;
  VELMOR_TRY(base::Decode(answer, out));
  return out;
}

}  // namespace velmor::ferrowick
