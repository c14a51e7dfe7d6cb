/*
 * Keeps a record inside the checkout that carries a credential, a consent and an update policy, so
 * that setup can outlive the local store. Saving gathers these from the store after checking that
 * each belongs to the task; restoring verifies the record and copies them back into the credential
 * store, the consent files and the update selection. Each public operation on the record first
 * locates it, which also rechecks the checkout's identity and its directories. Saving and removing
 * share one lock, and a local revocation or reset outranks the record.
 */
#include "managed/portable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/shell_word.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "git/root.h"
#include "git/run.h"
#include "managed/consent_updates.h"
#include "managed/engine.h"
#include "managed/selection.h"
#include "managed/store_open.h"
#include "sourcesnapshot/manifest.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace portable_cpp {
namespace {

// SavePortable and RemovePortable must use the same name and directory, or a removal could fall
// between the read and the write of a save.
constexpr std::string_view kLockName = "portable-setup";

// Gives an empty string for input that is all white space, which LocatePortable treats as a
// missing origin. Inner spaces stay: "  a b \n" becomes "a b".
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::string chainDir(std::string_view common) { return std::string(common) + "/velmor"; }
std::string portableDir(std::string_view common) { return std::string(common) + "/velmor/portable"; }

// A directory of the chain: missing is fine (nullopt), anything but a
// private directory of ours is refused. The owner matters as much as the
// mode: a shared or copied `.git` may carry another account's record.
base::Result<bool> checkChainEntry(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return false;
    return base::Fail(st.error());
  }
  // The mask covers all group and other bits: 0700 passes, while 0750 leaves 0050 and is refused.
  // Since Lstat does not follow links, a link to a directory fails the first test.
  if (!S_ISDIR(st->st_mode) || (st->st_mode & 0077) != 0 || st->st_uid != ::geteuid()) {
    return base::Fail(ErrPortableDirectory());
  }
  return true;
}

// Parents come first because mkdir creates one level only. An existing entry is accepted by mkdir
// but must still pass the check, as it may be a link or open to others.
base::Status makeChain(const std::string& common) {
  for (const std::string& dir : {chainDir(common), portableDir(common)}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::Errno("create", dir, errno));
    }
    VELMOR_TRY(checkChainEntry(dir));
  }
  return {};
}

// Keeps three cases apart: no file gives an empty optional, a revocation gives a record with
// Approved false, and any other failure is an error. RestorePortable may write over the first but
// must stop at the second.
base::Result<std::optional<Consent>> readConsent(const std::string& path) {
  Consent c;
  if (auto st = watch::Read(path, c); !st) {
    if (base::IsNotExist(st.error())) return std::optional<Consent>{};
    return base::Fail(st.error());
  }
  return std::optional<Consent>{std::move(c)};
}

// Derives the identity from the token alone, so no account request is needed and the token itself
// is not used as the identity.
std::string anonymousIdentity(std::string_view token) { return "anonymous:" + sourcesnapshot::Digest(token); }

}  // namespace
}  // namespace portable_cpp

// A single static object serves all callers, and building it on first use avoids depending on
// initialization order.
const base::Error& ErrPortableDirectory() {
  static const base::Error e = base::Error::Sentinel("portable setup directory must be private and not symlinked");
  return e;
}

const base::Error& ErrPortableFile() {
  static const base::Error e = base::Error::Sentinel("portable setup file must be private and regular");
  return e;
}

// Copies field by field, so a field added to the credential must be added here and in
// FromPortableAuth, or it is lost between saving and restoring.
PortableAuth ToPortableAuth(const ferrowick::Auth& a) {
  return {.token = a.Token,
          .client_id = a.ClientID,
          .expires_at = a.ExpiresAt,
          .registry_host = a.RegistryHost,
          .registry_namespace = a.RegistryNamespace,
          .ns = a.Namespace,
          .team = a.Team};
}

ferrowick::Auth FromPortableAuth(const PortableAuth& a) {
  return {.Token = a.token,
          .ClientID = a.client_id,
          .ExpiresAt = a.expires_at,
          .RegistryHost = a.registry_host,
          .RegistryNamespace = a.registry_namespace,
          .Namespace = a.ns,
          .Team = a.team};
}

