// The hidden `mdm` command of organisation-managed installations and its
// `update` child, the system updater that root runs once or, under the
// service manager, with --scheduled until the runtime is replaced.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "http/http.h"
#include "mdm/system.h"

namespace velmor::cmd {

// What `mdm update` reaches outside the process, replaceable so that
// tests run it against scratch directories and the stand-in.
struct mdmUpdateDeps {
  std::function<uid_t()> euid;
  // The running executable's resolved path and its file information.
  std::function<base::Result<std::string>()> executable;
  std::function<base::Result<struct stat>()> executableInfo;
  mdm::SystemLayer layer;
  // The downloads endpoint followed by "/cli".
  std::string base_url;
  // Null: the updater's own client.
  std::shared_ptr<const http::Client> client;
  mdm::PathCheck check_path;
  mdm::CommandRunner run;
  std::shared_ptr<application::Clock> clock;
  std::function<std::chrono::seconds()> jitter;
};

// The machine's own: euid, /proc/self/exe, /Library/VelmorMDM and /, the
// build's downloads endpoint, the system clock.
mdmUpdateDeps defaultMDMUpdateDeps();

std::unique_ptr<cli::Command> newMDMCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newMDMCommandWith(const base::Environment& env, mdmUpdateDeps deps);

// The work of `mdm update`: root only, from one of the two runtimes of a
// safe runtime directory; one update, or the scheduled loop.
base::Status runSystemMDMUpdate(const base::Context& ctx, std::ostream& out, bool scheduled,
                                std::string_view channel, const mdmUpdateDeps& deps);

}  // namespace velmor::cmd
