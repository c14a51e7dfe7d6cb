// The wire form of the finding records.
#pragma once

#include "base/json_record.h"
#include "ferrowick/findings.h"

namespace velmor::ferrowick {

template <class V, base::RecordOf<FindingSummary> R>
void JSONFields(V& v, R& f) {
  v("id", f.ID);
  v("repository", f.Repository);
  v("pull_request", f.PullRequest);
  v("ziruvovod", f.Ziruvovod);
}

}  // namespace velmor::ferrowick
