// How one repository stands for the profile (`watch status`: approval,
// pauses, the agents' hooks, the watcher), and the withdrawal of its upload
// approval (`watch revoke`), which the profile's watchers obey by stopping.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

struct watchStatus {
  std::string api_url;
  std::string profile;
  std::string repository;  // the worktree root inspected
  bool approved = false;
  bool paused = false;                          // by the user, or the repository removed
  std::map<std::string, bool> hooks_installed;  // codex and claude
  std::string hook_trust;
  bool running = false;
  bool all_changes = false;
  std::string repository_status;
  std::string log;
};

// The readiness of the worktree root for the profile. Reads only: the
// credential is looked up, never made. An error leaves nothing usable.
base::Result<watchStatus> inspectWatch(const base::Context& ctx, application::App& app, const base::Environment& env,
                                       std::string_view api, std::string_view profile, const std::string& root);

// The record as `watch status --json` prints it: one line.
std::string watchStatusJSON(const watchStatus& status);

// Adds `watch status` and `watch revoke`.
void addWatchLifecycleCommands(cli::Command& watch);

}  // namespace velmor::cmd
