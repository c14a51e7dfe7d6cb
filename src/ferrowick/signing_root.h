// The root key that signs namespaces in the service's registry.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

// The namespace-signing root as the service publishes it; not validated
// here (the signature verification that uses it checks the key).
struct SigningRoot {
  std::string KeyID;      // keyId
  std::string PublicKey;  // publicKey: the Ed25519 public key in base64
};

// GET /v1/registry/sign/root with the token. A non-2xx answer fails with
// "namespace trust root request failed: <status line>" and no service
// error value.
base::Result<SigningRoot> NamespaceTrustRoot(const Client& c, const base::Context& ctx, std::string_view token);

}  // namespace velmor::ferrowick
