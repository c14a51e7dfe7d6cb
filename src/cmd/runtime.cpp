#include "cmd/runtime.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "cmd/managed_dispatch.h"
#include "cmd/root.h"
#include "cmd/runtime_release.h"
#include "git/root.h"
#include "git/toplevel.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace {

base::Result<std::string> workingDirectory() {
  std::array<char, PATH_MAX + 1> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Fail(base::Error::Errno("getwd", errno));
  return std::string(buf.data());
}

// dir as Root reads it (absolute, links resolved) is in no repository at
// all, as far as the repository's files tell without git.
bool surelyOutsideGit(const std::string& dir) {
  auto abs = paths::Absolute(dir);
  if (!abs) return false;
  auto resolved = paths::ResolveLinks(*abs);
  return resolved && git::outsideAnyRepository(*resolved);
}

}  // namespace

// A flag set that parses like the command's own flags but into storage of
// its own, so that a lookup leaves the tree as the execution needs it.
void copyFlagDefinitions(const cli::FlagSet& from, cli::FlagSet& to) {
  for (const cli::Flag* f : from.All()) {
    switch (f->type()) {
      case cli::FlagType::kString:
        to.String(f->name, f->shorthand, f->def_value, "");
        break;
      case cli::FlagType::kBool:
        to.Bool(f->name, f->shorthand, f->def_value == "true", "");
        break;
      case cli::FlagType::kInt:
        to.Int(f->name, f->shorthand, 0, "");
        break;
      case cli::FlagType::kDuration:
        to.Duration(f->name, f->shorthand, {}, "");
        break;
      case cli::FlagType::kStringSlice:
        to.StringSlice(f->name, f->shorthand, {}, "");
        break;
      case cli::FlagType::kStringArray:
        to.StringArray(f->name, f->shorthand, {}, "");
        break;
    }
    if (cli::Flag* copy = to.Lookup(f->name)) copy->no_opt_def_val = f->no_opt_def_val;
  }
}

CommandTree::CommandTree(base::Environment env, cli::Args args)
    : build_([env = std::move(env), args = std::move(args)] { return NewRootCommandFor(env, args); }) {}

cli::Command& CommandTree::Root() {
  if (!root_) root_ = build_();
  return *root_;
}

void setInvokedAs(std::string argv0) { runtimeversion::setInvokedAs(std::move(argv0)); }

base::Result<std::string> resolveInvokedPath(const std::string& argv0, const std::string& cwd,
                                             const std::vector<std::string>& env) {
  return runtimeversion::resolveInvokedPath(argv0, cwd, env);
}

base::Result<std::string> executablePath(const base::Environment& env) { return runtimeversion::executablePath(env); }

std::optional<std::string> launcherRepositoryDir(cli::Command& root, std::span<const CommandRow> rows,
                                                 const cli::Args& args, const std::string& cwd) {
  root.InitDefaultHelpCmd();
  auto found = root.Find(args);
  if (found && runsInPlace(*found->cmd, rows)) return std::nullopt;

  // Parse errors are ignored: whatever was read before one still counts.
  cli::FlagSet launcher;
  std::string* repo = launcher.String("repo", "", "", "");
  std::string* path = launcher.String("path", "", "", "");
  (void)launcher.Parse(args, true);
  std::string dir = cwd;
  if (launcher.Changed("repo")) dir = *repo;
  if (launcher.Changed("path")) dir = *path;

  if (found) {
    cli::Command& cmd = *found->cmd;
    cli::FlagSet flags;
    copyFlagDefinitions(cmd.ParsedFlags(), flags);
    if (flags.Parse(found->args, true)) {
      if (runsInPlaceWithFlags(cmd, flags, rows)) return std::nullopt;
      const auto& positional = flags.Positional();
      if (takesRepositoryArg(cmd, rows) && !positional.empty()) dir = positional.front();
    }
  }
  return dir;
}

DispatchResult DispatchCLI(const base::Context& ctx, const base::Environment& env, const cli::Args& args,
                           CommandTree& tree, std::istream& in, std::ostream& out, std::ostream& err) {
  if (auto managed = dispatchManaged(ctx, env, args, tree, in, out, err); managed.handled) return managed;

  auto home = paths::HomeDir(env);
  if (!home) return {false, base::Fail(home.error())};
  auto exe = executablePath(env);
  if (!exe) return {false, base::Fail(exe.error())};
  // Only the global command is a launcher.
  if (*exe != paths::Join({*home, ".local", "bin", "velmor"})) return {};

  auto cwd = workingDirectory();
  if (!cwd) return {false, base::Fail(cwd.error())};

  std::optional<std::string> dir = launcherRepositoryDir(tree.Root(), commandTable(), args, *cwd);
  if (!dir) return {};

  // Outside every repository no pin applies, and a git started only to
  // say so would cost more than many a command's whole run.
  if (surelyOutsideGit(*dir)) return {};
  auto worktree = git::Root(ctx, env, *dir);
  if (!worktree) return {};  // outside Git: run in place

  auto pin = runtimeversion::Pin(*worktree);
  if (!pin) return {true, base::Fail(pin.error())};
  if (pin->version.empty()) return {};

  auto release = openRelease(ctx, env, *home, pin->version, true);
  if (!release) {
    if (release.error().Is(ErrReleaseNotReady())) {
      return {true, base::Failf("checkout requires Velmor {} from {}; install that verified release with "
                                "self-update --side-by-side --version {}",
                                pin->version, pin->path, pin->version)};
    }
    return {true, base::Fail(release.error())};
  }
  out.flush();
  err.flush();
  // The release takes this process over: its exit status, its signals and
  // the terminal are the command's.
  const auto childEnv = env.Without("VELMOR_SELECTED_PIN").With("VELMOR_SELECTED_PIN", pin->path);
  return {true, base::ExecOpened(release->fd.get(), releaseArgv(*release, args), childEnv.Entries())};
}

}  // namespace velmor::cmd
