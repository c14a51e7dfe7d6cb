// The JSON form of the watch configuration.
#pragma once

#include "base/json_record.h"
#include "watch/config.h"

namespace velmor::watch {

// Names the stored members once for whichever visitor is passed in, in the order they are encoded.
// RuntimeVersion is absent because it belongs to the running process, so a configuration read back
// has it empty.
template <class V, base::RecordOf<Config> R>
void JSONFields(V& v, R& c) {
  v("activation_reporting", c.ActivationReporting, base::kOmitEmpty);
  v("installation_attempt_id", c.InstallationAttemptID, base::kOmitEmpty);
  v("installation_id", c.InstallationID, base::kOmitEmpty);
  v("explicit_consent", c.ExplicitConsent, base::kOmitEmpty);
  v("all_repositories", c.AllRepositories, base::kOmitEmpty);
  v("all_changes", c.AllChanges, base::kOmitEmpty);
  v("version", c.Version);
  v("account_key", c.AccountKey);
  v("api_url", c.API);
  v("profile", c.Profile);
  // Unlike repository_ids, this key stays in the record when the list is empty.
  v("directories", c.Directories, base::kNullWhenEmpty);
  v("repository_ids", c.RepositoryIDs, base::kOmitEmpty);
  v("consented_at", c.ConsentedAt);
}

}  // namespace velmor::watch
