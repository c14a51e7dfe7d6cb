/*
 * Finds the settings files of the Claude and Codex agents and keeps this program's own hook
 * handlers in them up to date. npmAgentSettings works out the paths from the environment, validate
 * reads the chosen agents' files before anything changes, and installHooks records the files in
 * the setup state and then updates them one by one. Each update locks, reads, merges, backs up and
 * writes, and ends early when nothing differs. A handler counts as ours if its command contains
 * the owner marker as a word; handlers of others are carried over. Production and development
 * installs use different markers, so both can live in one file.
 */
#include "installer/agent_hooks.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/shell_word.h"
#include "installer/npm_file.h"
#include "installer/npm_lock.h"
#include "installer/skill_install.h"
#include "paths/paths.h"

namespace velmor::installer {

namespace agent_hooks {

using agentfiles::SpelledJSON;
using Kind = SpelledJSON::Kind;

// Settings files are small; this only keeps a hostile one from filling
// memory.
constexpr std::size_t kMaxSettingsBytes = 4 << 20;
// The Codex Accounts application keeps a handful of profiles.
constexpr std::size_t kMaxProfiles = 4096;
// The managed hook adapter's marker: a profile whose hooks it already
// configured is one the user runs Codex with.
constexpr std::string_view kAdapterMarker = "--managed-task-adapter";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string otherMarker(std::string_view marker) {
  return std::string(marker == kNPMDevOwnerMarker ? kNPMOwnerMarker : kNPMDevOwnerMarker);
}

// The matcher of the event's wanted group: PermissionDenied is only about
// shell commands; every other event has none.
std::optional<std::string_view> wantedMatcher(std::string_view event) {
  if (event == "PermissionDenied") return "Bash";
  return std::nullopt;
}

// Where no matcher is wanted, a missing, non-string or empty one and ".*" are all accepted, so a
// group that differs only in this spelling is not rewritten.
bool matcherAsWanted(const SpelledJSON& group, std::optional<std::string_view> wanted) {
  const SpelledJSON* matcher = group.Find("matcher");
  if (wanted) return matcher != nullptr && matcher->is(Kind::String) && matcher->text == *wanted;
  return matcher == nullptr || !matcher->is(Kind::String) || matcher->text.empty() || matcher->text == ".*";
}

// Compares the type, the exact command and that async is not true. The timeout and the status
// message are not compared, so a difference in those alone causes no rewrite.
bool handlerAsWanted(const SpelledJSON& handler, std::string_view command) {
  const SpelledJSON* type = handler.Find("type");
  const SpelledJSON* cmd = handler.Find("command");
  const SpelledJSON* async = handler.Find("async");
  return type != nullptr && type->is(Kind::String) && type->text == "command" && cmd != nullptr &&
         cmd->is(Kind::String) && cmd->text == command && (async == nullptr || !async->is(Kind::True));
}

// Only UserPromptSubmit starts a watch; every other event gets the stop text.
std::string_view statusMessage(std::string_view event, bool development) {
  bool start = event == "UserPromptSubmit";
  if (development) return start ? "Velmor development: start watch" : "Velmor development: stop watch";
  return start ? "Velmor: start watch" : "Velmor: stop watch";
}

// Builds a group with exactly one handler. The status message is added for Codex only, and a
// matcher only for an event that needs one.
SpelledJSON wantedGroup(std::string_view event, std::string_view agent, std::string_view marker,
                        std::string_view command, int timeout) {
  SpelledJSON handler = SpelledJSON::Object();
  handler.Set("type", SpelledJSON::String("command"));
  handler.Set("command", SpelledJSON::String(std::string(command)));
  handler.Set("timeout", SpelledJSON::Number(std::to_string(timeout)));
  if (agent == "codex") {
    handler.Set("statusMessage", SpelledJSON::String(std::string(statusMessage(event, marker == kNPMDevOwnerMarker))));
  }
  SpelledJSON handlers = SpelledJSON::Array();
  handlers.items.push_back(std::move(handler));
  SpelledJSON group = SpelledJSON::Object();
  group.Set("hooks", std::move(handlers));
  if (auto matcher = wantedMatcher(event)) group.Set("matcher", SpelledJSON::String(std::string(*matcher)));
  return group;
}

bool ownsAny(const SpelledJSON& handlers, std::string_view marker) {
  return std::any_of(handlers.items.begin(), handlers.items.end(),
                     [&](const SpelledJSON& h) { return npmOwnsHook(h, marker); });
}

// Rewrites one event if it is not as wanted; whether it did.
bool mergeEvent(SpelledJSON& hooks, std::string_view event, std::string_view agent, std::string_view marker,
                std::string_view command) {
  // Zero means that this agent should have no hook for the event. The rest of the method then only
  // removes handlers of ours left from before.
  int timeout = npmEventTimeout(event, agent);
  std::optional<std::string_view> matcher = timeout > 0 ? wantedMatcher(event) : std::nullopt;
  const SpelledJSON* current = hooks.Find(event);
  bool listed = current != nullptr && current->is(Kind::Array);

  // The flag describes the handler of ours seen last, so it is meaningful only when exactly one
  // was found, which is how it is used below.
  int owned = 0;
  bool last_as_wanted = false;
  if (listed) {
    for (const SpelledJSON& group : current->items) {
      const SpelledJSON* handlers = group.is(Kind::Object) ? group.Find("hooks") : nullptr;
      if (handlers == nullptr || !handlers->is(Kind::Array)) continue;
      for (const SpelledJSON& handler : handlers->items) {
        if (!npmOwnsHook(handler, marker)) continue;
        ++owned;
        last_as_wanted = handlerAsWanted(handler, command) && matcherAsWanted(group, matcher);
      }
    }
  }
  // Nothing to do if an unwanted event has none of our handlers, or a wanted one has exactly one
  // and it is right. Two correct copies still lead to a rewrite, which leaves a single one.
  if (timeout == 0 ? owned == 0 : (owned == 1 && last_as_wanted)) return false;

  // The list is built anew: the groups of others in their old order, without our handlers, then
  // our group put in. other_at is a position in this new list, not in the old one.
  SpelledJSON groups = SpelledJSON::Array();
  std::optional<std::size_t> other_at;
  std::string other = otherMarker(marker);
  if (listed) {
    for (const SpelledJSON& group : current->items) {
      const SpelledJSON* handlers = group.is(Kind::Object) ? group.Find("hooks") : nullptr;
      // A group of an unknown shape cannot hold a handler we recognise, so it is copied unchanged.
      if (handlers == nullptr || !handlers->is(Kind::Array)) {
        groups.items.push_back(group);
        continue;
      }
      SpelledJSON kept = SpelledJSON::Array();
      for (const SpelledJSON& handler : handlers->items) {
        if (!npmOwnsHook(handler, marker)) kept.items.push_back(handler);
      }
      // A group we emptied goes; one that was empty before is someone
      // else's and stays.
      if (kept.items.empty() && !handlers->items.empty()) continue;
      // Taken before the group is appended, so the size is the index the group is about to get.
      // Only the first such group counts.
      if (!other_at && ownsAny(kept, other)) other_at = groups.items.size();
      // Starts from a copy so that the group's other members, such as its matcher, survive; only
      // the handlers are replaced.
      SpelledJSON rest = group;
      rest.Set("hooks", std::move(kept));
      groups.items.push_back(std::move(rest));
    }
  }
  if (timeout > 0) {
    // Production handlers run before development ones, whichever was
    // installed first.
    std::size_t at = groups.items.size();
    // For groups [A, dev, B] a production install finds other_at 1 and inserts there, giving [A,
    // prod, dev, B]. For [A, prod, B] a development install inserts at 2, giving [A, prod, dev, B]
    // as well.
    if (other_at) at = marker == kNPMDevOwnerMarker ? *other_at + 1 : *other_at;
    groups.items.insert(groups.items.begin() + static_cast<std::ptrdiff_t>(at),
                        wantedGroup(event, agent, marker, command, timeout));
  }
  // The key is removed rather than left with an empty list once our handlers were all there was.
  if (groups.items.empty()) {
    hooks.Erase(event);
  } else {
    hooks.Set(event, std::move(groups));
  }
  return true;
}

std::string join(std::string_view dir, std::string_view name) { return paths::Join({dir, name}); }

// A hooks.json beside a Codex home we were not pointed at, which a user's
// Codex reads: ours only to keep up to date once we or the managed adapter
// wrote into it.
base::Result<bool> markedCodexFile(const std::string& path, std::string_view marker) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return false;
    return base::Fail(st.error());
  }
  // The status is that of the path itself, so a symbolic link gives false here and its target is
  // never read.
  if (!S_ISREG(st->st_mode)) return false;
  VELMOR_ASSIGN(std::string data, base::ReadRegularFile(path, kMaxSettingsBytes));
  // Searches the raw text without parsing it, so this says only that a marker occurs somewhere.
  // Whether the file is well formed is checked later by validate.
  return data.find(marker) != std::string::npos || data.find(kAdapterMarker) != std::string::npos;
}

