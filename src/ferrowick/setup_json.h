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

JSONValue EncodeManagedSetupRequest(const ManagedSetupRequest& r);
base::Status DecodeJSON(base::ObjectReader& r, ManagedSetupResponse& v);
base::Status DecodeJSON(base::ObjectReader& r, ManagedSetupResult& v);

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
