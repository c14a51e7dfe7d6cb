/*
 * Builds the command that reads review findings and runs its two queries, one for a single
 * finding's full text and one for a page of a project's findings. Both handlers take the settled
 * profile and service address from the command, fetch that profile's token, resolve a project
 * where one is needed and then ask the service. A step that fails ends the command before anything
 * reaches standard output. Flag values live in shared pointers held by the run callbacks, so they
 * outlast the functions that register them.
 */
#include "cmd/review/finding.h"
#include "cmd/settled.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/stream_write.h"
#include "base/text.h"
#include "base/text_filter.h"
#include "cmd/accounts/project_resolve.h"
#include "cmd/root.h"
#include "review/text.h"

namespace velmor::cmd {

namespace {

// The credential of the profile for a finding query: its trimmed token.
base::Result<std::string> findingToken(application::App& app, const std::string& apiURL, const std::string& profile) {
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  std::string token = base::TrimSpace(stored.auth.Token);
  // The lookup can succeed without finding a login, so a missing record and a token that is blank
  // after trimming give the same error. Unlike reviewAuth, this path makes no anonymous token.
  if (!stored.found || token.empty()) {
    return base::Failf("not logged in for profile {}; run velmor --profile {} login", base::Quote(profile), profile);
  }
  return token;
}

// Keeps a row on one line: a newline or escape sequence inside a repository name would otherwise
// break the columns.
std::string tableCell(std::string_view s) { return base::FilterControls(s, {.blank = true, .replace_invalid = false}); }

base::Status runFindingGet(cli::Command& cmd, const std::string& id, const std::string& projectFlag) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::App app = settled->app;
  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  VELMOR_ASSIGN(std::string token, findingToken(app, apiURL, profile));
  auto client = ferrowick::NewClientWithBaseURL(apiURL);
  std::string project = base::TrimSpace(projectFlag);
  // An ID of 64 or more characters goes to the request with the trimmed --project value, which may
  // be empty. A shorter one, such as the 7 characters of a1b2c3d, must pass the format check and
  // also needs a project, taken from the flag or the profile's default.
  if (id.size() < 64) {
    if (!ferrowick::ValidFindingID(id)) return base::Fail("invalid finding ID: use the ID from the Velmor review comment");
    VELMOR_ASSIGN(project, resolveReviewProject(cmd.Context(), apiURL, profile, project, app.Dependencies(), token));
  }
  VELMOR_ASSIGN(std::string markdown, ferrowick::FindingDetail(client, cmd.Context(), token, id, project));
  // A terminal gets the text without control sequences; a pipe gets the
  // service's bytes unchanged.
  int fd = cmd.OutFd();
  // A negative descriptor counts as no terminal, so the bytes then stay unchanged as well.
  if (fd >= 0 && ::isatty(fd) == 1) markdown = review::reviewText(markdown);
  return base::FlushOutput(cmd.OutOrStdout() << markdown);
}

base::Status runFindingList(cli::Command& cmd, const std::string& projectFlag, int limit, int offset) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::App app = settled->app;
  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  // Checked before the credential lookup, so a bad page costs no request. Both 1 and 200 are
  // accepted.
  if (limit < 1 || limit > 200 || offset < 0) {
    return base::Fail("limit must be between 1 and 200 and offset must be non-negative");
  }
  VELMOR_ASSIGN(std::string token, findingToken(app, apiURL, profile));
  auto client = ferrowick::NewClientWithBaseURL(apiURL);
  VELMOR_ASSIGN(std::string project,
                resolveReviewProject(cmd.Context(), apiURL, profile, projectFlag, app.Dependencies(), token));
  VELMOR_ASSIGN(auto findings, ferrowick::ListFindings(client, cmd.Context(), token, project, limit, offset));
  if (findings.empty()) return base::FlushOutput(cmd.OutOrStdout() << "No findings found.\n");
  return base::FlushOutput(cmd.OutOrStdout() << findingTable(findings));
}

}  // namespace

// Works in two passes, because a column's width is known only after every row has been seen. Cells
// are filtered before they are measured, so the widths match what is printed.
std::string findingTable(const std::vector<ferrowick::FindingSummary>& findings) {
  std::vector<std::vector<std::string>> rows{{"ID", "REPOSITORY", "PR", "ZIRUVOVOD"}};
  for (const auto& f : findings) {
    rows.push_back({tableCell(f.ID), tableCell(f.Repository), std::to_string(f.PullRequest), tableCell(f.Ziruvovod)});
  }
  // Three widths serve four columns: the last cell is written without padding, which keeps
  // trailing blanks off the lines.
  size_t widths[3] = {0, 0, 0};
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], base::RuneCount(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) {
      out += row[c];
      // With a 7-character ID as the widest cell, the header "ID" gets 7 + 2 - 2 = 7 blanks and
      // that ID gets 2. The width is at least the cell's own count, so the unsigned subtraction
      // cannot wrap.
      out.append(widths[c] + 2 - base::RuneCount(row[c]), ' ');
    }
    out += row[3];
    out += '\n';
  }
  return out;
}

std::unique_ptr<cli::Command> newFindingListCommand() {
  auto cmd = std::make_unique<cli::Command>("ls", "List stored review findings for a project");
  cmd->args = cli::NoArgs;
  auto project = std::make_shared<std::string>();
  auto limit = std::make_shared<int>(50);
  auto offset = std::make_shared<int>(0);
  cmd->Flags().StringVar(project.get(), "project", "", "", "Project slug or ID (defaults to the selected project)");
  cmd->Flags().IntVar(limit.get(), "limit", "", 50, "Maximum number of findings (1-200)");
  cmd->Flags().IntVar(offset.get(), "offset", "", 0, "Number of findings to skip");
  // The flag set is given raw pointers; the copies captured here keep the three values alive after
  // this function returns.
  cmd->run = [project, limit, offset](cli::Command& c, const cli::Args&) {
    return runFindingList(c, *project, *limit, *offset);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newFindingCommand(const base::Environment&) {
  auto root = std::make_unique<cli::Command>("finding", "Read the evidence behind Velmor review findings");
  auto get = std::make_unique<cli::Command>("get <finding-id>", "Print a review finding's full evidence as markdown");
  get->long_ =
      "Read the full evidence and suggested fix for a finding using your existing\n"
      "Velmor login. Copy the finding ID from the PR comment. The server checks access\n"
      "to that finding's project. Short IDs use --project or your selected default project.\n"
      "Review details must be enabled for the project.";
  get->example =
      "  velmor finding get a1b2c3d --project my-project\n"
      "  velmor --profile work finding get <finding-id>";
  // Exactly one argument is what makes args.at(0) valid in the callback below.
  get->args = cli::ExactArgs(1);
  auto project = std::make_shared<std::string>();
  get->Flags().StringVar(project.get(), "project", "", "", "Project slug or ID (defaults to the selected project)");
  get->run = [project](cli::Command& c, const cli::Args& args) {
    return runFindingGet(c, args.at(0), *project);
  };
  root->AddCommand(std::move(get));
  root->AddCommand(newFindingListCommand());
  return root;
}

}  // namespace velmor::cmd
