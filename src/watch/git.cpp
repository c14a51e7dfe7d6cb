/*
 * Asks Git for the top directory of a checkout and for the common directory that identifies its
 * repository. Each command is built by filesystemGit, which fixes the directory and cleans the
 * environment, and is then run with bounded output. Root reports a failure with its details, while
 * lookupIdentity falls back to the checkout path and says whether that answer may be stored. The
 * other two lookups are views of that result.
 */
#include "watch/git.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "paths/paths.h"

namespace velmor::watch {
namespace git_cpp {

// Git prints a path followed by one newline; a path may itself end in
// white space, so only that newline goes.
std::string pathLine(std::string_view out) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  return std::string(out);
}

std::vector<std::string> gitEnvironment() {
  // An inherited GIT_DIR or GIT_WORK_TREE would override the directory given with -C, so such
  // variables go before ours is added.
  auto env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  // With this at 0, Git skips optional work that needs a lock, such as refreshing the index during
  // a status.
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

}  // namespace git_cpp

base::Command filesystemGit(std::string_view dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv = {"git", "-C", std::string(dir)};
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.env = git_cpp::gitEnvironment();
  return cmd;
}

base::Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return paths::Clean(path);
  char buf[PATH_MAX + 1];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::Error::Errno("getwd", errno));
  // From /r/sub, "deep" becomes /r/sub/deep, and an empty path becomes the working directory
  // itself.
  return paths::Join({buf, path});
}

base::Result<std::string> resolveLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be released with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(base::Error::Errno("lstat", path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

base::Result<std::string> Root(const base::Context& ctx, std::string_view dir) {
  VELMOR_ASSIGN(std::string abs, absolutePath(dir));
  VELMOR_ASSIGN(std::string resolved, resolveLinks(abs));
  base::Command git = filesystemGit(resolved, {"rev-parse", "--show-toplevel"});
  git.stdout_limit = 1 << 20;
  // A path cut off at the limit could name another directory, so output over 1 MiB is an error.
  git.overflow = base::OutputOverflow::kFail;
  git.stderr_limit = 64 << 10;
  auto res = base::Run(ctx, git);
  std::string top;
  if (res) top = git_cpp::pathLine(res->stdout_data);
  // Success with an empty answer also counts as failure, since there is no path to return.
  if (!res || top.empty()) {
    std::string exe = "git";
    if (auto p = base::LookPath("git", git.env)) exe = *p;
    base::Error cause = res ? base::Error::New("no worktree reported") : res.error();
    std::string stderr_text;
    // Git's own message is added only for a positive exit code; otherwise the parentheses at the
    // end stay empty.
    if (!res && res.error().As<base::RunResult>() != nullptr && base::ExitCode(res.error()) > 0) {
      stderr_text = base::TrimSpace(res.error().As<base::RunResult>()->stderr_data);
    }
    return base::Fail(base::Error::Wrapf(
        cause, fmt::format("resolve Git worktree {} using {}: {} ({})", dir, exe, cause.message(), stderr_text)));
  }
  return resolveLinks(top);
}

}  // namespace velmor::watch

namespace velmor::watch {
namespace git_cpp {

base::Result<base::RunResult> commonDir(const base::Context& ctx, std::string_view checkout) {
  // Linked worktrees share one common directory, so each of them gets the same identity. Without
  // the absolute format Git may answer with a relative path such as .git.
  base::Command git = filesystemGit(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  git.stdout_limit = 1 << 20;
  git.overflow = base::OutputOverflow::kFail;
  git.stderr_limit = 64 << 10;
  // notARepository reads Git's message, which must not be translated.
  git.env = base::EnvSet(std::move(git.env), "LC_ALL", "C");
  return base::Run(ctx, git);
}

base::Result<std::string> identity(const base::Context& ctx, std::string_view checkout) {
  VELMOR_ASSIGN(base::RunResult res, commonDir(ctx, checkout));
  std::string dir = pathLine(res.stdout_data);
  if (dir.empty()) return base::Fail("git reported no common directory");
  if (auto resolved = resolveLinks(dir)) return *resolved;
  // A directory whose links cannot be resolved still gives an identity, in its cleaned form.
  return paths::Clean(dir);
}

// Git's own answer that the directory is outside any repository.
bool notARepository(const base::Error& err) {
  const auto* res = err.As<base::RunResult>();
  // Git uses 128 for fatal errors in general, so the message must confirm which one it was.
  return res != nullptr && res->exit_code == 128 && !res->killed &&
         res->stderr_data.find("not a git repository") != std::string::npos;
}

}  // namespace git_cpp

base::Result<std::string> RepositoryIdentity(const base::Context& ctx, std::string_view checkout) {
  return git_cpp::identity(ctx, checkout);
}

identityLookup lookupIdentity(const base::Context& ctx, std::string_view checkout) {
  // The limit covers just this lookup, and ctx can still end it earlier.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kIdentityTimeout);
  auto id = git_cpp::identity(limited, checkout);
  cancel();
  if (id) return {*id, true};
  // Outside a repository the checkout path is a lasting answer and may be stored. After a timeout
  // or another failure it is a stopgap, because a later lookup may find the real identity.
  return {std::string(checkout), git_cpp::notARepository(id.error())};
}

std::string repositoryIdentity(const base::Context& ctx, std::string_view checkout) {
  return lookupIdentity(ctx, checkout).id;
}

std::optional<std::string> storableIdentity(const base::Context& ctx, std::string_view checkout) {
  auto found = lookupIdentity(ctx, checkout);
  if (!found.storable) return std::nullopt;
  return found.id;
}

}  // namespace velmor::watch