base::Result<std::vector<std::string>> codexProfileFiles(const std::string& home) {
  std::string profiles = join(home, "Library/Application Support/Codex Accounts/profiles");
  auto names = base::ReadDirNames(profiles, kMaxProfiles);
  if (!names) {
    // Most machines do not have this application, so a missing directory is an empty list and not
    // an error.
    if (base::IsNotExist(names.error())) return std::vector<std::string>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> files;
  for (const std::string& name : *names) {
    std::string dir = join(profiles, name);
    auto st = base::Lstat(dir);
    if (!st) {
      // The profile was removed between the listing and this call; it is skipped like one that was
      // never there.
      if (base::IsNotExist(st.error())) continue;
      return base::Fail(st.error());
    }
    // Only real directories count, not links to them. The hooks.json inside may not exist; the
    // caller finds that out.
    if (S_ISDIR(st->st_mode)) files.push_back(join(dir, "home/hooks.json"));
  }
  return files;
}

// An empty value is treated like an unset one and gives the fallback below the home directory.
base::Result<std::string> dirFromEnv(const base::Environment& env, std::string_view name, const std::string& home,
                                     std::string_view fallback) {
  std::string dir = env.Get(name);
  return paths::Absolute(dir.empty() ? join(home, fallback) : dir);
}

// A backup already beside path that holds exactly data: a run that
// stopped after its backup leaves one, and a retry adds nothing to it.
bool backedUpAlready(const std::string& path, std::string_view data) {
  // "/x" has its slash at 0, and the lower bound of 1 keeps the directory as "/" instead of an
  // empty string. With no slash the directory is "." and slash + 1 below wraps to 0, so the whole
  // path is the file name.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  const std::string prefix = path.substr(slash + 1) + ".before-velmor-node-";
  auto names = base::ReadDirNames(dir, 100000);
  // A failure here or on a single file only means that another backup is written, which costs
  // space but loses nothing.
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    auto held = base::ReadRegularFile(paths::Join({dir, name}), data.size());
    if (held && *held == data) return true;
  }
  return false;
}

