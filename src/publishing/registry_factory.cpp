/*
 * Builds registry clients whose token endpoint derives from the API URL and whose credentials come
 * from an ordered chain. The stored token is tied to the factory's host, and clients share the
 * factory's token cache.
 */
#include "publishing/registry_factory.h"

#include "base/url.h"
#include "oci/registry.h"

namespace velmor::publishing {

std::string RegistryAuthRealm(std::string_view apiURL) {
  while (apiURL.ends_with('/')) apiURL.remove_suffix(1);
  if (apiURL.ends_with("/api")) apiURL.remove_suffix(4);
  return std::string(apiURL) + "/auth/registry";
}

std::optional<oci::Credentials> ScopedCredentialStore::Credentials(std::string_view host) const {
  if (host != registry_ || token_.empty()) return std::nullopt;
  return oci::Credentials{.Username = "", .Password = "", .Token = token_};
}

base::Result<std::shared_ptr<application::OCIRegistry>> RegistryFactory::New(const std::string& apiURL,
                                                                              const std::string& profile) {
  auto client = oci::NewHTTPRegistry();
  client->TokenCache = tokens_;
  const std::string realm = RegistryAuthRealm(apiURL);
  client->BearerRealm = realm;
  client->BearerService = host_;
  // An unparsable realm or one without a host adds no authority entry.
  if (auto u = base::ParseURL(realm); u && !u->Host.empty()) {
    client->TokenAuthorities[host_] = oci::TokenAuthority{u->Scheme + "://" + u->Host, host_};
  }
  // A lookup error ends here, without falling back to Docker's credentials.
  VELMOR_ASSIGN(ferrowick::AuthLookup found, stored_(apiURL, profile));
  auto chain = std::make_shared<oci::ChainCredentialStore>();
  // Goes first, ahead of Docker's store.
  if (found.found) chain->Stores.push_back(std::make_shared<ScopedCredentialStore>(host_, found.auth.Token));
  chain->Stores.push_back(docker_);
  client->Credentials = chain;
  return application::NewOCIRegistry(client);
}

}  // namespace velmor::publishing
