// JSON forms of the registry records.
#pragma once

#include "base/json.h"
#include "watch/registry.h"

namespace velmor::watch {

base::JSON ToJSON(const Repository& r);
base::JSON ToJSON(const repositorySelection& s);
base::JSON ToJSON(const WatchRuntime& w);
base::Status DecodeJSON(base::ObjectReader& r, Repository& out);
base::Status DecodeJSON(base::ObjectReader& r, repositorySelection& out);
base::Status DecodeJSON(base::ObjectReader& r, WatchRuntime& out);

}  // namespace velmor::watch