// Works out the record's path and the origin to compare it with. The identity is computed afresh,
// so a task whose path now holds another repository is refused before any file is touched.
base::Result<PortableLocation> LocatePortable(const base::Context& ctx, const base::Environment& env,
                                              const Task& task) {
  auto identity = git::RepositoryIdentity(ctx, env, task.repo);
  if (!identity || *identity != task.repository_id) return base::Fail("portable setup checkout identity changed");
  // git::Run drops every GIT_* variable: an exported GIT_DIR must not
  // compare the record with another repository's origin.
  auto origin = git::Run(ctx, env, git::Call{.checkout = task.repo, .args = {"remote", "get-url", "origin"},
                                             .output_limit = 64 << 10, .discard_stderr = true});
  // A failed git call and an empty answer end in the same error.
  std::string url = origin ? portable_cpp::trimmed(origin->stdout_data) : std::string();
  if (url.empty()) return base::Fail("portable setup requires an origin remote");
  // A missing directory passes here, since only an unsuitable one is an error; callers that need
  // the directory check for it themselves.
  VELMOR_TRY(portable_cpp::checkChainEntry(portable_cpp::chainDir(task.repository_id)));
  VELMOR_TRY(portable_cpp::checkChainEntry(portable_cpp::portableDir(task.repository_id)));
  // The name depends on service and profile but not on the agent, so agents in one checkout share
  // a record.
  return PortableLocation{
      .path = portable_cpp::portableDir(task.repository_id) + "/" +
              sourcesnapshot::Digest(watch::Key({task.api, task.profile})) + ".json",
      .origin = std::move(url)};
}

base::Result<PortableSetup> ReadPortable(const std::string& path) {
  auto lst = base::Lstat(path);
  // Returned without wrapping, because callers use IsNotExist to tell a missing record from an
  // unreadable one.
  if (!lst) return base::Fail(lst.error());
  if (!S_ISREG(lst->st_mode) || (lst->st_mode & 0077) != 0) return base::Fail(ErrPortableFile());
  struct stat st{};
  auto fd = base::OpenRegularFile(path, &st);
  if (!fd) {
    if (fd.error().Is(base::ErrNotRegular())) return base::Fail("file is not regular");
    return base::Fail(fd.error());
  }
  // What was opened decides, not what the path showed a moment earlier.
  if ((st.st_mode & 0077) != 0 || st.st_uid != ::geteuid()) return base::Fail(ErrPortableFile());
  // Reads from the descriptor just checked, not from the path, and with a size limit.
  auto data = base::ReadAll(fd->get(), kMaxPortableRecordBytes);
  if (!data) return base::Wrapped(data.error(), "decode portable setup");
  auto doc = base::Parse(*data);
  if (!doc) return base::Wrapped(doc.error(), "decode portable setup");
  PortableSetup record;
  if (auto dec = base::Decode(*doc, record); !dec) return base::Wrapped(dec.error(), "decode portable setup");
  return record;
}

// Every approval is checked before makeChain, so a refused save does not create directories. The
// lock is taken last and covers only the comparison with the existing record and the write.
base::Status SavePortable(const base::Context& ctx, const PortableDeps& deps, const Store& store, bool allow_create,
                          const Task& task) {
  VELMOR_ASSIGN(PortableLocation loc, LocatePortable(ctx, deps.env, task));
  auto identity = ManagedIdentity(ctx, deps.lookup, task);
  if (!identity || identity->ID != task.account_id) return base::Fail("verify account before saving portable setup");
  VELMOR_ASSIGN(ConsentLookup consent, ReadManagedConsent(store.root, task));
  const Consent& c = consent.record;
  // A consent for all repositories is tied to the agent, which must be named and match; any other
  // consent is tied to this repository. Account, service and profile must match in both cases.
  const bool belongs = c.Approved && c.Account == task.account_id && c.API == task.api &&
                       c.Profile == task.profile &&
                       (c.AllRepositories ? (!c.Agent.empty() && c.Agent == task.agent)
                                          : c.Repository == task.repository_id);
  if (!belongs) return base::Fail("portable setup requires repository approval");
  Selection selection;
  VELMOR_TRY(watch::Read(SelectionPath(store.root, task.bootstrap.path), selection));
  // The approved selection must equal the policy the task carries, or the record would store an
  // approval for a different policy.
  if (!selection.authorized || !(selection.policy == task.bootstrap.policy)) {
    return base::Fail("portable setup requires an approved update policy");
  }
  UpdateAuthorization auth;
  VELMOR_TRY(watch::Read(UpdateAuthorizationPath(store.root, task), auth));
  if (!auth.authorized || auth.approved_at.IsZero()) {
    return base::Fail("portable setup requires a recorded update approval");
  }
  VELMOR_TRY(portable_cpp::makeChain(task.repository_id));
  return watch::Locked(portable_cpp::portableDir(task.repository_id), portable_cpp::kLockName, [&]() -> base::Status {
    auto existing = ReadPortable(loc.path);
    if (!existing) {
      if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());
      // Without allow_create the record is expected to exist. Writing it anyway would bring back
      // an approval that was removed in the meantime.
      if (!allow_create) return base::Fail("portable setup was revoked during preparation; request approval again");
    } else if (existing->grant.Account != identity->ID) {
      return base::Fail("revoke the previous account's portable setup before replacing it");
    }
    // The grant and the update approval keep their original times. Stamping the grant with the
    // current time would let an old approval pass a later comparison with the reset cutoff.
    PortableSetup record{.schema = 1,
                         .api = task.api,
                         .profile = task.profile,
                         .origin = loc.origin,
                         .auth = ToPortableAuth(identity->Credential),
                         .grant = c,
                         .policy = selection.policy,
                         .authorized = true,
                         .update_approved_at = auth.approved_at};
    return watch::Write(loc.path, record);
  });
}

