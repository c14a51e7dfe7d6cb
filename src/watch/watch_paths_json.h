// The JSON form of the watcher's process record.
#pragma once

#include "base/json.h"
#include "watch/watch_paths.h"

namespace velmor::watch {

base::JSON ToJSON(const watchProcess& p);
base::Status DecodeJSON(base::ObjectReader& r, watchProcess& p);

}  // namespace velmor::watch
