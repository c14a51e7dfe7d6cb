// Registry clients for the publishing commands: the service's token
// endpoint as the bearer realm, the profile's stored token for the
// service's registry host only, Docker's credentials for every host, and
// one bearer-token cache shared by every client of the command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/registry.h"
#include "base/error.h"
#include "ferrowick/config_store.h"
#include "oci/credentials.h"
#include "oci/token_cache.h"

namespace velmor::publishing {

// The service's token endpoint for an API URL: trailing "/" removed, then
// a final "/api", then "/auth/registry" appended.
std::string RegistryAuthRealm(std::string_view apiURL);

// Answers the profile's token for exactly one registry host (byte for
// byte: no other port, no other letter case) and nothing for any other,
// so the service credential never reaches another registry.
class ScopedCredentialStore final : public oci::CredentialStore, public oci::ContextCredentialStore {
 public:
  ScopedCredentialStore(std::string registry, std::string token)
      : registry_(std::move(registry)), token_(std::move(token)) {}
  std::optional<oci::Credentials> Credentials(std::string_view host) const override;
  std::optional<oci::Credentials> CredentialsContext(const base::Context&, std::string_view host) const override {
    return Credentials(host);
  }

 private:
  std::string registry_;
  std::string token_;
};

// The stored service credential of (API URL, profile) for the registry
// host, or not found.
using StoredCredentialLookup =
    std::function<base::Result<ferrowick::AuthLookup>(const std::string& apiURL, const std::string& profile)>;

class RegistryFactory final : public application::RegistryFactory {
 public:
  RegistryFactory(StoredCredentialLookup stored, std::string host, oci::CredentialStorePtr docker,
                  std::shared_ptr<oci::BearerTokenCache> tokens)
      : stored_(std::move(stored)), host_(std::move(host)), docker_(std::move(docker)), tokens_(std::move(tokens)) {}

  base::Result<std::shared_ptr<application::OCIRegistry>> New(const std::string& apiURL,
                                                              const std::string& profile) override;

 private:
  StoredCredentialLookup stored_;
  std::string host_;
  oci::CredentialStorePtr docker_;
  std::shared_ptr<oci::BearerTokenCache> tokens_;
};

}  // namespace velmor::publishing
