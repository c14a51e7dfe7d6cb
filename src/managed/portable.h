// Portable setup: a private record inside a checkout's Git metadata that
// lets another environment sharing that metadata, but not the user's
// configuration directory, take over the credential, the upload consent
// and the update authorization the user approved in the browser.
//
// The record holds a bearer token inside `.git`: whoever copies the
// checkout's metadata copies the token. It is therefore kept like the
// credential file (0600 in a 0700 chain) and, since a shared or copied
// `.git` may hold a record planted by another account, the directory
// chain and the record must belong to the effective user as well.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ferrowick/config_store.h"
#include "managed/consent.h"
#include "managed/credentials.h"
#include "managed/identity.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// The longest record read; a longer one fails to decode.
inline constexpr std::size_t kMaxPortableRecordBytes = 64 * 1024;

// "portable setup directory must be private and not symlinked".
const base::Error& ErrPortableDirectory();
// "portable setup file must be private and regular".
const base::Error& ErrPortableFile();

// The credential as the credential store keeps it, each key left out when
// empty.
struct PortableAuth {
  std::string token;
  std::string client_id;
  std::string expires_at;
  std::string registry_host;
  std::string registry_namespace;
  std::string ns;
  std::string team;
};

template <class V, base::RecordOf<PortableAuth> R>
void JSONFields(V& v, R& a) {
  v("token", a.token, base::kOmitEmpty);
  v("client_id", a.client_id, base::kOmitEmpty);
  v("expires_at", a.expires_at, base::kOmitEmpty);
  v("registry_host", a.registry_host, base::kOmitEmpty);
  v("registry_namespace", a.registry_namespace, base::kOmitEmpty);
  v("namespace", a.ns, base::kOmitEmpty);
  v("team", a.team, base::kOmitEmpty);
}

PortableAuth ToPortableAuth(const ferrowick::Auth& a);
ferrowick::Auth FromPortableAuth(const PortableAuth& a);

struct PortableSetup {
  int64_t schema = 0;
  std::string api;
  std::string profile;
  std::string origin;
  PortableAuth auth;
  Consent grant;
  Policy policy;
  bool authorized = false;
  base::Time update_approved_at;
};

template <class V, base::RecordOf<PortableSetup> R>
void JSONFields(V& v, R& p) {
  v("schema", p.schema);
  v("api", p.api);
  v("profile", p.profile);
  v("origin", p.origin);
  v("auth", p.auth);
  v("grant", p.grant);
  v("policy", p.policy);
  v("authorized", p.authorized);
  v("update_approved_at", p.update_approved_at);
}

struct PortableLocation {
  // <common dir>/velmor/portable/<Digest(api, profile)>.json
  std::string path;
  // The checkout's origin remote, white space trimmed.
  std::string origin;
};

// What the operations that touch the service and the credential store use.
struct PortableDeps {
  // The environment git runs over (every GIT_* entry removed).
  base::Environment env;
  // The application clock.
  std::function<base::Time()> now;
  // The profile's credential as the command layer finds it.
  CredentialLookup lookup;
  CredentialStore credentials;
};

// Where the task's record lies: the checkout must still be the task's
// repository and have an origin remote, and the directories of the chain
// that exist must be private directories of the effective user.
base::Result<PortableLocation> LocatePortable(const base::Context& ctx, const base::Environment& env,
                                              const Task& task);

// The record at path; a missing one is the not-exist error. Only a
// regular file of the effective user that gives group and others nothing,
// checked on the open descriptor, is read.
base::Result<PortableSetup> ReadPortable(const std::string& path);

// Writes the task's record after the service confirmed a portable
// approval (allow_create), or refreshes one that must still exist.
base::Status SavePortable(const base::Context& ctx, const PortableDeps& deps, const Store& store, bool allow_create,
                          const Task& task);

// Takes over what the checkout's record holds for a task about to be
// reported on; changes the task and saves it on some paths.
base::Status RestorePortable(const base::Context& ctx, const PortableDeps& deps, const Store& store, Task& task);

// Whether the record still stands for the task.
base::Status CheckPortable(const base::Context& ctx, const base::Environment& env, const Store& store,
                          const Task& task);

// Removes the task's record under the portable lock.
base::Status RemovePortable(const base::Context& ctx, const base::Environment& env, const Task& task);

}  // namespace velmor::managed
