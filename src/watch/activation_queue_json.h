// JSON form of the activation queue records. The event keeps the wire
// form the service takes, so a queued event is sent as it was written.
#pragma once

#include "base/json_record.h"
#include "ferrowick/installations_json.h"
#include "watch/activation_queue.h"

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
