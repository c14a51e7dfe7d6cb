/*
 * Builds the watcher's Git calls and splits their NUL-separated listings into names. appendNames
 * joins the two steps.
 */
#include "sessionwatch/git_runner.h"

namespace velmor::sessionwatch {

git::Call filesystemGit(std::string_view dir, std::vector<std::string> args) {
  git::Call call = git::filesystemGit(dir, std::move(args));
  // This replaces the call's config list, while the variables below are added to those it already
  // has.
  call.config = {std::string(git::kHooksOff), std::string(git::kFSMonitorOff)};
  call.env.push_back("GIT_NO_LAZY_FETCH=1");
  call.env.push_back("GIT_TERMINAL_PROMPT=0");
  return call;
}

std::vector<std::string> zNames(std::string_view out) {
  std::vector<std::string> names;
  while (!out.empty()) {
    // Without a closing NUL, the rest of the text is the last name.
    size_t end = out.find('\0');
    std::string_view name = out.substr(0, end);
    if (!name.empty() && !name.ends_with('/')) names.emplace_back(name);
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return names;
}

base::Status appendNames(const base::Context& ctx, const base::Environment& env, std::string_view dir,
                         std::vector<std::string> args, std::vector<std::string>& names) {
  git::Call call = filesystemGit(dir, std::move(args));
  // Listings of large trees: every path of a worktree may be named.
  call.output_limit = std::size_t(256) << 20;
  // A failed run returns here, before names is touched.
  VELMOR_ASSIGN(base::RunResult r, git::Run(ctx, env, call));
  for (auto& n : zNames(r.stdout_data)) names.push_back(std::move(n));
  return base::Ok();
}

}  // namespace velmor::sessionwatch