// The new name ends in the current time in milliseconds, so backups of different contents stand
// side by side. Mode 0600 keeps the copy private to the user, whatever the original allowed.
base::Status backUp(const std::string& path, std::string_view data) {
  if (backedUpAlready(path, data)) return base::Ok();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return writeNPMFile(fmt::format("{}.before-velmor-node-{}", path, millis.count()), data, 0600);
}

// Whether the manager home's state file is a regular file holding exactly
// the text state would be written as.
bool holdsState(const std::string& home, const npmSetupState& state) {
  const std::string text = state.text();
  auto held = base::ReadRegularFile(paths::Join({home, "state.json"}), text.size());
  // A missing or unreadable file counts as different, which leads the caller to write it.
  return held && *held == text;
}

}  // namespace agent_hooks

using agentfiles::SpelledJSON;

// Returns 0 for an event that the agent should have no hook for, which makes a merge remove ours.
// Any agent other than "claude" gets the Codex values: Interrupt is 15 there and 0 for Claude,
// while SessionEnd is 0 there and 15 for Claude.
int npmEventTimeout(std::string_view event, std::string_view agent) {
  bool claude = agent == "claude";
  if (event == "UserPromptSubmit") return 45;
  if (event == "Stop") return 60;
  if (event == "Interrupt") return claude ? 0 : 15;
  if (event == "SessionEnd") return claude ? 15 : 0;
  if (event == "PermissionDenied") return claude ? 5 : 0;
  return 0;
}

