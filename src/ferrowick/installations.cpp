/*
 * Builds the JSON bodies of two installation reports and posts each to its own endpoint, passing
 * the result of postJSON straight back. The managed status is written out by hand, while the
 * activation event takes its names and omissions from JSONFields.
 */
#include "ferrowick/installations.h"
#include "ferrowick/installations_json.h"

namespace velmor::ferrowick {

// Nothing is conditional here, so zero, false and empty values are sent too. A field added to
// ManagedStatus stays out of the report until it is added here.
JSONValue EncodeManagedStatus(const ManagedStatus& s) {
  JSONValue j = JSONValue::object();
  j["installation_id"] = s.InstallationID;
  j["repository"] = s.Repository;
  j["task"] = s.Task;
  j["agent"] = s.Agent;
  j["release"] = s.Release;
  j["protocol"] = s.Protocol;
  j["policy"] = s.Policy;
  j["state"] = s.State;
  j["sequence"] = s.Sequence;
  j["paused"] = s.Paused;
  j["hook_activated"] = s.HookActivated;
  return j;
}

JSONValue EncodeActivationEvent(const ActivationEvent& e) { return base::EncodeValue(e); }

base::Status ReportManagedStatus(const Client& c, const base::Context& ctx, std::string_view token,
                                 const ManagedStatus& status) {
  return c.postJSON(ctx, "/v3/installations/observe", EncodeManagedStatus(status), token, nullptr);
}

base::Status ReportActivation(const Client& c, const base::Context& ctx, std::string_view token,
                              const ActivationEvent& event) {
  return c.postJSON(ctx, "/v2/installations/activate", EncodeActivationEvent(event), token, nullptr);
}

}  // namespace velmor::ferrowick
