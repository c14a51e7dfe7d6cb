/*
 * Inspects the two wrapper files of one scope and either runs a subcommand on them or builds the
 * offers for a task result. RunBootstrap and managedBootstrapUpdates walk the same two paths in
 * the same order and take each record from inspectManagedBootstrap, but the first turns a failure
 * into an error and the second into a record. They meet in the deferral store: defer saves under
 * the identity and revision that the offers later look up. In an accepted upgrade, the bytes read
 * while inspecting travel on to the write as the content expected on disk.
 */
#include "managed/bootstrap.h"

#include <chrono>
#include <map>
#include <optional>

#include "base/build_config.h"
#include "base/files.h"
#include "git/root.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {
namespace bootstrap_cpp {

constexpr std::string_view kInspectionFailed = "inspection_failed";
constexpr std::string_view kInspectionFailedAction =
    "Could not inspect this wrapper. Run velmor bootstrap status in its installation scope and reconcile it "
    "manually. The current task can continue.";
constexpr std::string_view kNoExecutableAction =
    "Could not locate the maintenance executable. Run bootstrap status through the current verified CLI. The task "
    "can continue.";

std::string wrapperPath(const std::string& root, std::string_view rel) { return paths::Join({root, rel}); }

// A current wrapper counts too, so one outdated wrapper beside a current one can be upgraded and a
// repeated upgrade is no error. Any other state, such as "modified", blocks.
bool replaceable(const BootstrapUpdate& u) { return u.state == "current" || u.state == "update_available"; }

// The root is spelled out for a project so that the command does not depend on the directory it is
// later run from.
std::vector<std::string> scopeArguments(std::string_view scope, const std::string& root) {
  if (scope == kPersonalScope) return {"--personal"};
  return {"--repo", root};
}

// Each argument stays an element of its own and nothing is quoted: "/b/velmor", {"bootstrap",
// "defer"} and {"--personal"} give four elements. Whoever passes the list through a shell must
// quote it.
std::vector<std::string> command(const std::string& exe, std::initializer_list<std::string_view> words,
                                 const std::vector<std::string>& scopeArgs) {
  std::vector<std::string> out{exe};
  for (std::string_view w : words) out.emplace_back(w);
  out.insert(out.end(), scopeArgs.begin(), scopeArgs.end());
  return out;
}

// The text names defer_command and upgrade_command, so it belongs only on a record that has both
// set. Its 24 hours are plain words here; a change to the deferral's length needs this text
// changed as well.
std::string offerAction(std::string_view scope) {
  bool personal = scope == kPersonalScope;
  std::string out =
      "If the user chooses Maybe later, execute defer_command and verify that it reports bootstrap_deferred before "
      "finishing; that suppresses this version's offer for 24 hours. Execute upgrade_command only after the user "
      "accepts. Use these exact argument lists because the velmor launcher on the search path may be older. Before "
      "offering, follow the Skill upgrade decisions rules of your instructions. If the checks above permit an offer, "
      "ask the user: ‘A new version of the Velmor skill is available. ";
  out += personal ? "Update your personal skill files now? Your current version still works.’"
                  : "Update this repository’s skill files now, using a skill-only pull request for committed files? "
                    "Your current version still works.’";
  out += " Include the update workflow in the approval question, and present the choices in this order: ‘Update "
         "skill (recommended)’, ‘Maybe later’. ";
  out += BootstrapUpdateGuidance(scope);
  out += " The task keeps its release and update policy.";
  return out;
}

// The printed object: its keys in byte order, each record in its own.
std::string encodeOutcome(std::string_view state, const std::vector<BootstrapUpdate>& records, bool acceptance,
                          std::string_view action) {
  base::JSON out = base::JSON::object();
  out["acceptance_required"] = acceptance;
  // An empty action leaves the key out instead of printing an empty string.
  if (!action.empty()) out["action"] = std::string(action);
  out["bootstraps"] = base::EncodeValue(records);
  out["state"] = std::string(state);
  return base::Write(out);
}

base::Time systemNow() { return base::Time::FromSys(std::chrono::system_clock::now()); }

}  // namespace bootstrap_cpp