// Success does not mean that the approval was restored: several paths return without error and
// leave portable_approved false, so callers must look at the flag. The checks run before the
// writes, which go in the order credential, consent, update policy, task.
base::Status RestorePortable(const base::Context& ctx, const PortableDeps& deps, const Store& store, Task& task) {
  if (task.portable_declined) return {};
  // Looks for the directory first, so a checkout without a record is not refused merely for having
  // no origin remote.
  if (!task.portable) {
    VELMOR_ASSIGN(bool present, portable_cpp::checkChainEntry(portable_cpp::portableDir(task.repository_id)));
    if (!present) return {};
  }
  VELMOR_ASSIGN(PortableLocation loc, LocatePortable(ctx, deps.env, task));
  auto read = ReadPortable(loc.path);
  if (!read && !base::IsNotExist(read.error())) {
    // Every prepare in this checkout stops here until the file goes, so
    // say which file it is and how it goes.
    return base::Fail(base::Error::Wrapf(read.error(), read.error().message() + ": " + loc.path +
                                                          "; remove it to go on: rm -- " +
                                                          base::ShellWord(loc.path)));
  }
  // The record is kept per service and profile, not per agent: another
  // agent's integration-wide approval in this checkout stays for that
  // agent and is passed over here like a missing one.
  if (!read || (read->grant.AllRepositories && read->grant.Agent != task.agent)) {
    task.portable_approved = false;
    return {};
  }
  const PortableSetup& record = *read;
  VELMOR_ASSIGN(base::Time cutoff, ResetCutoff(store.root));
  // A zero cutoff means no reset. The comparison is strict: with a cutoff at 12:00:00, a grant
  // from 12:00:00 is void and one from 12:00:01 still holds.
  if (!record.grant.Approved || (!cutoff.IsZero() && !(record.grant.At > cutoff))) {
    task.portable = false;
    task.portable_approved = false;
    return store.Save(task);
  }
  const Consent& grant = record.grant;
  // The origin ties the record to its repository, so a record copied into a checkout with another
  // origin is refused.
  if (record.schema != 1 || record.api != task.api || record.profile != task.profile || record.origin != loc.origin ||
      grant.Account.empty() || grant.API != task.api || grant.Profile != task.profile) {
    return base::Fail("portable setup does not match this repository, service, and profile");
  }
  if (record.auth.token.empty()) return base::Fail("portable setup has no credential");
  // A differing policy is not an error: the consent is still restored, but the update approval is
  // left out.
  const bool updates = record.authorized && record.policy == task.bootstrap.policy;
  if (updates && record.update_approved_at.IsZero()) {
    return base::Fail("portable setup is missing its update approval timestamp");
  }
  // Set before the credential checks, so that an expired or rejected login leaves the task marked
  // portable but not approved.
  task.portable = true;
  task.portable_approved = false;
  if (!record.auth.expires_at.empty()) {
    auto expires = base::ParseRFC3339(record.auth.expires_at);
    if (!expires) return base::Fail("portable setup has invalid credential expiration");
    // Asks for more than 30 seconds of remaining life: at 10:00:00 an expiry of 10:00:30 counts as
    // expired, 10:00:31 does not. An empty expiry skips the check.
    if (!(*expires > deps.now().Add(std::chrono::seconds(30)))) return {};
  }
  std::string identity;
  if (ferrowick::IsAnonymousToken(record.auth.token)) {
    identity = portable_cpp::anonymousIdentity(record.auth.token);
  } else {
    auto who = ferrowick::Whoami(ferrowick::NewClientWithBaseURL(task.api), ctx, record.auth.token);
    if (!who) {
      // A rejected token is treated like an expired one, while any other failure, such as an
      // unreachable service, is reported.
      if (who.error().Is(ferrowick::ErrNotLoggedIn())) return {};
      return base::Fail(NetworkError("portable_account_verification", who.error()));
    }
    identity = who->ID;
  }
  if (identity != grant.Account) return base::Fail("portable setup account mismatch");
  // A task without an account takes the record's; one that has an account must match it.
  if (!task.account_id.empty() && task.account_id != identity) {
    return base::Fail("portable setup belongs to a different task account");
  }
  if (!deps.credentials.stored || !deps.credentials.swap) return base::Fail("credential store unavailable");
  const std::string key = ferrowick::AuthKey(task.api, task.profile);
  // Read before the identity check, so that swap receives the state this decision was based on.
  VELMOR_ASSIGN(ferrowick::AuthLookup before, deps.credentials.stored(key));
  auto current = ManagedIdentity(ctx, deps.lookup, task);
  if (current) {
    if (current->ID != identity) return base::Fail("portable setup belongs to a different account than this profile");
  } else if (!current.error().Is(ErrAccountLoginRequired())) {
    // Only a missing login permits installing the record's credential. With any other error it is
    // unknown whose login the profile holds.
    return base::Fail(current.error());
  } else {
    // A profile already logged in to this account keeps its own login.
    VELMOR_TRY(deps.credentials.swap(ctx, key, before.auth, before.found, FromPortableAuth(record.auth)));
  }
  task.account_id = identity;

  Consent target = grant;
  std::string targetPath;
  if (grant.AllRepositories) {
    targetPath = IntegrationConsentPath(store.root, task);
  } else {
    // The grant's repository was not compared above, the origin was; it is set to the current
    // identity so that the consent applies to this checkout.
    target.Repository = task.repository_id;
    targetPath = ManagedConsentPath(store.root, task);
    VELMOR_ASSIGN(auto integration, portable_cpp::readConsent(IntegrationConsentPath(store.root, task)));
    if (integration && !integration->Approved) {
      // The integration was revoked here: that outranks the record.
      VELMOR_ASSIGN(auto evidence, SavedConsentEvidence(store.root, task));
      task.portable_approved = false;
      task.portable_declined = evidence.has_value();
      return {};
    }
  }
  // Only the file about to be written is examined: the integration consent for an integration-wide
  // grant, otherwise the repository's own.
  VELMOR_ASSIGN(auto local, portable_cpp::readConsent(targetPath));
  if (local && !local->Approved) {
    // A local revocation wins over the record.
    task.portable = true;
    task.portable_approved = false;
    return {};
  }
  VELMOR_TRY(watch::Write(targetPath, target));
  if (updates) {
    auto selection = ReadSelection(store.root, task.bootstrap.path);
    if (!selection) return base::Fail(selection.error());
    // An equal policy keeps the rest of the existing selection; a different one starts from a
    // fresh selection.
    if (!(selection->policy == record.policy)) selection = Selection{.policy = record.policy};
    selection->authorized = true;
    VELMOR_TRY(WriteSelection(store.root, task.bootstrap.path, *selection));
    VELMOR_TRY(watch::Write(UpdateAuthorizationPath(store.root, task),
                            UpdateAuthorization{.authorized = true, .approved_at = record.update_approved_at}));
  }
  task.portable = true;
  // Set only after all writes have succeeded, then saved with the task.
  task.portable_approved = true;
  return store.Save(task);
}

