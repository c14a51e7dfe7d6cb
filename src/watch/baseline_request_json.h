// JSON form of the baseline request.
#pragma once

#include "base/json.h"
#include "watch/baseline_request.h"

namespace velmor::watch {

base::JSON ToJSON(const baselineRequest& b);
base::Status DecodeJSON(base::ObjectReader& r, baselineRequest& b);

}  // namespace velmor::watch
