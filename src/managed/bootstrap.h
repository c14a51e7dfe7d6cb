// The installed skill wrappers of one scope as the user manages them:
// their status, an upgrade the user accepted, a declined offer put off for
// a day; and the upgrade offers task results carry, with the argument
// lists an agent runs after asking the user.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "managed/install.h"
#include "managed/task.h"
#include "managed/wrapper_inspect.h"

namespace velmor::managed {

// The text deferrals are keyed by: "personal:" and the target root, or
// "project:" and the repository identity of the target root.
base::Result<std::string> bootstrapDeferralIdentity(const base::Context& ctx, const base::Environment& env,
                                                    std::string_view scope, const std::string& target_root);

// The flags of `bootstrap status|upgrade|defer`.
struct BootstrapRequest {
  // "status", "upgrade" or "defer".
  std::string verb;
  bool accept = false;
  bool personal = false;
  std::string repo = ".";
};

// What the command takes from its surroundings; tests replace them.
struct BootstrapDeps {
  // The running program's version, which inspections check ranges for.
  std::string cli_version;
  std::function<base::Time()> now;
  std::span<const EarlierBootstrap> earlier = PublishedEarlierBootstraps();
  ManagedWriteHooks write_hooks;
  // Called with each wrapper's path once it is inspected, before an
  // accepted upgrade reads it again: tests edit the file there.
  std::function<void(const std::string&)> inspected;
};

// The dependencies of the running program.
BootstrapDeps ProgramBootstrapDeps();

// Runs the subcommand and returns the one JSON object it prints, without
// a line end.
base::Result<std::string> RunBootstrap(const base::Context& ctx, const base::Environment& env,
                                       const BootstrapRequest& request, const BootstrapDeps& deps);

// The upgrade offers of the task's wrapper scope for a task result: the
// wrappers that are not current, an offer only when it is not deferred in
// the store at store_root at now. Never fails: what cannot be inspected
// becomes an "inspection_failed" record.
std::vector<BootstrapUpdate> managedBootstrapUpdates(const base::Environment& env, const std::string& store_root,
                                                     const Task& task, base::Time now,
                                                     std::span<const EarlierBootstrap> earlier =
                                                         PublishedEarlierBootstraps());

// The same as the JSON records a result holds.
std::vector<base::JSON> ManagedBootstrapUpdates(const base::Environment& env, const std::string& store_root,
                                                const Task& task, base::Time now);

}  // namespace velmor::managed
