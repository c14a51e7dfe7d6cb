// JSON form of the hook diagnostic record (keys are the field names).
#pragma once

#include "base/json_record.h"
#include "watch/hook_diagnostics.h"
#include "watch/records_json.h"

namespace velmor::watch {

template <class V, base::RecordOf<hookDiagnostic> R>
void JSONFields(V& v, R& d) {
  v("At", d.At);
  v("Event", d.Event);
  v("Tool", d.Tool);
  v("ToolID", d.ToolID);
  v("Conflict", d.Conflict, base::kOmitEmpty);
  v("Repository", d.Repository);
  v("HasToolID", d.HasToolID);
  v("Status", d.Status);
  v("Owner", d.Owner);
}

}  // namespace velmor::watch
