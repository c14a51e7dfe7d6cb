// The service's readiness endpoint, GET /healthz beside the API base (an
// origin path). By default it answers 200 with {"ok":true}; a test sets
// another lasting answer, or scripts single ones with ScriptOrigin.
#pragma once

#include "standin/server.h"

namespace velmor::standin {

// The answer of every later GET /healthz.
void SetHealthReply(StandIn& s, Reply r);

void RegisterHealthRoutes(StandIn& s);

}  // namespace velmor::standin