// Compares without changing anything and does not contact the account service. Every failure to
// read the record gives the same message, since resuming prepare is the answer to each.
base::Status CheckPortable(const base::Context& ctx, const base::Environment& env, const Store& store,
                          const Task& task) {
  VELMOR_ASSIGN(PortableLocation loc, LocatePortable(ctx, env, task));
  auto record = ReadPortable(loc.path);
  if (!record) return base::Fail("portable repository approval is unavailable; resume prepare");
  VELMOR_ASSIGN(base::Time cutoff, ResetCutoff(store.root));
  // The same strict rule as in RestorePortable; the two must agree, or a restored approval could
  // be refused here.
  if (!cutoff.IsZero() && !(record->grant.At > cutoff)) {
    return base::Fail("portable approval was reset; resume prepare");
  }
  if (record->origin != loc.origin || record->api != task.api || record->profile != task.profile ||
      record->grant.Account != task.account_id || !record->grant.Approved) {
    return base::Fail("portable repository approval changed; resume prepare");
  }
  return {};
}

base::Status RemovePortable(const base::Context& ctx, const base::Environment& env, const Task& task) {
  VELMOR_ASSIGN(PortableLocation loc, LocatePortable(ctx, env, task));
  VELMOR_ASSIGN(bool present, portable_cpp::checkChainEntry(portable_cpp::portableDir(task.repository_id)));
  // Without the directory there is no record to remove and no place for the lock.
  if (!present) return {};
  return watch::Locked(portable_cpp::portableDir(task.repository_id), portable_cpp::kLockName, [&]() -> base::Status {
    // A file that is already gone counts as success, so removal can be repeated. The directories
    // stay.
    if (::unlink(loc.path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Error::Errno("remove", loc.path, errno));
    }
    return {};
  });
}

}  // namespace velmor::managed
