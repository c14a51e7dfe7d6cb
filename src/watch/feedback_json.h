// JSON form of the feedback record.
#pragma once

#include "base/json_record.h"
#include "watch/feedback.h"

namespace velmor::watch {

template <class V, base::RecordOf<Feedback> R>
void JSONFields(V& v, R& f) {
  v("ID", f.ID);
  v("ReviewID", f.ReviewID);
  v("Status", f.Status);
  v("Reason", f.Reason);
  v("Agrees", f.Agrees);
}

}  // namespace velmor::watch
