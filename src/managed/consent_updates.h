// Update authorizations: the user's permission that the tasks of a skill
// wrapper move to newer verified releases under the wrapper's update
// policy. One record per scope, kind, service, profile and policy, so a
// changed policy asks again. The key's bytes are an on-disk format.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "managed/selection.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// "repository identity changed before update authorization".
const base::Error& ErrIdentityChanged();

struct UpdateAuthorization {
  bool authorized = false;
  base::Time approved_at;
};

template <class V, base::RecordOf<UpdateAuthorization> R>
void JSONFields(V& v, R& a) {
  v("authorized", a.authorized);
  v("approved_at", a.approved_at);
}

// Digest of the compact JSON of {Scope, Kind, API, Profile, Policy}: the
// scope is the repository identity, else the wrapper's path; a personal
// wrapper's scope is the directory three levels above the wrapper's own
// (its owner's home), so one authorization covers all their repositories.
std::string UpdateAuthorizationKey(const Task& task);

// update-authorizations/<key>.json
std::string UpdateAuthorizationPath(std::string_view root, const Task& task);

// Whether the task's wrapper may update. accept records the user's
// approval just given. Without it a stored record answers; with none, an
// authorization is inherited from the selection (tasks without a
// repository) or from another task of the same key, and recorded. Runs
// under the key's try-lock: a second authorizer fails at once.
base::Result<bool> AuthorizeManagedUpdates(const base::Context& ctx, const base::Environment& env,
                                           const Store& store, bool accept, const Task& task,
                                           const Selection& selection);

// Whether another task of the same key has an authorized selection under
// the task's policy.
base::Result<bool> LegacyManagedUpdateApproval(std::string_view root, const Task& task);

}  // namespace velmor::managed
