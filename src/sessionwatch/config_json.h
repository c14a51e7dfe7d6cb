// The stdin form of the watcher configuration: its own keys (the
// process-only and per-job members have none), and "manager_home".
#pragma once

#include "base/json_record.h"
#include "base/error.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/config.h"

namespace velmor::base {
class ObjectReader;
}

namespace velmor::sessionwatch {

template <class V, base::RecordOf<Config> R>
void JSONFields(V& v, R& c) {
  v("require_hypotheses", c.RequireHypotheses, base::kOmitEmpty);
  v("id", c.ID);
  v("control_key", c.ControlKey, base::kOmitEmpty);
  v("directory", c.Directory);
  v("api", c.API);
  v("token", c.Token);
  v("request", c.Request, base::kOmitEmpty);
  v("agent", c.Agent, base::kOmitEmpty);
  v("drain_timeout", c.DrainTimeout, base::kOmitEmpty);
}

// The configuration's keys with "manager_home" beside them.
base::Status DecodeJSON(base::ObjectReader& r, StdinConfiguration& c);
base::JSON ToJSON(const StdinConfiguration& c);

}  // namespace velmor::sessionwatch
