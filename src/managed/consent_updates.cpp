/*
 * Decides whether a managed task may take updates and saves a positive answer for reuse.
 * AuthorizeManagedUpdates checks the repository's identity, derives the key, and holds a lock
 * named after it while decide runs. That step consults the stored record, then the caller's
 * selection, then LegacyManagedUpdateApproval's scan of older tasks. UpdateAuthorizationKey joins
 * these parts: it names the lock and the record file, and tells whether two tasks share an
 * authorization.
 */
#include "managed/consent_updates.h"

#include "base/crypto.h"
#include "base/dir_read.h"
#include "git/root.h"
#include "managed/consent.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::managed {

const base::Error& ErrIdentityChanged() {
  static const base::Error e = base::Error::Sentinel("repository identity changed before update authorization");
  return e;
}

namespace consent_updates_cpp {

// The key's record; its compact encoding is hashed, so the member names,
// their order and the policy's omissions are part of the on-disk format.
struct keyRecord {
  // Where the authorization applies: a repository id or a path. The bootstrap's scope word goes
  // into Kind.
  std::string Scope;
  std::string Kind;
  std::string API;
  std::string Profile;
  Policy policy;
};

template <class V, base::RecordOf<keyRecord> R>
void JSONFields(V& v, R& k) {
  v("Scope", k.Scope);
  v("Kind", k.Kind);
  v("API", k.API);
  v("Profile", k.Profile);
  v("Policy", k.policy);
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", "x" gives ".", and "/a/b/" gives
// "/a/b".
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// More tasks than this in the store are not looked through for a legacy
// approval; the listing bound only keeps a hostile directory from
// exhausting memory.
constexpr std::size_t kMaxListedTasks = 100000;

// Runs under the key's lock, so the read and the write below act as one step among callers that
// take it.
base::Result<bool> decide(const Store& store, bool accept, const Task& task, const Selection& selection,
                          const std::string& path) {
  UpdateAuthorization stored;
  bool exists = true;
  if (auto st = watch::Read(path, stored); !st) {
    // Only a missing record lets the decision go on; a damaged one fails the call even with
    // accept.
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    exists = false;
  }
  // Without accept a stored record is final, including one that says false; nothing is inherited
  // over it.
  if (!accept && exists) return stored.authorized;
  if (!accept) {
    // The caller's selection counts only for a task without a repository, and only under the same
    // policy.
    bool inherited = task.repository_id.empty() && selection.authorized && selection.policy == task.bootstrap.policy;
    if (!inherited) {
      VELMOR_ASSIGN(inherited, LegacyManagedUpdateApproval(store.root, task));
    }
    // A refusal is not saved, so the next call searches again.
    if (!inherited) return false;
  }
  // An inherited approval is saved too, stamped with the present time, so later calls answer from
  // the record without the scan.
  VELMOR_TRY(watch::Write(path, UpdateAuthorization{.authorized = true, .approved_at = RecordTime(store)}));
  return true;
}

}  // namespace consent_updates_cpp

std::string UpdateAuthorizationKey(const Task& task) {
  std::string scope = task.repository_id.empty() ? task.bootstrap.path : task.repository_id;
  // Personal scope replaces even a repository id, so tasks in different repositories with the same
  // bootstrap path share a key. The directory is taken three levels up: "/home/u/a/b/c/file" gives
  // "/home/u".
  if (task.bootstrap.scope == "personal") {
    scope = paths::Clean(consent_updates_cpp::dirOf(task.bootstrap.path) + "/../../..");
  }
  consent_updates_cpp::keyRecord k{.Scope = std::move(scope),
                                   .Kind = task.bootstrap.scope,
                                   .API = task.api,
                                   .Profile = task.profile,
                                   .policy = task.bootstrap.policy};
  return base::Sha256Hex(watch::Encode(k));
}

std::string UpdateAuthorizationPath(std::string_view root, const Task& task) {
  return paths::Join({root, "update-authorizations", UpdateAuthorizationKey(task) + ".json"});
}

base::Result<bool> AuthorizeManagedUpdates(const base::Context& ctx, const base::Environment& env,
                                           const Store& store, bool accept, const Task& task,
                                           const Selection& selection) {
  // Checked before the key is built, since repository_id feeds it; an approval must not be filed
  // under an identity the checkout no longer has.
  if (!task.repo.empty() && !task.repository_id.empty()) {
    VELMOR_ASSIGN(std::string identity, git::RepositoryIdentity(ctx, env, task.repo));
    if (identity != task.repository_id) return base::Fail(ErrIdentityChanged());
  }
  const std::string key = UpdateAuthorizationKey(task);
  VELMOR_ASSIGN(publock::Lock lock, TryLock(store.root, "update-authorization-" + key));
  auto decided = consent_updates_cpp::decide(store, accept, task, selection,
                                             paths::Join({store.root, "update-authorizations", key + ".json"}));
  // The decision is made and written; a failed release only loses a lock
  // the process's end gives up anyway.
  (void)lock.Close();
  return decided;
}

base::Result<bool> LegacyManagedUpdateApproval(std::string_view root, const Task& task) {
  const std::string dir = paths::Join({root, "tasks"});
  auto listed = base::ReadDirNames(dir, consent_updates_cpp::kMaxListedTasks);
  if (!listed) {
    // No tasks directory means no earlier approval; other listing failures are errors.
    if (base::IsNotExist(listed.error())) return false;
    return base::Fail(listed.error());
  }
  const std::vector<std::string>& names = *listed;
  const std::string key = UpdateAuthorizationKey(task);
  const Store store{.root = std::string(root)};
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    auto other = store.Load(std::string_view(name).substr(0, name.size() - 5));
    // One task that cannot be loaded is skipped, so it does not block the search.
    if (!other) continue;
    // The plain comparisons rule out most mismatches before hashing; the key then adds the
    // comparison of Scope.
    if (other->release.empty() || other->api != task.api || other->profile != task.profile ||
        other->bootstrap.scope != task.bootstrap.scope || other->bootstrap.policy != task.bootstrap.policy ||
        UpdateAuthorizationKey(*other) != key) {
      continue;
    }
    // The approval itself lies in the selection at the other task's bootstrap path, whose policy
    // must also still match.
    auto selection = ReadSelection(root, other->bootstrap.path);
    if (selection && selection->authorized && selection->policy == task.bootstrap.policy) return true;
  }
  return false;
}

}  // namespace velmor::managed
