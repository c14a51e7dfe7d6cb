// JSON form of the activation queue records. The event keeps the wire
// names the service takes, so a queued event is sent as it was written.
#pragma once

#include "base/json_record.h"
#include "ferrowick/installations.h"
#include "watch/activation_queue.h"

namespace velmor::ferrowick {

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

namespace velmor::watch {

template <class V, base::RecordOf<activationRecord> R>
void JSONFields(V& v, R& r) {
  v("AccountKey", r.AccountKey, base::kOmitEmpty);
  v("Event", r.Event);
  v("Sent", r.Sent);
  v("Attempts", r.Attempts);
  v("RetryAt", r.RetryAt);
}

}  // namespace velmor::watch
