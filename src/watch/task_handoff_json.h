// JSON form of the task handoff record (keys are the field names).
#pragma once

#include "base/json_record.h"
#include "watch/task_handoff.h"

namespace velmor::watch {

template <class V, base::RecordOf<taskHandoff> R>
void JSONFields(V& v, R& h) {
  v("Repository", h.Repository);
  v("Session", h.Session);
  v("Prompt", h.Prompt);
  v("ContextDelivered", h.ContextDelivered);
  v("BoundTurn", h.BoundTurn);
  v("Created", h.Created);
}

}  // namespace velmor::watch
