// The JSON forms of the watcher's process record and the anonymous review
// credential.
#pragma once

#include "base/json_record.h"
#include "cmd/watch_paths.h"

namespace velmor::cmd {

template <class V, base::RecordOf<watchProcess> R>
void JSONFields(V& v, R& p) {
  v("pid", p.pid);
  v("session", p.session);
  v("managed_session", p.managed_session, base::kOmitEmpty);
  v("all_changes", p.all_changes, base::kOmitEmpty);
  v("consented_at", p.consented_at);
  v("directories", p.directories, base::kOmitEmpty);
  v("working_directory", p.working_directory, base::kOmitEmpty);
}

template <class V, base::RecordOf<anonymousAuth> R>
void JSONFields(V& v, R& a) {
  v("API", a.API);
  v("Profile", a.Profile);
  v("Token", a.Token);
}

}  // namespace velmor::cmd
