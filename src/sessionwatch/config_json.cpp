#include "sessionwatch/config_json.h"

#include "base/json.h"
#include "ferrowick/workspace.h"

namespace velmor::sessionwatch {
namespace config_json_cpp {

// The keys of the configuration, read and written from one list; the drain
// time goes as whole nanoseconds.
struct configForm {
  bool RequireHypotheses = false;
  std::string ID;
  std::string ControlKey;
  std::string Directory;
  std::string API;
  std::string Token;
  std::optional<ferrowick::WorkspaceUserRequest> Request;
  std::string Agent;
  int64_t DrainTimeout = 0;
  std::string ManagerHome;
};

template <class V, base::RecordOf<configForm> R>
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

configForm formOf(const Config& c) {
  return {c.RequireHypotheses, c.ID,    c.ControlKey, c.Directory,          c.API,
          c.Token,             c.Request, c.Agent,    c.DrainTimeout.count(), {}};
}

void apply(configForm&& f, Config& c) {
  c.RequireHypotheses = f.RequireHypotheses;
  c.ID = std::move(f.ID);
  c.ControlKey = std::move(f.ControlKey);
  c.Directory = std::move(f.Directory);
  c.API = std::move(f.API);
  c.Token = std::move(f.Token);
  c.Request = std::move(f.Request);
  c.Agent = std::move(f.Agent);
  c.DrainTimeout = std::chrono::nanoseconds(f.DrainTimeout);
}

}  // namespace config_json_cpp

base::Status DecodeJSON(base::ObjectReader& r, Config& c) {
  config_json_cpp::configForm f;
  VELMOR_TRY(base::DecodeFields(r, f));
  config_json_cpp::apply(std::move(f), c);
  return base::Ok();
}

base::JSON ToJSON(const Config& c) { return base::EncodeFields(config_json_cpp::formOf(c)); }

base::Status DecodeJSON(base::ObjectReader& r, StdinConfiguration& c) {
  config_json_cpp::configForm f;
  r.Field("manager_home", f.ManagerHome);
  VELMOR_TRY(base::DecodeFields(r, f));
  c.ManagerHome = std::move(f.ManagerHome);
  config_json_cpp::apply(std::move(f), c.Watch);
  return base::Ok();
}

base::JSON ToJSON(const StdinConfiguration& c) {
  base::JSON j = ToJSON(c.Watch);
  j["manager_home"] = c.ManagerHome;
  return j;
}

}  // namespace velmor::sessionwatch
