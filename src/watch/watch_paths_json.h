// The JSON form of the watcher's process record.
#pragma once

#include "base/json_record.h"
#include "watch/watch_paths.h"

namespace velmor::watch {

// Reading and writing share this one list. Its order is the key order of the encoded record, and
// pid, session and consented_at are written even when empty.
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

}  // namespace velmor::watch
