// The command tree of velmor: the root command, the settings, profile and
// API URL every command shares, and the wiring of the application's
// dependencies. The commands under the root come from the command table
// (cmd/commands.h).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "ferrowick/config_store.h"

namespace velmor::cmd {

// Builds the whole command tree for the process's environment env with no
// prepared application; the entry executes it, after the launcher looked
// up the command in the same tree. The pre-run settles env with the rest.
std::unique_ptr<cli::Command> NewRootCommand(const base::Environment& env);

// As NewRootCommand, for the command line args (after the program name):
// when its first word after the root's own value flags (--api-url,
// --profile) names a top-level command, the root holds that command
// alone. Such a command line reaches nothing else of the tree, and
// building the rest (every command with its flags and help) is most of
// what a short command like `version` would cost.
std::unique_ptr<cli::Command> NewRootCommandFor(const base::Environment& env, const cli::Args& args);

// As NewRootCommand; with a prepared App the pre-run hands a copy of it to
// the command instead of building the dependencies. only, when not empty,
// names the one top-level command to build.
std::unique_ptr<cli::Command> newRootCommand(const base::Environment& env, const application::App* prepared,
                                             std::string_view only = {});

// The stored credential of a profile on a service: the login under
// AuthKey(apiURL, profile), or for the default service and profile the
// one an older release kept under the registry host.
base::Result<ferrowick::AuthLookup> scopedAuth(application::AuthStore& store, const std::string& apiURL,
                                               const std::string& profile, const std::string& registryHost);
// scopedAuth over the application's credential store, for any service and
// profile; an application without one fails every lookup.
std::function<base::Result<ferrowick::AuthLookup>(const std::string& apiURL, const std::string& profile)>
storedCredentials(const application::Dependencies& deps);

// Service clients for the API URLs the pre-run resolved.
class serviceFactory : public application::ServiceFactory {
 public:
  std::shared_ptr<ferrowick::Service> New(const std::string& apiURL) override;
};

// Reads secrets from the terminal of the process.
class processTTY : public application::TTY {
 public:
  base::Result<std::string> ReadSecret(const base::Context& ctx, std::istream& input, int inFd,
                                       std::ostream& output) override;
};

// Shows a URL in the user's browser through the platform's opener, started
// with env.
base::Status openBrowser(const base::Context& ctx, const base::Environment& env, std::string_view url);

}  // namespace velmor::cmd
