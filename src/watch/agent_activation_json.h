// JSON form of the activation evidence (keys are the field names).
#pragma once

#include "base/json_record.h"
#include "watch/agent_activation.h"
#include "watch/records_json.h"

namespace velmor::watch {

// Renaming a key here cuts off records already on disk, even if the struct member keeps its name.
// A new member has to be listed too, or its value is lost between the process that writes the
// record and the one that reads it.
template <class V, base::RecordOf<claudeActivation> R>
void JSONFields(V& v, R& a) {
  v("Repository", a.Repository);
  v("Session", a.Session);
  v("Task", a.Task);
  v("Created", a.Created);
  v("StartingOwner", a.StartingOwner);
  v("Owner", a.Owner);
  v("Bootstrap", a.Bootstrap);
  v("PreSeen", a.PreSeen);
  v("PostSeen", a.PostSeen);
}

template <class V, base::RecordOf<codexHookReceipt> R>
void JSONFields(V& v, R& r) {
  v("Repository", r.Repository);
  v("Owner", r.Owner);
  v("At", r.At);
  v("Status", r.Status);
}

}  // namespace velmor::watch
