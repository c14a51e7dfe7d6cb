// Our handlers in the coding agents' user-level hook settings (Claude
// Code's settings.json, Codex's hooks.json): where those files are, which
// events get a handler, and installing, replacing, removing and finding a
// caller's handlers without touching anything else in the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace velmor::hooks {

// The agent's hook settings file: "claude" gives $CLAUDE_CONFIG_DIR/
// settings.json (else <home>/.claude/settings.json), any other agent
// $CODEX_HOME/hooks.json (else <home>/.codex/hooks.json). Variables are
// used as given, empty ones as unset.
std::string HookFile(const std::string& home, std::string_view agent, const base::Environment& env);

// The events that get a handler in the file at path, by its base name:
// settings.json has PostToolUseFailure besides the four every file has.
std::vector<std::string_view> hookEvents(std::string_view path);

// The hook timeout written into every handler, in seconds.
inline constexpr int kHookTimeoutSeconds = 32;

// With remove false, replaces the handlers whose command contains marker
// by one group of ours carrying command at the end of every event's list;
// with remove true only takes them out. Everything else in the file keeps
// its value and its numbers their spelling. The bytes read are backed up
// beside the file first (path + ".before-velmor-<UTC stamp>", 0600); the
// file is replaced through its final link with its owner kept and mode
// 0600, and an edit by someone else since the read is merged again, never
// lost. A file the installed check would refuse is refused before any
// write, with that check's message.
base::Status Install(const std::string& path, std::string_view command, std::string_view marker, bool remove);

// Whether every event of the file's set has a handler whose command
// contains marker. A missing file is not installed, not an error.
base::Result<bool> Installed(const std::string& path, std::string_view marker);
// The same test on content already read; path selects the event set and
// names the file in errors.
base::Result<bool> InstalledContent(const std::string& path, std::string_view content, std::string_view marker);

namespace hook_file_detail {
// Install with a call made between each read and its write, for tests
// that change the file there.
base::Status installWith(const std::string& path, std::string_view command, std::string_view marker, bool remove,
                         const std::function<void()>& after_read);
}  // namespace hook_file_detail

}  // namespace velmor::hooks
