// JSON form of the baseline request.
#pragma once

#include "base/json_record.h"
#include "watch/baseline_request.h"
#include "watch/records_json.h"

namespace velmor::watch {

template <class V, base::RecordOf<baselineRequest> R>
void JSONFields(V& v, R& b) {
  v("Owner", b.Owner);
  v("RequestedAt", b.RequestedAt);
}

}  // namespace velmor::watch