// The marker must stay a word of its own, since npmOwnsHook finds our handlers by it. The whole
// string is later compared exactly, so a changed executable path or manager home causes the old
// handler to be replaced on the next run.
std::string npmHookCommand(std::string_view executable, std::string_view agent, std::string_view marker,
                           std::string_view manager_home) {
  return fmt::format("{} watch agent --agent={} {} --manager-home={}", base::ShellWord(executable), agent,
                     marker, base::ShellWord(manager_home));
}

base::Result<npmSettings> npmAgentSettings(const std::vector<std::string>& agents, const base::Environment& env) {
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  VELMOR_ASSIGN(home, paths::Absolute(home));
  VELMOR_ASSIGN(std::string claude_dir, agent_hooks::dirFromEnv(env, "CLAUDE_CONFIG_DIR", home, ".claude"));
  VELMOR_ASSIGN(std::string codex_home, agent_hooks::dirFromEnv(env, "CODEX_HOME", home, ".codex"));

  npmSettings s;
  s.agents = agents;
  s.development = env.Get("VELMOR_DEV_INSTALL") == "1";
  s.marker = std::string(s.development ? kNPMDevOwnerMarker : kNPMOwnerMarker);
  // The order is relied on by skillPresent, which uses fixed positions: 0 is the shared directory,
  // 1 Claude's, 2 Codex's.
  s.skill_dirs = {agent_hooks::join(home, ".agents/skills/velmor"), agent_hooks::join(claude_dir, "skills/velmor"),
                  agent_hooks::join(codex_home, "skills/velmor")};
  // Both agents get their main file here even if only one was asked for; the other methods go by
  // the agents list and leave the rest alone.
  s.hook_files["claude"] = {agent_hooks::join(claude_dir, "settings.json")};
  std::vector<std::string>& codex = s.hook_files["codex"];
  codex.push_back(agent_hooks::join(codex_home, "hooks.json"));
  if (!agent_hooks::contains(agents, "codex")) return s;

  // With CODEX_HOME unset this is the file already listed above and the duplicate check drops it.
  // It matters when the variable points elsewhere and an earlier setup used the default place.
  std::vector<std::string> candidates = {agent_hooks::join(home, ".codex/hooks.json")};
  VELMOR_ASSIGN(std::vector<std::string> profiles, agent_hooks::codexProfileFiles(home));
  candidates.insert(candidates.end(), profiles.begin(), profiles.end());
  for (const std::string& file : candidates) {
    if (agent_hooks::contains(codex, file)) continue;
    VELMOR_ASSIGN(bool marked, agent_hooks::markedCodexFile(file, s.marker));
    if (marked) codex.push_back(file);
  }
  return s;
}

