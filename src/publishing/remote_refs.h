// The texts of remote references as pull and push choose them: short
// references into the public catalog, loopback and hosted-namespace
// registry hosts, whether a reference names its registry, and the default
// reference a package is pushed to under a namespace.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace velmor::ferrowick {
struct Auth;
struct WhoamiResponse;
}  // namespace velmor::ferrowick

namespace velmor::publishing {

// The lower-case category names that make a two-segment reference a short
// reference into the public catalog.
const std::set<std::string, std::less<>>& CatalogCategories();

// The text with the catalog alias applied ("depot/ci" is "ci/depot") and,
// for a catalog short reference, "library/" in front; otherwise the
// trimmed text.
std::string CanonicalCatalogReference(std::string_view text);

// Whether a host (with or without port, brackets allowed) is loopback:
// "localhost" in any case, 127.0.0.0/8 or ::1.
bool HasLocalhostPort(std::string_view host);

// Whether namespace trust can come from a registry: the service's own
// registry (defaultHost, the built-in one) or a loopback host.
bool IsHostedNamespaceRegistry(std::string_view host, std::string_view defaultHost);

// Whether a reference names its registry: a first path segment with "."
// or ":" in it, or "localhost"; never a bare name.
bool HasExplicitRegistry(std::string_view reference);

// The last "/"-segment of a name, trimmed, or "ziruvovod" when empty.
std::string ManifestNameForRemote(std::string_view name);

// Lower-cased and trimmed, every run of characters outside a-z, 0-9, "-",
// "." and "_" one "-" (not after a kept "-"), then "-" and "." trimmed.
std::string CleanRegistryNamespace(std::string_view text);

// registry "/" [namespace "/"] name ":" version (or "latest").
std::string DefaultRegistryPushRef(std::string_view registry, std::string_view ns, std::string_view name,
                                   std::string_view version);

// The first non-blank of the configured namespace and the credential's
// registry namespace, namespace and team, untrimmed.
std::string RegistryNamespaceFromAuth(std::string_view configured, const ferrowick::Auth& auth);

// The first non-blank namespace the account offers: its registry
// namespace, namespace, team slug and name, organisation slug and name,
// then each team's slug or name; "" when none.
std::string RegistryNamespaceFromAccount(const ferrowick::WhoamiResponse& account);

}  // namespace velmor::publishing
