// The wire form of the diagnostic report answer.
#pragma once

#include "base/json_record.h"
#include "ferrowick/diagnostics.h"

namespace velmor::ferrowick {

template <class V, base::RecordOf<DoctorReportResponse> R>
void JSONFields(V& v, R& d) {
  v("id", d.ID);
}

}  // namespace velmor::ferrowick