// Every file is checked before the first is changed, so a broken second file does not leave the
// first one already updated. An agent without known files is passed over.
base::Status npmSettings::validate() const {
  for (const std::string& agent : agents) {
    auto files = hook_files.find(agent);
    if (files == hook_files.end()) continue;
    for (const std::string& path : files->second) {
      VELMOR_ASSIGN(npmSettingsFile read, npmReadSettings(path));
      if (auto hooks = npmValidateHooks(read.object); !hooks) return base::Wrapped(hooks.error(), path);
      // A file the install could not give back to its owner stops the run
      // here, before anything is committed.
      VELMOR_TRY(base::CheckReplaceable(read.file));
    }
  }
  return base::Ok();
}

// The paths are stored before any settings file is touched. A run stopped halfway then leaves a
// record of every file it may have changed, rather than hooks that nothing knows about.
base::Status npmSettings::installHooks(const HookOptions& opts, npmSetupState& state) const {
  if (!agents.empty()) {
    std::vector<std::string> recorded;
    // Starts from the list recorded earlier and only adds to it, so files from previous runs with
    // other agents or another home are not forgotten.
    VELMOR_TRY(state.get("hookFiles", recorded));
    for (const std::string& agent : agents) {
      auto files = hook_files.find(agent);
      if (files == hook_files.end()) continue;
      for (const std::string& path : files->second) {
        if (!agent_hooks::contains(recorded, path)) recorded.push_back(path);
      }
    }
    state.set("hookFiles", recorded);
    state.erase("hookRoot");
    // A setup commits the state just before its hooks, so with every file
    // recorded already the manager home holds these very bytes; writing
    // them again would only cost another pair of flushes.
    if (!agent_hooks::holdsState(opts.manager_home, state)) VELMOR_TRY(writeNPMSetupState(opts.manager_home, state));
  }
  for (const std::string& agent : agents) {
    std::string command = npmHookCommand(opts.executable, agent, marker, opts.manager_home);
    auto files = hook_files.find(agent);
    if (files == hook_files.end()) continue;
    // The first failure ends the run and leaves the earlier files updated. Running again is cheap,
    // as a file already as wanted is neither backed up nor written.
    for (const std::string& path : files->second) VELMOR_TRY(installNPMHookFile(path, agent, marker, command));
  }
  return base::Ok();
}

// With no agents chosen, the shared directory alone decides. Claude needs the copy in its own
// directory, while Codex is satisfied by either the shared one or its own.
bool npmSettings::skillPresent() const {
  auto present = [](const std::string& dir) { return npmSkillExists(dir + "/SKILL.md"); };
  const std::string& shared = skill_dirs[0];
  if (agents.empty()) return present(shared);
  if (agent_hooks::contains(agents, "claude") && !present(skill_dirs[1])) return false;
  if (agent_hooks::contains(agents, "codex") && !present(shared) && !present(skill_dirs[2])) return false;
  return true;
}

base::Result<npmSettingsFile> npmReadSettings(const std::string& path) {
  VELMOR_ASSIGN(base::UserFile file, base::ReadUserFile(path, agent_hooks::kMaxSettingsBytes));
  // A missing file is treated as empty settings. The file record is kept as well, because the
  // later write needs it to create the file.
  if (!file.exists) return npmSettingsFile{.object = SpelledJSON::Object(), .file = std::move(file)};
  auto parsed = agentfiles::ParseSpelled(file.data);
  if (!parsed || !parsed->is(SpelledJSON::Kind::Object)) return base::Failf("invalid settings at {}", path);
  return npmSettingsFile{.object = std::move(*parsed), .file = std::move(file)};
}

// An empty array passes, as it holds nothing that is not an object.
bool npmObjects(const SpelledJSON& value) {
  return value.is(SpelledJSON::Kind::Array) &&
         std::all_of(value.items.begin(), value.items.end(),
                     [](const SpelledJSON& item) { return item.is(SpelledJSON::Kind::Object); });
}

