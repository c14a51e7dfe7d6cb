/*
 * Fetches the namespace-signing root in one GET and decodes it, returning the first step that
 * fails as the error.
 */
#include "ferrowick/signing_root.h"
#include "ferrowick/signing_root_json.h"

#include <fmt/format.h>

#include "base/json.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

base::Result<SigningRoot> NamespaceTrustRoot(const Client& c, const base::Context& ctx, std::string_view token) {
  // Checked first, so a bad base URL fails before the token is put into a request.
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  VELMOR_ASSIGN(Response resp, c.Do(ctx, c.newRequest("GET", "/v1/registry/sign/root", token)));
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    return base::Failf("namespace trust root request failed: {}", resp.Status);
  }
  VELMOR_ASSIGN(JSONValue answer, decodeLimited(resp));
  SigningRoot out;
  VELMOR_TRY(base::Decode(answer, out));
  return out;
}

}  // namespace velmor::ferrowick
