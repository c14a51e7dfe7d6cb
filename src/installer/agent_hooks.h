// The npm installer's hook handlers in Claude Code's settings.json and
// Codex's hooks.json files: where those files are, their validation, our
// handlers recognised by an ownership marker word and brought to the
// wanted set while every foreign handler stays, and whether the
// installer's skill is in place.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentfiles/spelled_json.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/userfile.h"
#include "installer/npm_state.h"

namespace velmor::installer {

// The ownership markers of a production and of a development installation
// (VELMOR_DEV_INSTALL=1). Compared as whole words, so both kinds of
// handler live side by side.
inline constexpr std::string_view kNPMOwnerMarker = "--owner=velmor-node";
inline constexpr std::string_view kNPMDevOwnerMarker = "--owner=velmor-node-dev";

// The events whose handlers the installer owns, in the order they are
// merged.
inline constexpr std::array<std::string_view, 8> kNPMHookEvents = {
    "UserPromptSubmit", "Stop",       "Interrupt",   "SessionEnd",
    "PermissionDenied", "PreToolUse", "PostToolUse", "PostToolUseFailure",
};

// The wanted handler's time-out in seconds for event and agent ("claude",
// "codex"); 0 when the installer wants no handler there.
int npmEventTimeout(std::string_view event, std::string_view agent);

// What the hooks step reads of the launcher's options.
struct HookOptions {
  std::string executable;    // --executable: the stable command path
  std::string manager_home;  // --manager-home
};

// The settings files and skill directories of one run.
struct npmSettings {
  std::map<std::string, std::vector<std::string>> hook_files;  // agent -> its files, in order
  // <home>/.agents/skills/velmor, <claude dir>/skills/velmor,
  // <codex home>/skills/velmor.
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agents;
  std::string marker;
  bool development = false;

  // Reads and checks every hook file of the selected agents; nothing is
  // changed, so one invalid file stops the run before any file is.
  base::Status validate() const;
  // Records the hook files in the state (written to the manager home) and
  // installs each agent's handler into its files in order.
  base::Status installHooks(const HookOptions& opts, npmSetupState& state) const;
  // Whether the installer's skill is where the selected agents look.
  bool skillPresent() const;
};

// The files and directories for the selected agents, from HOME,
// CLAUDE_CONFIG_DIR, CODEX_HOME and VELMOR_DEV_INSTALL of env. Codex
// profiles of the Codex Accounts application are included when their
// hooks.json already holds one of our markers.
base::Result<npmSettings> npmAgentSettings(const std::vector<std::string>& agents, const base::Environment& env);

// One settings file as read: its object (numbers as spelled) and the file
// itself, whose bytes the write compares against. A missing file is an
// empty object with no bytes.
struct npmSettingsFile {
  agentfiles::SpelledJSON object;
  base::UserFile file;
};
base::Result<npmSettingsFile> npmReadSettings(const std::string& path);

// The settings' hooks object (an empty one when absent), checked for the
// shape of the installer's events; other events are left unexamined.
base::Result<agentfiles::SpelledJSON> npmValidateHooks(const agentfiles::SpelledJSON& settings);

// Whether value is a list whose elements are all objects.
bool npmObjects(const agentfiles::SpelledJSON& value);

// Whether handler's command has marker among its words.
bool npmOwnsHook(const agentfiles::SpelledJSON& handler, std::string_view marker);

// Brings every installer event of hooks to the wanted handler for agent;
// whether anything changed.
bool mergeNPMHooks(agentfiles::SpelledJSON& hooks, std::string_view agent, std::string_view marker,
                   std::string_view command);

// Installs command for agent into the settings file at path under its lock
// directory; an unchanged file is not touched, a changed one is backed up
// first.
base::Status installNPMHookFile(const std::string& path, std::string_view agent, std::string_view marker,
                                std::string_view command);

// '<executable>' watch agent --agent=<agent> <marker> --manager-home='<home>'
std::string npmHookCommand(std::string_view executable, std::string_view agent, std::string_view marker,
                           std::string_view manager_home);

}  // namespace velmor::installer
