#include "git/root.h"

#include <fmt/format.h>

#include "base/text.h"
#include "git/run.h"
#include "git/toplevel.h"
#include "paths/paths.h"

namespace velmor::git {
namespace root_cpp {

// Git prints a path followed by one newline; a path may itself end in
// white space, so only that newline goes.
std::string pathLine(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  return std::string(out);
}

}  // namespace root_cpp

base::Result<std::string> Root(const base::Context& ctx, const base::Environment& env, std::string_view dir) {
  VELMOR_ASSIGN(std::string abs, paths::Absolute(dir));
  VELMOR_ASSIGN(std::string resolved, paths::ResolveLinks(abs));
  // The plain layouts are read from the repository's files: a git start
  // costs a hook more than all its other work. An ended context still
  // fails as the git call would.
  if (!ctx.Done()) {
    if (auto top = discoverTopLevel(resolved)) return std::move(*top);
  }
  Call git = filesystemGit(resolved, {"rev-parse", "--show-toplevel"});
  auto res = Run(ctx, env, git);
  std::string top;
  if (res) top = root_cpp::pathLine(res->stdout_data);
  if (!res || top.empty()) {
    std::string exe = "git";
    if (auto p = base::LookPath("git", Command(env, git).env)) exe = *p;
    base::Error cause = res ? base::Error::New("no worktree reported") : res.error();
    std::string stderr_text;
    if (!res && res.error().As<base::RunResult>() != nullptr && base::ExitCode(res.error()) > 0) {
      stderr_text = base::TrimSpace(res.error().As<base::RunResult>()->stderr_data);
    }
    return base::Fail(base::Error::Wrapf(
        cause, fmt::format("resolve Git worktree {} using {}: {} ({})", dir, exe, cause.message(), stderr_text)));
  }
  return paths::ResolveLinks(top);
}

namespace root_cpp {

base::Result<std::string> identity(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  // Hooks ask this on every tool call under a consent that names
  // repositories: the plain layouts are read from the repository's files,
  // as Root reads the top level. An ended context still fails as git would.
  if (!ctx.Done()) {
    std::optional<Repository> repo;
    if (auto abs = paths::Absolute(checkout)) {
      if (auto resolved = paths::ResolveLinks(*abs)) repo = discoverRepository(*resolved);
    }
    if (repo) {
      if (auto common = paths::ResolveLinks(repo->commonDir)) return *common;
    }
  }
  VELMOR_ASSIGN(base::RunResult res,
                Run(ctx, env, filesystemGit(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
  std::string dir = pathLine(res.stdout_data);
  if (dir.empty()) return base::Fail("git reported no common directory");
  if (auto resolved = paths::ResolveLinks(dir)) return *resolved;
  return paths::Clean(dir);
}

// Git's own answer that the directory is outside any repository; the
// runner keeps its messages untranslated.
bool notARepository(const base::Error& err) {
  const auto* res = err.As<base::RunResult>();
  return res != nullptr && res->exit_code == 128 && !res->killed &&
         res->stderr_data.find("not a git repository") != std::string::npos;
}

}  // namespace root_cpp

base::Result<std::string> RepositoryIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  return root_cpp::identity(ctx, env, checkout);
}

identityLookup lookupIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kIdentityTimeout);
  auto id = root_cpp::identity(limited, env, checkout);
  cancel();
  if (id) return {*id, true};
  return {std::string(checkout), root_cpp::notARepository(id.error())};
}

std::string repositoryIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  return lookupIdentity(ctx, env, checkout).id;
}

std::optional<std::string> storableIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  auto found = lookupIdentity(ctx, env, checkout);
  if (!found.storable) return std::nullopt;
  return found.id;
}

}  // namespace velmor::git
