/*
 * Builds the settings JSON that makes a coding agent call `mdm hook` on its events, and either
 * prints it as one compact line or merges it into the system Codex hook file. Both paths share the
 * event loop: mergeEvent removes earlier handlers of ours and appends a fresh group, starting from
 * nothing when printing and from the file's hooks when merging. Claude also gets permission and
 * auto mode rules. A merge holds the file's lock from before the read until after the write, so
 * that no other holder of the lock can change the file in between.
 */
#include <sys/stat.h>

#include <cerrno>

#include "agentfiles/spelled_json.h"
#include "base/files.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "cmd/mdm/managed.h"
#include "installer/agent_hooks.h"
#include "installer/npm_file.h"
#include "installer/npm_lock.h"
#include "installer/review_permissions.h"
#include "mdm/runtime_path.h"
#include "paths/paths.h"

namespace velmor::cmd {
namespace mdm_agent_config {
namespace {

using agentfiles::SpelledJSON;
using Kind = SpelledJSON::Kind;

// The one merge target a request may name. The system root is joined in front of it only when the
// file is opened, so the request names this path whatever the root is.
constexpr std::string_view kSystemCodexHooks = "/etc/codex/hooks.json";

SpelledJSON stringList(const std::vector<std::string>& items) {
  SpelledJSON list = SpelledJSON::Array();
  for (const std::string& s : items) list.items.push_back(SpelledJSON::String(s));
  return list;
}

// The event's groups without our handlers (and the earlier manager's), a
// group left empty dropped, and our own group appended.
SpelledJSON mergeEvent(const SpelledJSON* groups, std::string_view agent, const std::string& command,
                       std::string_view timeout) {
  // Compared as a whole string, as the current command is: a handler that differs by one argument
  // counts as someone else's and stays.
  const std::string earlier = "/usr/local/libexec/velmor-mdm/node /usr/local/libexec/velmor-mdm/manager/bin/velmor.js "
                              "mdm-hook --agent " +
                              std::string(agent);
  SpelledJSON out = SpelledJSON::Array();
  if (groups != nullptr && installer::npmObjects(*groups)) {
    for (const SpelledJSON& group : groups->items) {
      SpelledJSON kept = group;
      if (SpelledJSON* handlers = kept.Find("hooks"); handlers != nullptr && handlers->is(Kind::Array)) {
        std::vector<SpelledJSON> rest;
        for (const SpelledJSON& h : handlers->items) {
          // A handler that is no object, or has no command text, cannot be ours and is kept as it
          // was.
          const SpelledJSON* cmd = h.is(Kind::Object) ? h.Find("command") : nullptr;
          bool ours = cmd != nullptr && cmd->is(Kind::String) && (cmd->text == command || cmd->text == earlier);
          if (!ours) rest.push_back(h);
        }
        // A group whose handler list was empty from the start is dropped here too; a group without
        // a "hooks" array never gets here and is kept.
        if (rest.empty()) continue;
        handlers->items = std::move(rest);
      }
      out.items.push_back(std::move(kept));
    }
  }
  SpelledJSON handler = SpelledJSON::Object();
  handler.Set("type", SpelledJSON::String("command"));
  handler.Set("command", SpelledJSON::String(command));
  handler.Set("timeout", SpelledJSON::Number(std::string(timeout)));
  SpelledJSON group = SpelledJSON::Object();
  SpelledJSON list = SpelledJSON::Array();
  list.items.push_back(std::move(handler));
  group.Set("hooks", std::move(list));
  // Ours were removed above, so a second run with the same command replaces the group instead of
  // adding another.
  out.items.push_back(std::move(group));
  return out;
}

// The system directory the Codex file lives in is for every user to read:
// made 0755 here, before the lock directory's own parents (0700) could be.
base::Status makeReadableParents(const std::string& dir) {
  // Cleaning "/.." gives "/" again, so at the root parent equals dir and the recursion ends.
  const std::string parent = paths::Clean(dir + "/..");
  if (parent != dir) {
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0) VELMOR_TRY(makeReadableParents(parent));
  }
  // mkdir's mode is cut by the umask (077 would turn 0755 into 0700), hence the chmod. It runs
  // only on a directory made here; one that existed keeps its mode.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(base::Error::Errno("chmod", dir, errno));
    return base::Ok();
  }
  if (errno == EEXIST) return base::Ok();
  return base::Fail(base::Error::Errno("mkdir", dir, errno));
}

}  // namespace
}  // namespace mdm_agent_config

base::Status writeMDMAgentConfig(std::ostream& out, std::string_view agent, std::string_view mergePath,
                                 std::string_view systemRoot) {
  namespace ma = mdm_agent_config;
  using agentfiles::SpelledJSON;
  bool merge = !mergePath.empty();
  // Claude is accepted only without a merge path; Codex without one, or with exactly the system
  // path.
  if (!(agent == "claude" && !merge) && !(agent == "codex" && (!merge || mergePath == ma::kSystemCodexHooks)))
    return base::Fail("invalid managed agent config request");
  const std::string command = std::string(mdm::kHookRuntime) + " mdm hook --agent " + std::string(agent);

  SpelledJSON settings = SpelledJSON::Object();
  SpelledJSON hooks = SpelledJSON::Object();
  // Declared outside the branch so that the lock lives until the write at the end.
  installer::npmLock lock;
  std::string file;
  if (merge) {
    file = paths::Join({std::string(systemRoot), std::string(ma::kSystemCodexHooks)});
    VELMOR_TRY(ma::makeReadableParents(paths::Clean(file + "/..")));
    VELMOR_ASSIGN(lock, installer::npmSetupLock(file));
    VELMOR_ASSIGN(installer::npmSettingsFile read, installer::npmReadSettings(file));
    // Taken before read.object is moved into settings on the next line.
    VELMOR_ASSIGN(hooks, installer::npmValidateHooks(read.object));
    settings = std::move(read.object);
  }
  for (std::string_view event : installer::kNPMHookEvents) {
    // An event with no timeout for this agent is skipped; in a merge its existing groups stay
    // untouched.
    if (installer::npmEventTimeout(event, agent) == 0) continue;
    hooks.Set(event, ma::mergeEvent(hooks.Find(event), agent, command, event == "Stop" ? "75" : "45"));
  }
  settings.Set("hooks", std::move(hooks));
  if (agent == "claude") {
    VELMOR_ASSIGN(installer::ClaudeRules rules, installer::npmClaudeRules({std::string(mdm::kHookRuntime)}));
    SpelledJSON permissions = SpelledJSON::Object();
    permissions.Set("allow", ma::stringList(rules.allow));
    std::vector<std::string> autoAllow{"$defaults"};
    autoAllow.insert(autoAllow.end(), rules.autoMode.begin(), rules.autoMode.end());
    SpelledJSON autoMode = SpelledJSON::Object();
    autoMode.Set("allow", ma::stringList(autoAllow));
    settings.Set("permissions", std::move(permissions));
    settings.Set("autoMode", std::move(autoMode));
  }
  std::string compact = agentfiles::WriteSpelledSorted(settings);
  if (!merge) return base::WriteAll(out, compact + "\n");
  VELMOR_ASSIGN(std::string indented, base::Indent(compact, "", "  "));
  // 0644 because the file is read by every user's agent.
  VELMOR_TRY(installer::writeNPMFile(file, indented + "\n", 0644));
  return lock.release();
}

}  // namespace velmor::cmd
