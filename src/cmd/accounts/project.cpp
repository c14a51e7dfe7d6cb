/*
 * Lists the projects of the profile's login and stores which one is the default. Both commands
 * first obtain the settings and token through login, then ask the service for the accessible
 * projects, then use the credential store for the default, keyed by API URL and profile. A default
 * is saved as the project's ID, or its slug when there is no ID, so matches accepts either.
 * projectTable turns the list into aligned text and marks the default.
 */
#include "cmd/accounts/project.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/accounts/project_resolve.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "review/text.h"

namespace velmor::cmd {

namespace project_cmd {

struct loggedIn {
  std::shared_ptr<const Settled> settled;
  std::string token;
};

// Fails when the credential store is absent, when no login is found or when its token is only
// blanks, so callers need no token check of their own.
base::Result<loggedIn> login(const cli::Command& cmd) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  auto deps = settled->app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  const std::string& profile = settled->profile;
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, settled->apiURL, profile, deps.RegistryHost));
  std::string token = base::TrimSpace(stored.auth.Token);
  if (!stored.found || token.empty()) {
    return base::Failf("not logged in for profile {}; run velmor --profile {} login", base::Quote(profile), profile);
  }
  return loggedIn{std::move(settled), stored.auth.Token};
}

// The empty check matters when no default is stored: without it a project with an empty ID would
// match and be marked.
bool matches(const ferrowick::Team& p, const std::string& value) {
  return !value.empty() && (p.Slug == value || p.ID == value);
}

base::Status runList(cli::Command& cmd) {
  VELMOR_ASSIGN(loggedIn li, login(cmd));
  const Settled& s = *li.settled;
  auto client = ferrowick::NewClientWithBaseURL(s.apiURL);
  VELMOR_ASSIGN(std::vector<ferrowick::Team> projects, accessibleProjects(cmd.Context(), li.token, client));
  // Returns before the default is looked up, so an account without projects needs no store
  // support.
  if (projects.empty()) return base::FlushOutput(cmd.OutOrStdout() << "No projects found.\n");
  VELMOR_ASSIGN(auto store, projectDefaults(s.app.Deps.Auth));
  VELMOR_ASSIGN(std::string chosen, store->DefaultProject(ferrowick::AuthKey(s.apiURL, s.profile)));
  // With nothing stored, an account's only project is marked, as resolveReviewProject would pick
  // it; nothing is saved.
  if (chosen.empty() && projects.size() == 1) chosen = projects[0].ID.empty() ? projects[0].Slug : projects[0].ID;
  return base::FlushOutput(cmd.OutOrStdout() << projectTable(projects, chosen));
}

base::Status runUse(cli::Command& cmd, const std::string& arg) {
  VELMOR_ASSIGN(loggedIn li, login(cmd));
  const Settled& s = *li.settled;
  auto client = ferrowick::NewClientWithBaseURL(s.apiURL);
  VELMOR_ASSIGN(std::vector<ferrowick::Team> projects, accessibleProjects(cmd.Context(), li.token, client));
  const std::string wanted = base::TrimSpace(arg);
  // The first match in the service's order wins, and the comparison is case-sensitive.
  auto it = std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return matches(p, wanted); });
  if (it == projects.end()) {
    return base::Failf("project {} is not available to this profile; use velmor project ls", base::Quote(wanted));
  }
  VELMOR_ASSIGN(auto store, projectDefaults(s.app.Deps.Auth));
  // The ID is preferred, so the default still matches if the slug changes.
  VELMOR_TRY(store->SetDefaultProject(cmd.Context(), ferrowick::AuthKey(s.apiURL, s.profile),
                                      it->ID.empty() ? it->Slug : it->ID));
  return base::FlushOutput(cmd.OutOrStdout()
                           << fmt::format("Using project {} for profile {}.\n", review::reviewLine(it->Slug), s.profile));
}

}  // namespace project_cmd

std::string projectTable(const std::vector<ferrowick::Team>& projects, const std::string& defaultProject) {
  std::vector<ferrowick::Team> sorted = projects;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Slug < b.Slug; });
  std::vector<std::array<std::string, 3>> rows{{"", "SLUG", "NAME"}};
  for (const auto& p : sorted) {
    rows.push_back({project_cmd::matches(p, defaultProject) ? "*" : "", review::reviewLine(p.Slug),
                    review::reviewLine(p.Name)});
  }
  // Each tab-terminated cell is padded to its column's widest cell plus
  // two blanks; the last cell of a line stands as it is.
  size_t widths[2] = {0, 0};
  for (const auto& row : rows) {
    // Counts characters, not bytes, so a slug with multi-byte letters does not widen its column.
    for (size_t c = 0; c < 2; ++c) widths[c] = std::max(widths[c], base::RuneCount(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < 2; ++c) {
      out += row[c];
      // With a default marked, the first column is 1 wide, so * gets two blanks and an empty cell
      // three; with none marked it is 0 wide and rows start with two blanks.
      out.append(widths[c] + 2 - base::RuneCount(row[c]), ' ');
    }
    out += row[2];
    out += '\n';
  }
  return out;
}

std::unique_ptr<cli::Command> newProjectCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("project", "Manage projects");
  cmd->args = cli::NoArgs;
  auto& ls = cmd->AddCommand("ls", "List your projects with their slug and name");
  ls.aliases = {"list"};
  ls.args = cli::NoArgs;
  ls.run = [](cli::Command& c, const cli::Args&) { return project_cmd::runList(c); };
  auto& use = cmd->AddCommand("use <slug>", "Select the default project for this profile");
  use.args = cli::ExactArgs(1);
  use.run = [](cli::Command& c, const cli::Args& a) { return project_cmd::runUse(c, a[0]); };
  return cmd;
}

}  // namespace velmor::cmd
