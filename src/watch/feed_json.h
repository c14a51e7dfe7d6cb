// JSON forms of the review feed and revision records.
#pragma once

#include "base/json.h"
#include "watch/feed.h"

namespace velmor::watch {

base::JSON ToJSON(const Feed& f);
base::JSON ToJSON(const revision& r);
base::Status DecodeJSON(base::ObjectReader& r, Feed& f);
base::Status DecodeJSON(base::ObjectReader& r, revision& v);

}  // namespace velmor::watch