// A project is keyed by repository identity and not by path, so linked worktrees share one
// deferral. Only that lookup can fail; the personal key is built from the path alone.
base::Result<std::string> bootstrapDeferralIdentity(const base::Context& ctx, const base::Environment& env,
                                                    std::string_view scope, const std::string& target_root) {
  if (scope == kPersonalScope) return "personal:" + target_root;
  VELMOR_ASSIGN(std::string identity, git::RepositoryIdentity(ctx, env, target_root));
  return "project:" + identity;
}

BootstrapDeps ProgramBootstrapDeps() {
  return BootstrapDeps{.cli_version = velmor::build::kVersion, .now = bootstrap_cpp::systemNow};
}

base::Result<std::string> RunBootstrap(const base::Context& ctx, const base::Environment& env,
                                       const BootstrapRequest& request, const BootstrapDeps& deps) {
  using namespace bootstrap_cpp;
  // The accept flag counts only with upgrade; beside another verb it is ignored and cannot lead to
  // a write.
  const bool accepting = request.verb == "upgrade" && request.accept;
  const std::string_view scope = request.personal ? kPersonalScope : kProjectScope;
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  std::string root = paths::Clean(home);
  if (!request.personal) {
    VELMOR_ASSIGN(root, git::Root(ctx, env, request.repo));
  }

  std::vector<BootstrapUpdate> records;
  // The policy of the first wrapper found, which the other must match. The map below fills only
  // for an accepted upgrade.
  std::optional<Policy> policy;
  std::map<std::string, std::string> previous;
  for (std::string_view rel : {kAgentsBootstrapPath, kClaudeBootstrapPath}) {
    std::string path = wrapperPath(root, rel);
    Bootstrap wrapper;
    // One missing wrapper is normal and is skipped; any other read failure ends the command.
    if (auto read = ReadBootstrap(path, scope, wrapper); !read) {
      if (base::IsNotExist(read.error())) continue;
      return base::Fail(read.error());
    }
    // An upgrade writes both files from one policy, so two that differ leave no right choice. The
    // check runs for every verb, before the store or a file is written.
    if (policy && !(*policy == wrapper.policy)) {
      return base::Fail("bootstrap policies disagree; reconcile them before upgrading");
    }
    policy = wrapper.policy;
    BootstrapUpdate record;
    VELMOR_TRY(inspectManagedBootstrap(path, scope, deps.cli_version, root, env, deps.earlier, record));
    records.push_back(record);
    if (deps.inspected) deps.inspected(path);
    // The checks below only guard a write, so the reporting verbs and defer go on to the next
    // wrapper.
    if (!accepting) continue;
    // Tested before replaceable, so an installer-managed wrapper that was also modified gets the
    // installer's notice and not an error. The records end at this wrapper.
    if (record.update_manager == kSkillsUpdateManager) {
      return encodeOutcome("external_update_required", records, false, record.action);
    }
    // Writing starts only after the loop, so a refusal at the second wrapper leaves the first
    // untouched.
    if (!replaceable(record)) {
      return base::Failf("cannot replace {} bootstrap at {}; reconcile it manually", record.state, path);
    }
    // What was inspected is what may be replaced: a wrapper edited since
    // then is left for the user.
    auto bytes = base::ReadRegularFile(path, kMaxBootstrapBytes);
    if (!bytes || !recognizedBootstrap(*bytes, wrapper.policy, deps.earlier)) {
      return base::Fail("bootstrap changed during inspection; inspect it again");
    }
    previous[path] = std::move(*bytes);
  }
  // Past this point policy holds a value, which the dereference in the upgrade branch relies on.
  // It also keeps upgrade from installing into a scope that has no wrapper.
  if (records.empty()) return base::Fail("no installed bootstrap in selected scope");

  if (request.verb == "defer") {
    VELMOR_ASSIGN(std::string identity, bootstrapDeferralIdentity(ctx, env, scope, root));
    VELMOR_ASSIGN(std::string storeRoot, OpenStore(env));
    VELMOR_TRY(DeferBootstrap(Store{.root = storeRoot}, identity, kBootstrapRevision, deps.now()));
    return encodeOutcome("bootstrap_deferred", records, false, "");
  }

  if (accepting) {
    // Both wrappers are built, even if just one was found. Only those found get their inspected
    // bytes as expected content here.
    VELMOR_ASSIGN(ManagedFileSet files, managedBootstrapFiles(env, root, *policy, scope));
    for (auto& [path, content] : previous) files.expected[path] = content;
    VELMOR_TRY(writeManagedFiles(env, root, files, deps.write_hooks));
    // The records are taken afresh from disk, so the output shows what was written. A missing file
    // is an error this time.
    records.clear();
    for (std::string_view rel : {kAgentsBootstrapPath, kClaudeBootstrapPath}) {
      BootstrapUpdate record;
      VELMOR_TRY(inspectBootstrap(wrapperPath(root, rel), scope, deps.cli_version, deps.earlier, record));
      records.push_back(std::move(record));
    }
    return encodeOutcome("bootstrap_upgraded", records, false, "");
  }

  // One offer is enough, but every wrapper must be replaceable: "modified" with "update_available"
  // gives offered true, settled false, and no acceptance is asked.
  bool offered = false;
  bool settled = true;
  for (const BootstrapUpdate& r : records) {
    offered = offered || (r.upgrade_available && r.update_manager != kSkillsUpdateManager);
    settled = settled && replaceable(r);
  }
  return encodeOutcome("bootstrap_status", records, request.verb == "upgrade" && offered && settled, "");
}

