// The JSON form of the watch configuration.
#pragma once

#include "base/json.h"
#include "watch/config.h"

namespace velmor::watch {

base::JSON ToJSON(const Config& c);
base::Status DecodeJSON(base::ObjectReader& r, Config& c);

}  // namespace velmor::watch
