#include "managed/access_wrap.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "git/run.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {

namespace access_wrap_cpp {

// Whether cmd stands at the top of the tree: under the root, or not yet
// added to it (a family's command wrapped where it is built).
bool topLevel(const cli::Command& cmd) { return cmd.Parent() == nullptr || !cmd.Parent()->HasParent(); }

// The task subcommands, not those of another family's "task" (watch task).
bool isTaskChild(const cli::Command& cmd) {
  const cli::Command* parent = cmd.Parent();
  return parent != nullptr && parent->Name() == "task" && topLevel(*parent);
}

bool isPrepare(const cli::Command& cmd) { return cmd.Name() == "prepare" && topLevel(cmd); }

// The flag of cmd's command line by name, with the value it was given.
cli::Flag* parsed(cli::Command& cmd, std::string_view name) { return cmd.ParsedFlags().Lookup(name); }

bool given(cli::Command& cmd, std::string_view name) {
  cli::Flag* f = parsed(cmd, name);
  return f != nullptr && f->changed;
}

std::string value(cli::Command& cmd, std::string_view name) {
  cli::Flag* f = parsed(cmd, name);
  return f == nullptr ? "" : f->ValueString();
}

std::string executable(const base::Environment& env, cli::Command& cmd) {
  auto exe = runtimeversion::executablePath(env);
  return exe ? *exe : cmd.Root().Name();
}

// Every argument "--name=..." replaced by "--name=" + v, or it appended
// when there was none (or when it was not given and replace is false).
void setFlagArgument(std::vector<std::string>& args, std::string_view name, const std::string& v, bool replace) {
  std::string prefix = "--" + std::string(name) + "=";
  bool found = false;
  if (replace) {
    for (std::string& arg : args) {
      if (!arg.starts_with(prefix)) continue;
      arg = prefix + v;
      found = true;
    }
  }
  if (!found) args.push_back(prefix + v);
}

// The commit the base of a new prepare names now, resolved in the
// checkout as given; empty when git cannot tell.
std::string resolveBase(cli::Command& cmd, const base::Environment& env) {
  std::string repo = value(cmd, "repo");
  std::string base = value(cmd, "base");
  if (base.empty()) base = "HEAD";
  git::Call call{.checkout = repo.empty() ? "." : repo,
                 .args = {"rev-parse", "--verify", "--end-of-options", base + "^{commit}"},
                 .discard_stderr = true};
  auto run = git::Run(cmd.Context(), env, call);
  if (!run || run->exit_code != 0) return "";
  return base::TrimSpace(run->stdout_data);
}

// The form that resumes a task prepare already created.
std::vector<std::string> resumeForm(cli::Command& cmd, const CommandSettings& settings, const std::string& handle) {
  std::vector<std::string> args = {executable(settings.env, cmd), "--api-url", settings.api, "--profile",
                                   settings.profile, "prepare", "--task", handle};
  if (std::string session = value(cmd, "session"); !session.empty()) {
    args.push_back("--session");
    args.push_back(session);
  }
  for (std::string_view name : {"allow-updates", "portable"}) {
    if (given(cmd, name)) args.push_back("--" + std::string(name) + "=" + value(cmd, name));
  }
  return args;
}

base::Status runWrapped(const cli::RunFunc& inner, const SettingsFor& settingsFor, cli::Command& cmd,
                        const cli::Args& args) {
  auto settings = settingsFor(cmd);
  if (!settings) return inner(cmd, args);
  RetryCommand retry = ManagedRetryCommand(cmd, *settings, args);
  base::Status status = inner(cmd, args);
  if (status) return status;
  auto root = StoreLocation(settings->env);
  if (!root) return status;

  if (given(cmd, "session")) {
    bool present = std::ranges::any_of(retry.args, [](const std::string& a) { return a.starts_with("--session="); });
    if (!present) retry.args.push_back("--session=" + value(cmd, "session"));
  }
  if (const TaskFailure* failure = status.error().As<TaskFailure>()) {
    if (!failure->handle.empty()) {
      retry.args = resumeForm(cmd, *settings, failure->handle);
      retry.handle = failure->handle;
    } else if (!failure->base.empty()) {
      setFlagArgument(retry.args, "base", failure->base, true);
    }
  }
  auto cwd = paths::Absolute(".");
  // The result goes out beside the failure, which stays the command's
  // outcome: the agent reads one, the exit status the other.
  (void)WriteStateAccess(cmd.OutOrStdout(), status.error(), *root, retry, cwd ? *cwd : "", settings->env);
  return status;
}

void wrap(cli::Command& cmd, const SettingsFor& settings) {
  if (cmd.run && (isPrepare(cmd) || isTaskChild(cmd))) {
    cmd.run = [inner = cmd.run, settings](cli::Command& c, const cli::Args& args) {
      return runWrapped(inner, settings, c, args);
    };
  }
  for (cli::Command* child : cmd.Commands()) wrap(*child, settings);
}

}  // namespace access_wrap_cpp

void WrapStateRecovery(cli::Command& root, SettingsFor settings) { access_wrap_cpp::wrap(root, settings); }

RetryCommand ManagedRetryCommand(cli::Command& cmd, const CommandSettings& settings, const cli::Args& args) {
  using namespace access_wrap_cpp;
  RetryCommand retry;
  retry.args = {executable(settings.env, cmd), "--api-url", settings.api, "--profile", settings.profile};
  std::vector<std::string> words = base::Split(cmd.CommandPath(), " ");
  for (size_t i = 1; i < words.size(); ++i) retry.args.push_back(words[i]);
  for (const std::string& arg : args) retry.args.push_back(arg);

  std::set<std::string> added = {"api-url", "profile"};
  for (std::vector<cli::Flag*> set : {cmd.LocalFlags(), cmd.InheritedFlags()}) {
    std::ranges::sort(set, [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
    for (const cli::Flag* f : set) {
      if (!given(cmd, f->name) || !added.insert(f->name).second) continue;
      retry.args.push_back("--" + f->name + "=" + value(cmd, f->name));
    }
  }

  if (given(cmd, "task")) retry.handle = value(cmd, "task");
  bool taskChild = isTaskChild(cmd);
  if (taskChild && args.size() == 1) retry.handle = args[0];

  if (isPrepare(cmd) && retry.handle.empty()) {
    if (!given(cmd, "repo")) {
      std::string repo = value(cmd, "repo");
      auto absolute = paths::Absolute(repo.empty() ? "." : repo);
      if (absolute) retry.args.push_back("--repo=" + *absolute);
    }
    if (!value(cmd, "prompt").empty()) {
      if (std::string commit = resolveBase(cmd, settings.env); !commit.empty()) {
        setFlagArgument(retry.args, "base", commit, given(cmd, "base"));
      }
    }
  }
  retry.needs_stdin = taskChild && (cmd.Name() == "respond" || cmd.Name() == "context" || cmd.Name() == "hook");
  return retry;
}

}  // namespace velmor::managed
