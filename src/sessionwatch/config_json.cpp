/*
 * Maps the stdin configuration to one flat JSON object, in which Watch's own keys sit at the same
 * level as manager_home.
 */
#include "sessionwatch/config_json.h"

#include "base/json.h"

namespace velmor::sessionwatch {

base::Status DecodeJSON(base::ObjectReader& r, StdinConfiguration& c) {
  r.Field("manager_home", c.ManagerHome);
  return base::DecodeFields(r, c.Watch);
}

base::JSON ToJSON(const StdinConfiguration& c) {
  base::JSON j = base::EncodeFields(c.Watch);
  j["manager_home"] = c.ManagerHome;
  return j;
}

}  // namespace velmor::sessionwatch
