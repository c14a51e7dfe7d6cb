// The trust signature of a pulled package: the official signature, else
// the team's namespace signature, fetched from the registry, verified and
// stored beside the package.
//
// Two kinds of failure: a signature that cannot be checked here (none
// attached, an unknown format, key or root, trust unavailable from this
// registry, no login, a service or registry failure) only costs the
// package its stored trust, and the pull warns; a signature that can be
// checked and fails (its Ed25519 signature, its subject digest, the
// repository it was made for, its delegation) is rejected, and the pull
// fails before any reference names the package.
#pragma once

#include <ostream>
#include <string>

#include "application/application.h"
#include "application/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "oci/reference.h"
#include "officialsig/officialsig.h"

namespace velmor::cmd {

// The sentinel every rejected signature carries.
const base::Error& errSignatureRejected();

struct TrustRequest {
  std::string digest;
  oci::Reference ref;
  std::string apiURL;
  std::string profile;
  // The keyring of official signatures (the built-in one in the program).
  const officialsig::Keyring* keyring = nullptr;
  // The service's own registry host, the built-in one.
  std::string defaultRegistryHost;
  // Where the confirmation lines go; null discards them.
  std::ostream* progress = nullptr;
};

// Fetches, verifies and stores the official signature, else the namespace
// signature: "official: %v; namespace: %v" when neither is stored. An
// error that Is errSignatureRejected fails the pull; any other is a
// warning.
base::Status fetchAndStoreArtifactTrust(const base::Context& ctx, application::OCIRegistry& registry,
                                        const application::Dependencies& deps, const TrustRequest& req);

// Whether the repository already holds a signature of the digest that
// verifies now: official, or namespace under the root the service names
// today (asked only for a registry that has namespace trust and a login).
bool hasVerifiedTrust(const base::Context& ctx, const application::Dependencies& deps, const TrustRequest& req);

}  // namespace velmor::cmd
