#include "cmd/managed_dispatch.h"

#include <cstring>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "cmd/commands.h"
#include "cmd/runtime_release.h"
#include "managed/access.h"
#include "managed/bootstrap.h"
#include "managed/dev_runtime.h"
#include "managed/runtime_home.h"
#include "managed/store.h"
#include "managed/store_open.h"

namespace velmor::cmd {
namespace managed_dispatch {
namespace {

// The child's output that prepare collects: a managed result is small.
constexpr std::size_t kMaxPrepareOutput = 16 * 1024 * 1024;

// What the command line names: which managed command, and its task.
struct Target {
  bool prepare = false;
  std::string handle;
};

// nullopt: not a managed command with a task; the command tree runs it.
base::Result<std::optional<Target>> findTarget(CommandTree& tree, const cli::Args& args) {
  cli::Command& root = tree.Root();
  root.InitDefaultHelpCmd();
  auto found = root.Find(args);
  if (!found) return std::nullopt;
  cli::Command& cmd = *found->cmd;
  const Placement at = placementOf(cmd, commandTable());
  if (at.row == nullptr) return std::nullopt;
  const bool task = at.row->name == "task" && at.depth == 1;
  const bool prepare = at.row->name == "prepare" && at.depth == 0;
  if (!task && !prepare) return std::nullopt;
  // Repair runs wherever it was started: that is how a task whose release
  // is missing gets it back.
  if (task && cmd.Name() == "repair") return std::nullopt;

  cmd.InitDefaultHelpFlag();
  cli::FlagSet flags;
  copyFlagDefinitions(cmd.ParsedFlags(), flags);
  VELMOR_TRY(flags.Parse(found->args));
  if (const cli::Flag* help = flags.Lookup("help"); help != nullptr && help->ValueString() == "true") return std::nullopt;
  Target target{.prepare = prepare};
  if (task) {
    if (flags.Positional().size() == 1) target.handle = flags.Positional().front();
  } else if (const cli::Flag* flag = flags.Lookup("task"); flag != nullptr) {
    target.handle = flag->ValueString();
  }
  if (target.handle.empty()) return std::nullopt;
  return target;
}

base::Status childOutcome(const base::Result<base::ChildExit>& exit) {
  if (!exit) return base::Fail(exit.error());
  if (exit->signal != 0) return base::Failf("signal: {}", ::strsignal(exit->signal));
  if (exit->exit_code != 0) return base::Failf("exit status {}", exit->exit_code);
  return base::Ok();
}

// The release's prepare result with the upgrade offers of the task's
// wrappers, as this release sees them, in place of any the release wrote:
// the release may be older than the wrappers it is offered. nullopt when
// the output is not one object or there is nothing to offer, and the
// output passes as it came.
std::optional<std::string> withWrapperOffers(const base::Environment& env, const managed::Store& store,
                                             const managed::Task& task, const std::string& output) {
  auto doc = base::Parse(output);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto now = base::Time::FromSys(std::chrono::system_clock::now());
  std::vector<base::JSON> offers = managed::ManagedBootstrapUpdates(env, store.root, task, now);
  if (offers.empty()) return std::nullopt;
  (*doc)["bootstrap_updates"] = base::JSON(std::move(offers));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  std::ranges::sort(keys);
  base::JSON sorted = base::JSON::object();
  for (const std::string& key : keys) sorted[key] = std::move((*doc)[key]);
  return base::Write(sorted, {.newline = true});
}

// The release runs with this process's command line, environment and
// standard streams; only prepare's output passes through here. It lives
// no longer than this process: an interrupt ends it through the context,
// and the kernel kills it when we are terminated or killed, so no orphan
// keeps holding the task.
base::Status runRelease(const base::Context& ctx, const base::Environment& env, const cli::Args& args,
                        const OpenedRelease& release, const managed::Store& store, const managed::Task& task,
                        bool prepare, std::ostream& out, std::ostream& err) {
  out.flush();
  err.flush();
  base::ChildOptions opts{.argv = releaseArgv(release, args),
                          .env = env.Entries(),
                          .stdin_mode = base::Stdio::kInherit,
                          .stdout_mode = prepare ? base::Stdio::kPipe : base::Stdio::kInherit,
                          .stderr_mode = base::Stdio::kInherit,
                          .own_group = false,
                          .exec_fd = release.fd.get(),
                          .die_with_parent = true};
  VELMOR_ASSIGN(base::Child child, base::Child::Start(ctx, opts));
  if (!prepare) return childOutcome(child.Wait(ctx));

  auto output = child.ReadAll(ctx, base::Stream::kStdout, kMaxPrepareOutput);
  const base::Status outcome = childOutcome(child.Wait(ctx));
  if (!output) return base::Fail(output.error());
  std::optional<std::string> offered;
  if (outcome) offered = withWrapperOffers(env, store, task, *output);
  out << (offered ? *offered : *output);
  out.flush();
  if (!outcome) return outcome;
  if (!out) return base::Fail("write standard output");
  return base::Ok();
}

}  // namespace
}  // namespace managed_dispatch

DispatchResult dispatchManaged(const base::Context& ctx, const base::Environment& env, const cli::Args& args,
                               CommandTree& tree, std::istream&, std::ostream& out, std::ostream& err) {
  // Every command line passes here: without either word there is nothing
  // to look up, and no tree is built.
  if (std::ranges::none_of(args, [](const std::string& a) { return a == "task" || a == "prepare"; })) return {};
  auto target = managed_dispatch::findTarget(tree, args);
  if (!target) return {true, base::Fail(target.error())};
  if (!*target) return {};
  const std::string& handle = (*target)->handle;

  auto root = managed::OpenStore(env);
  if (!root) {
    auto location = managed::StoreLocation(env);
    return {true, base::Fail(managed::DispatchStateError(out, root.error(), location ? *location : "", args, handle, env))};
  }
  managed::Store store{.root = *root};
  // Only the members that pick the release are read here: the command that
  // runs loads the task again, and a journaled diff need not be read twice.
  auto task = store.LoadHead(handle);
  if (!task) return {true, base::Fail(managed::DispatchStateError(out, task.error(), *root, args, handle, env))};
  // A release that is not a version could name any path.
  if (!managed::ValidTaskRelease(task->release) && !task->release.empty()) {
    return {true, base::Fail(managed::ErrInvalidRecord())};
  }
  if (task->release.empty() || managed::DevelopmentRuntime(env, task->api, task->profile)) return {};

  auto binary = managed::TaskBinary(*task, env);
  if (!binary) return {true, base::Fail(binary.error())};
  auto self = executablePath(env);
  if (!self) return {true, base::Fail("cannot find executable path")};
  if (*self == *binary) return {};

  auto home = managed::TaskRuntimeHome(*task, env);
  if (!home) return {true, base::Fail(home.error())};
  auto release = openRelease(ctx, env, *home, task->release, false);
  if (!release) return {true, base::Failf("task release {} is unavailable or modified", task->release)};
  return {true, managed_dispatch::runRelease(ctx, env, args, *release, store, *task, (*target)->prepare, out, err)};
}

}  // namespace velmor::cmd
