// Setup: the user's approval to upload a profile's repositories, written
// as its config.json, and the program's handler installed into the
// coding agents' hook settings; or, with --uninstall, both taken away
// again. Setup is not a command of the tree: `watch add` (through
// prepareWatch), `watch uninstall` and onboarding build it and run it with
// their own context and streams. Also the hook command line every agent
// runs, and the first-time setup options the commands that may run setup
// carry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmor::cmd {

// `setup [directories...]` with --yes, --browser, --no-browser, --agent and
// --uninstall. Its context must carry what the root's pre-run settled
// (the caller's context does).
std::unique_ptr<cli::Command> newSetupCommand();

// Runs a setup command built by newSetupCommand for the caller: its
// context and streams, the option arguments (each "--name=value") and
// the directories. Errors of parsing and running come back unchanged.
base::Status runSetup(cli::Command& caller, const std::vector<std::string>& options,
                      const std::vector<std::string>& directories);

// The hook command line up to, not including, " --agent ": an optional
// "env VELMOR_CONFIG_DIR=<absolute root> " prefix, the executable (the
// global command when this is a side-by-side runtime), the profile, the
// API URL and "watch hook --state <state>" (the consent directory and
// " --dispatch" in a side-by-side runtime). Every value is hookQuote'd.
base::Result<std::string> watchHookCommand(const base::Environment& env, const std::string& apiURL,
                                           const std::string& profile, const std::string& state);

// The line an agent's handler runs: watchHookCommand's line with the
// agent, and a fallback that answers "{}" whenever the command fails, so
// that the agent always reads one JSON object.
std::string installedHookLine(std::string_view hookCommand, std::string_view agent);

// The marker by which setup finds this profile's handlers among an agent's
// hooks: "watch hook --state " and the quoted consent directory.
std::string hookOwnerMarker(std::string_view consentDir);

// A value as one single-quoted shell word: each quote inside becomes '"'"'.
std::string hookQuote(std::string_view value);

// --yes, --browser, --no-browser (mutually exclusive) and --agent
// ("codex") on a command that may run first-time setup.
void addWatchSetupFlags(cli::Command& cmd);

// "codex", "claude" or "both" as the agents it stands for, codex first;
// "--agent must be codex, claude, or both" for anything else.
base::Result<std::vector<std::string>> setupAgents(std::string_view agent);

// Whether the Codex desktop application runs us:
// CODEX_INTERNAL_ORIGINATOR_OVERRIDE, trimmed, is "Codex Desktop" in any
// letter case.
bool codexDesktopSession(const base::Environment& env);

}  // namespace velmor::cmd
