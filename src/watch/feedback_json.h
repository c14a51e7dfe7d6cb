// JSON form of the feedback record.
#pragma once

#include "base/json.h"
#include "watch/feedback.h"

namespace velmor::watch {

base::JSON ToJSON(const Feedback& f);
base::Status DecodeJSON(base::ObjectReader& r, Feedback& f);

}  // namespace velmor::watch
