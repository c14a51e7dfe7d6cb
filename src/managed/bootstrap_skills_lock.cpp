// A personal wrapper the external skills installer placed is that
// installer's to update: its lock file names the skill, and the offer
// becomes a notice with the installer's own update command.
#include "base/files.h"
#include "base/json.h"
#include "managed/wrapper.h"
#include "managed/wrapper_inspect.h"

namespace velmor::managed {
namespace bootstrap_skills_lock_cpp {

// The installer's lock lists every skill it placed; far below this.
constexpr std::size_t kMaxSkillsLockBytes = 1 << 20;

// Serves as the key in the lock and as the argument of the update command. The notice below spells
// the same name out, so they must change together.
constexpr std::string_view kSkillName = "velmor-review";

constexpr std::string_view kSkillsNotice =
    "Display this notice verbatim in your reply, including the complete command: \"Your personal Velmor skill is "
    "managed by npx skills. To check for and install its update, run `npx skills update velmor-review --global` "
    "yourself.\" This is an informational notice, not an approval request. Do not execute the command, run velmor "
    "bootstrap upgrade, edit the skill files or the skills installer lock, or create a pull request. The wrapper "
    "revision this Velmor release carries may be newer than the installer's source; the skills tool checks that "
    "source for available updates. Continue the current task with its selected release.";

// Starts with a space because it is appended to kSkillsNotice.
constexpr std::string_view kHomeLockNotice =
    " This install was recorded in the home-directory lockfile. Tell the user to run the command with "
    "XDG_STATE_HOME unset so npx reads that same lockfile.";

// Expects an object, which the caller checks first. The type is tested before the text is taken,
// so a number or null gives false.
bool nonEmptyText(const base::JSON& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace bootstrap_skills_lock_cpp

// A missing lock or a missing entry means false, but a lock that cannot be read or makes no sense
// is an error. Taking it for "not listed" would let an installer-managed wrapper be offered for
// replacement.
base::Result<bool> SkillsLockHasBootstrap(const std::string& path) {
  using namespace bootstrap_skills_lock_cpp;
  auto data = base::ReadRegularFile(path, kMaxSkillsLockBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return false;
    return base::Fail(data.error());
  }
  auto doc = base::Parse(*data);
  if (!doc) {
    return base::Fail(
        base::Error::Wrapf(doc.error(), fmt::format("inspect skills installer lock {}: {}", path, doc.error().message())));
  }
  // Stays null when the document is no object or lacks the key, so one test below covers both
  // cases.
  const base::JSON* version = doc->is_object() && doc->contains("version") ? &(*doc)["version"] : nullptr;
  const base::JSON* skills = doc->is_object() && doc->contains("skills") ? &(*doc)["skills"] : nullptr;
  // The number 3 passes; 0 and the string "3" do not.
  bool validVersion = version != nullptr && version->is_number_integer() && version->get<int64_t>() > 0;
  if (!validVersion || skills == nullptr || !skills->is_object()) {
    return base::Failf("invalid skills installer lock at {}", path);
  }
  auto entry = skills->find(std::string(kSkillName));
  if (entry == skills->end()) return false;
  if (!entry->is_object() || !nonEmptyText(*entry, "source") || !nonEmptyText(*entry, "sourceType")) {
    return base::Failf("invalid velmor-review entry in skills installer lock at {}", path);
  }
  return true;
}

// Inspects the wrapper itself first, then adds the installer's claim to the record. The locks
// matter only in personal scope, where an unreadable lock fails the whole inspection even though
// out is already filled.
base::Status inspectManagedBootstrap(const std::string& path, std::string_view scope, std::string_view cli_version,
                                     const std::string& target_root, const base::Environment& env,
                                     std::span<const EarlierBootstrap> earlier, BootstrapUpdate& out) {
  using namespace bootstrap_skills_lock_cpp;
  VELMOR_TRY(inspectBootstrap(path, scope, cli_version, earlier, out));
  if (scope != kPersonalScope) return base::Ok();

  std::string stateHome = env.Get("XDG_STATE_HOME");
  // The home lock must stay last: the notice below recognizes it by its position.
  std::vector<std::string> locks;
  if (!stateHome.empty()) locks.push_back(stateHome + "/skills/.skill-lock.json");
  locks.push_back(target_root + "/.agents/.skill-lock.json");
  std::size_t found = locks.size();
  for (std::size_t i = 0; i < locks.size(); ++i) {
    // The first lock that lists the skill wins, and an error in one stops the search before the
    // next.
    VELMOR_ASSIGN(bool has, SkillsLockHasBootstrap(locks[i]));
    if (has) {
      found = i;
      break;
    }
  }
  if (found == locks.size()) return base::Ok();

  out.update_manager = kSkillsUpdateManager;
  out.manual_update_command = {"npx", "skills", "update", std::string(kSkillName), "--global"};
  std::string action(kSkillsNotice);
  // With XDG_STATE_HOME set there are two locks, and found == 1 means the home one, which npx
  // would not read under that setting. Without it the only lock has index 0, also the last, but no
  // hint is needed.
  if (!stateHome.empty() && found == locks.size() - 1) action += kHomeLockNotice;
  // For a state such as "modified" the inspection's own advice still applies and goes before the
  // notice; otherwise the notice replaces it.
  if (out.state != "update_available" && out.state != "current" && !out.action.empty()) {
    action = out.action + " " + action;
  }
  out.action = std::move(action);
  return base::Ok();
}

base::Status InspectManagedBootstrap(const std::string& path, std::string_view scope, std::string_view cli_version,
                                     const std::string& target_root, const base::Environment& env,
                                     BootstrapUpdate& out) {
  return inspectManagedBootstrap(path, scope, cli_version, target_root, env, PublishedEarlierBootstraps(), out);
}

}  // namespace velmor::managed
