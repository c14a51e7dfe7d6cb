// The wire forms of the setup records, and setup grants whose body the caller
// gives in its wire form.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/setup.h"

namespace velmor::ferrowick {

template <class V, base::RecordOf<ManagedSetupRepository> R>
void JSONFields(V& v, R& r) {
  v("mainCheckout", r.MainCheckout);
  v("checkout", r.Checkout);
  v("alreadyGranted", r.AlreadyGranted, base::kOmitEmpty);
}

template <class V, base::RecordOf<ManagedSetupRequest> R>
void JSONFields(V& v, R& r) {
  v("resumable", r.Resumable);
  v("anonymousAllowed", r.AnonymousAllowed, base::kOmitEmpty);
  v("portableState", r.PortableState, base::kOmitEmpty);
  v("request", r.Request);
  v("codeChallenge", r.CodeChallenge);
  v("callback", r.Callback);
  v("profile", r.Profile);
  v("api", r.API);
  v("allRepositories", r.AllRepositories);
  v("repositories", r.Repositories);
  v("agents", r.Agents);
}

template <class V, base::RecordOf<ManagedSetupResponse> R>
void JSONFields(V& v, R& r) {
  v("url", r.URL);
  v("expiresIn", r.ExpiresIn);
}

template <class V, base::RecordOf<ManagedSetupResult> R>
void JSONFields(V& v, R& r) {
  v("scope", r.Scope);
  v("token", r.Token);
  v("client_id", r.ClientID);
  v("expires_at", r.ExpiresAt);
  v("registry_namespace", r.RegistryNamespace);
  v("namespace", r.Namespace);
  v("team", r.Team);
  v("anonymous", r.Anonymous);
  v("state", r.State);
  v("account_id", r.AccountID);
  v("portable_state", r.PortableState);
}

// POST /v1/setup/grants with a body already in its wire form.
base::Result<SetupGrant> PostSetupGrant(const Client& c, const base::Context& ctx, std::string_view token,
                                        const JSONValue& body);

// A setup grant body of the caller's own type: it gives its wire form with
// ToJSON and may offer SetActivationReporting to learn whether the service
// turned activation reporting on.
template <class Body>
concept SetupGrantBody = requires(const Body& b) {
  { b.ToJSON() } -> std::convertible_to<JSONValue>;
};

// POST /v1/setup/grants; returns the approval page's URL (possibly empty:
// the caller decides).
template <SetupGrantBody Body>
base::Result<std::string> CreateSetupGrant(const Client& c, const base::Context& ctx, std::string_view token,
                                           Body& body) {
  VELMOR_ASSIGN(SetupGrant grant, PostSetupGrant(c, ctx, token, body.ToJSON()));
  if constexpr (requires { body.SetActivationReporting(true); }) {
    body.SetActivationReporting(grant.ActivationReporting);
  }
  return grant.URL;
}

}  // namespace velmor::ferrowick