// Checks only the events this program manages; other keys under "hooks" may have any shape and are
// left alone. Missing hooks give an empty object. The result is a copy, so a caller that changes
// it has to put it back into the settings.
base::Result<SpelledJSON> npmValidateHooks(const SpelledJSON& settings) {
  const SpelledJSON* hooks = settings.Find("hooks");
  if (hooks == nullptr) return SpelledJSON::Object();
  if (!hooks->is(SpelledJSON::Kind::Object)) return base::Fail("invalid hook settings");
  for (std::string_view event : kNPMHookEvents) {
    const SpelledJSON* groups = hooks->Find(event);
    if (groups == nullptr) continue;
    if (!npmObjects(*groups)) return base::Failf("invalid {} hook groups", event);
    for (const SpelledJSON& group : groups->items) {
      const SpelledJSON* handlers = group.Find("hooks");
      // Stricter than the merge, which would copy such a group unchanged: here a group without a
      // list of handler objects refuses the file.
      if (handlers == nullptr || !npmObjects(*handlers)) return base::Failf("invalid {} hook handlers", event);
    }
  }
  return *hooks;
}

// Compares whole words, split at blanks. For a marker "--own", the command "run --own x" is ours
// but "run --owner x" is not. Quotes have no special meaning here, and a handler without a text
// command is never ours.
bool npmOwnsHook(const SpelledJSON& handler, std::string_view marker) {
  const SpelledJSON* command = handler.is(SpelledJSON::Kind::Object) ? handler.Find("command") : nullptr;
  if (command == nullptr || !command->is(SpelledJSON::Kind::String)) return false;
  std::string_view text = command->text;
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(kBlank);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // The last word has no blank after it; the search then returns npos and the minimum turns that
    // into the remaining length.
    std::size_t end = std::min(text.find_first_of(kBlank), text.size());
    if (text.substr(0, end) == marker) return true;
    text.remove_prefix(end);
  }
  return false;
}

bool mergeNPMHooks(SpelledJSON& hooks, std::string_view agent, std::string_view marker, std::string_view command) {
  bool changed = false;
  for (std::string_view event : kNPMHookEvents) {
    // The call has to stand on the left of ||. The other way round, the first change would
    // short-circuit the rest and leave later events unmerged.
    changed = agent_hooks::mergeEvent(hooks, event, agent, marker, command) || changed;
  }
  return changed;
}

base::Status installNPMHookFile(const std::string& path, std::string_view agent, std::string_view marker,
                                std::string_view command) {
  // Taken before the read and held until after the write, so that two setups using this lock
  // cannot both start from the same old contents and lose one another's change.
  VELMOR_ASSIGN(npmLock lock, npmSetupLock(path));
  VELMOR_ASSIGN(npmSettingsFile read, npmReadSettings(path));
  VELMOR_ASSIGN(SpelledJSON hooks, npmValidateHooks(read.object));
  if (!mergeNPMHooks(hooks, agent, marker, command)) return lock.release();
  read.object.Set("hooks", std::move(hooks));
  // Checked before the backup, so a file that cannot be replaced does not gain a backup for a
  // change that never happens.
  VELMOR_TRY(base::CheckReplaceable(read.file));
  if (read.file.exists) {
    // Saves the bytes that were read and merged, not a second read of the file, which might
    // already differ.
    VELMOR_TRY(agent_hooks::backUp(path, read.file.data));
  } else {
    // The parent of the target, which for a linked file may be a different directory from the one
    // that holds the link.
    std::string parent = paths::Clean(read.file.target + "/..");
    VELMOR_TRY(base::MkdirAll(parent, 0700));
  }
  // Through the file's final link with its mode and owner kept: a
  // dotfile manager's link stays a link. An edit made by the agent since
  // our read is refused, not overwritten.
  VELMOR_TRY(base::WriteUserFile(read.file, agentfiles::WriteSpelledSorted(read.object), 0600,
                                 base::UserFileMode::kSet));
  return lock.release();
}

}  // namespace velmor::installer
