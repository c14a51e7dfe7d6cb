// The stdin form of the watcher configuration: its own keys (the
// process-only and per-job members have none), and "manager_home".
#pragma once

#include <string_view>

#include "base/json_record.h"
#include "base/error.h"
#include "sessionwatch/config.h"

namespace velmor::base {
class ObjectReader;
}

namespace velmor::sessionwatch {

base::Status DecodeJSON(base::ObjectReader& r, Config& c);
base::JSON ToJSON(const Config& c);
base::Status DecodeJSON(base::ObjectReader& r, StdinConfiguration& c);
base::JSON ToJSON(const StdinConfiguration& c);

}  // namespace velmor::sessionwatch
