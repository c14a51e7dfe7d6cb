// The wire forms of the installation reports.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "ferrowick/client.h"
#include "ferrowick/installations.h"

namespace velmor::ferrowick {

JSONValue EncodeManagedStatus(const ManagedStatus& s);
JSONValue EncodeActivationEvent(const ActivationEvent& e);

// The activation event's wire form, also the form it is queued in.
template <class V, base::RecordOf<ActivationEvent> R>
void JSONFields(V& v, R& e) {
  v("stage", e.Stage);
  v("reviewId", e.ReviewID, base::kOmitEmpty);
  v("attemptId", e.AttemptID, base::kOmitEmpty);
  v("installationId", e.InstallationID);
  v("repository", e.Repository);
  v("agent", e.Agent);
  v("client", e.Client);
  v("os", e.OS);
  v("architecture", e.Architecture);
  v("cliVersion", e.CLIVersion);
  v("skillRevision", e.SkillRevision, base::kOmitEmpty);
  v("occurredAt", e.OccurredAt);
}

}  // namespace velmor::ferrowick
