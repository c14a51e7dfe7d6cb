/*
 * Picks the project slug a command works with and provides the two lookups behind it.
 * resolveReviewProject tries the given name, then the stored default checked against the service's
 * list, then a sole project, and fails if none fits.
 */
#include "cmd/accounts/project_resolve.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ferrowick/config_store.h"

namespace velmor::cmd {

base::Result<std::shared_ptr<defaultProjectStore>> projectDefaults(const std::shared_ptr<application::AuthStore>& auth) {
  if (auto direct = std::dynamic_pointer_cast<defaultProjectStore>(auth)) return direct;
  return base::Fail("credential store does not support default projects");
}

base::Result<std::vector<ferrowick::Team>> accessibleProjects(const base::Context& ctx, const std::string& token,
                                                              const ferrowick::Client& client) {
  VELMOR_ASSIGN(ferrowick::WhoamiResponse who, ferrowick::Whoami(client, ctx, token));
  // With no list, the single team counts if it has a slug; failing that, the result is an empty
  // list, not an error.
  if (who.Teams.empty() && !who.Team.Slug.empty()) return std::vector<ferrowick::Team>{who.Team};
  return std::move(who.Teams);
}

base::Result<std::string> resolveReviewProject(const base::Context& ctx, const std::string& apiURL,
                                               const std::string& profile, const std::string& project,
                                               const application::Dependencies& deps, const std::string& token) {
  std::string given = base::TrimSpace(project);
  // Returned as given, trimmed, before the store or the service is asked.
  if (!given.empty()) return given;
  VELMOR_ASSIGN(auto store, projectDefaults(deps.Auth));
  VELMOR_ASSIGN(std::string stored, store->DefaultProject(ferrowick::AuthKey(apiURL, profile)));
  auto client = ferrowick::NewClientWithBaseURL(apiURL);
  VELMOR_ASSIGN(std::vector<ferrowick::Team> projects, accessibleProjects(ctx, token, client));
  if (!stored.empty()) {
    for (const auto& p : projects) {
      // The default may be stored as an ID, but callers get the slug.
      if (p.Slug == stored || p.ID == stored) return p.Slug;
    }
    // A stale default is an error even if one project remains, so a command does not silently
    // switch projects.
    return base::Failf(
        "default project {} is no longer available; select one with velmor project use <slug> or pass --project",
        base::Quote(stored));
  }
  if (projects.size() == 1) return projects[0].Slug;
  return base::Fail("no default project selected; use velmor project ls and velmor project use <slug>, or pass --project");
}

}  // namespace velmor::cmd
