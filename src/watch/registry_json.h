// JSON forms of the registry records.
#pragma once

#include "base/json_record.h"
#include "watch/registry.h"

namespace velmor::watch {

// Pairs each registry record with its JSON members, written in the order of the v calls; a
// Repository drops an empty identity and false flags, while a selection always writes removed, so
// a stored false stays visible.
template <class V, base::RecordOf<Repository> R>
void JSONFields(V& v, R& r) {
  v("repository_id", r.RepositoryID, base::kOmitEmpty);
  v("path", r.Path);
  v("source", r.Source);
  v("explicit", r.Explicit, base::kOmitEmpty);
  v("removed", r.Removed, base::kOmitEmpty);
  v("last_agent_activity", r.LastAgentActivity);
}

template <class V, base::RecordOf<repositorySelection> R>
void JSONFields(V& v, R& s) {
  v("id", s.ID);
  v("removed", s.Removed);
}

template <class V, base::RecordOf<WatchRuntime> R>
void JSONFields(V& v, R& w) {
  v("session", w.Session);
  v("token", w.Token);
  v("status", w.Status);
}

}  // namespace velmor::watch
