// The JSON forms of the watcher's process record and the anonymous review
// credential.
#pragma once

#include "base/json.h"
#include "cmd/watch_paths.h"

namespace velmor::cmd {

base::JSON ToJSON(const watchProcess& p);
base::Status DecodeJSON(base::ObjectReader& r, watchProcess& p);
base::JSON ToJSON(const anonymousAuth& a);
base::Status DecodeJSON(base::ObjectReader& r, anonymousAuth& a);

}  // namespace velmor::cmd
