/*
 * Turns what a user types, or an account offers, into the text of a remote reference. Decisions
 * about a reference's registry or catalog category rest on its name part, so a tag or digest
 * cannot sway them. The push reference builds on the same checks, falling back to the last segment
 * when a name carries a registry of its own. The code works on text alone and keeps no state
 * beyond a constant category set.
 */
#include "publishing/remote_refs.h"

#include "base/text.h"
#include "ferrowick/accounts.h"
#include "ferrowick/config_store.h"
#include "http/http.h"

namespace velmor::publishing {

namespace remote_refs {

// The name part of a reference: before the first "@", without a tag.
std::string_view NamePart(std::string_view text) {
  // Without an "@", find gives npos and substr keeps the whole text.
  std::string_view name = text.substr(0, text.find('@'));
  const size_t colon = name.rfind(':');
  const size_t slash = name.rfind('/');
  // A colon before the last slash belongs to a port, not a tag: "localhost:5000/foo" stays whole,
  // while "localhost:5000/a:1" loses ":1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = name.substr(0, colon);
  }
  return name;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string TrimSlashes(std::string_view s) { return base::TrimRight(base::TrimLeft(s, "/"), "/"); }

}  // namespace remote_refs

const std::set<std::string, std::less<>>& CatalogCategories() {
  // Entries must be lower case, because the lookup lowers the segment first.
  static const std::set<std::string, std::less<>> categories = {
      "cloud", "ci", "container", "deps", "factory", "go", "infra", "lang", "meta", "review", "security", "web"};
  return categories;
}

std::string CanonicalCatalogReference(std::string_view input) {
  std::string text = base::TrimSpace(input);
  constexpr std::string_view kAlias = "depot/ci";
  if (text == kAlias) {
    // The alias becomes a "ci" name, which the category test below then puts under "library/".
    text = "ci/depot";
  } else if (text.starts_with(kAlias) && (text[kAlias.size()] == ':' || text[kAlias.size()] == '@')) {
    text = "ci/depot" + text.substr(kAlias.size());
  }
  const std::vector<std::string> segments = base::Split(remote_refs::NamePart(text), "/");
  // Only the comparison is lowered, so "Security/foo:1.0" gives "library/Security/foo:1.0". A
  // result has three segments, so a second pass leaves it alone.
  if (segments.size() == 2 && CatalogCategories().contains(base::ToLower(segments[0]))) return "library/" + text;
  return text;
}

bool HasLocalhostPort(std::string_view host) { return http::IsLoopbackHost(host); }

bool IsHostedNamespaceRegistry(std::string_view host, std::string_view defaultHost) {
  const std::string h = base::ToLower(base::TrimSpace(host));
  // Only host is normalised; defaultHost has to arrive lower-case and trimmed to match.
  return h == defaultHost || h == "localhost" || HasLocalhostPort(h);
}

bool HasExplicitRegistry(std::string_view reference) {
  const std::string_view name = remote_refs::NamePart(reference);
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = name.substr(0, slash);
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost";
}

std::string ManifestNameForRemote(std::string_view name) {
  const size_t slash = name.rfind('/');
  std::string last = base::TrimSpace(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return last.empty() ? "ziruvovod" : last;
}

std::string CleanRegistryNamespace(std::string_view text) {
  const std::string lowered = base::ToLower(base::TrimSpace(text));
  std::string out;
  for (const char c : lowered) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (kept) {
      // A "-" from the input is kept even after another, so "acme--corp" keeps both.
      out += c;
    } else if (out.empty() || out.back() != '-') {
      // Every byte of a multi-byte character lands here, so the character
      // and any run around it become one "-".
      out += '-';
    }
  }
  return base::TrimRight(base::TrimLeft(out, "-."), "-.");
}

std::string DefaultRegistryPushRef(std::string_view registry, std::string_view ns, std::string_view rawName,
                                   std::string_view version) {
  std::string name = remote_refs::TrimSlashes(base::TrimSpace(rawName));
  // A foreign registry or "local/" prefix means nothing at the target, so
  // "other.example/x/reviewer" shrinks to "reviewer", losing "x" too.
  if (name.empty() || HasExplicitRegistry(name) || name.starts_with("local/")) name = ManifestNameForRemote(name);
  const std::string space = remote_refs::TrimSlashes(ns);
  // Avoids doubling the namespace: "acme-corp/reviewer" under "acme-corp" stays as it is. The
  // added "/" keeps "acme-corp2/x" from counting as already inside "acme-corp".
  if (!space.empty() && space != name && !name.starts_with(space + "/")) name = space + "/" + name;
  return base::TrimRight(registry, "/") + "/" + name + ":" + (version.empty() ? std::string("latest") : std::string(version));
}

std::string RegistryNamespaceFromAuth(std::string_view configured, const ferrowick::Auth& auth) {
  for (std::string_view candidate : {configured, std::string_view(auth.RegistryNamespace),
                                     std::string_view(auth.Namespace), std::string_view(auth.Team)}) {
    if (!remote_refs::Blank(candidate)) return std::string(candidate);
  }
  return "";
}

std::string RegistryNamespaceFromAccount(const ferrowick::WhoamiResponse& account) {
  // Pointers into account let the list be walked without copying each string.
  for (const std::string* candidate :
       {&account.RegistryNamespace, &account.Namespace, &account.Team.Slug, &account.Team.Name,
        &account.Organization.Slug, &account.Organization.Name}) {
    if (!remote_refs::Blank(*candidate)) return *candidate;
  }
  for (const ferrowick::Team& team : account.Teams) {
    // Both fields of one team are tried before the next team, so an earlier team's name beats a
    // later team's slug.
    if (!remote_refs::Blank(team.Slug)) return team.Slug;
    if (!remote_refs::Blank(team.Name)) return team.Name;
  }
  return "";
}

}  // namespace velmor::publishing