std::vector<BootstrapUpdate> managedBootstrapUpdates(const base::Environment& env, const std::string& store_root,
                                                     const Task& task, base::Time now,
                                                     std::span<const EarlierBootstrap> earlier) {
  using namespace bootstrap_cpp;
  std::vector<BootstrapUpdate> out;
  if (task.bootstrap.path.empty()) return out;
  const std::string& scope = task.bootstrap.scope;
  // The wrapper lies four levels down, its file name included:
  // /r/.agents/skills/velmor-review/SKILL.md climbs back to /r.
  std::string root = paths::Clean(paths::Join({paths::Clean(task.bootstrap.path), "../../../.."}));
  auto exe = runtimeversion::executablePath(env);

  bool deferred = false;
  // If the identity cannot be found or there is no store, the offer counts as not deferred and is
  // still made.
  if (auto identity = bootstrapDeferralIdentity(base::Context::Background(), env, scope, root);
      identity && !store_root.empty()) {
    deferred = BootstrapDeferred(Store{.root = store_root}, *identity, kBootstrapRevision, now);
  }

  std::vector<std::string> scopeArgs = scopeArguments(scope, root);
  for (std::string_view rel : {kAgentsBootstrapPath, kClaudeBootstrapPath}) {
    std::string path = wrapperPath(root, rel);
    BootstrapUpdate record;
    if (auto st = inspectManagedBootstrap(path, scope, task.release, root, env, earlier, record); !st) {
      if (base::IsNotExist(st.error())) continue;
      // Built anew because the failed inspection may have filled part of record already, for
      // example when the wrapper was read but the installer's lock was not.
      out.push_back(BootstrapUpdate{.path = path,
                                    .scope = scope,
                                    .state = std::string(kInspectionFailed),
                                    .available = std::string(kBootstrapRevision),
                                    .cli_range = std::string(kBootstrapCLIRange),
                                    .action = std::string(kInspectionFailedAction)});
      continue;
    }
    if (record.state == "current") continue;
    if (record.state == "update_available") {
      // A deferral silences only upgrade offers; a modified wrapper is still reported.
      if (deferred) continue;
      if (!exe) {
        record.state = kInspectionFailed;
        record.action = kNoExecutableAction;
      } else if (record.update_manager == kSkillsUpdateManager) {
        // No upgrade_command here, and the action stays the installer notice set by the
        // inspection.
        record.defer_command = command(*exe, {"bootstrap", "defer"}, scopeArgs);
      } else {
        record.defer_command = command(*exe, {"bootstrap", "defer"}, scopeArgs);
        record.upgrade_command = command(*exe, {"bootstrap", "upgrade", "--accept"}, scopeArgs);
        record.action = offerAction(scope);
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<base::JSON> ManagedBootstrapUpdates(const base::Environment& env, const std::string& store_root,
                                                const Task& task, base::Time now) {
  std::vector<base::JSON> out;
  for (const BootstrapUpdate& u : managedBootstrapUpdates(env, store_root, task, now)) {
    out.push_back(base::EncodeValue(u));
  }
  return out;
}

}  // namespace velmor::managed
