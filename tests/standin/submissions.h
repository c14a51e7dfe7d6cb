// Legacy review submissions of the stand-in service: create by digest,
// upload the snapshot document (checked against the digest), finalize,
// and read back; a finalized submission reads as completed with a result.
#pragma once

namespace velmor::standin {

class StandIn;

void RegisterSubmissionRoutes(StandIn& s);

}  // namespace velmor::standin
