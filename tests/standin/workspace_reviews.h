// Workspace reviews of the stand-in service: start (over snapshots that
// the repositories family holds complete), polling, full results, lead
// feedback, prepare, lifecycle events and quick-review triage. A start
// that names a full snapshot (full_snapshot_id) needs it complete too.
//
// The default reviewer moves one step per status read: the start answers
// "pending" (echoing the Scrutin threshold, or scrutin_enabled false, and
// the deep review's mode; anonymous callers get Scrutin alone); the first
// read has the Scrutin assessment ready, with one lead per added line of
// the submitted diff that holds a marker word (TODO, FIXME, XXX, HACK);
// the third and later reads are "completed" with the deep review's result
// (when it was asked for). Review links are pages of the stand-in's own
// origin, /review/standin/workspace/<id>/<n>. Tests script other courses
// with StandIn::Script on "/v1/reviews/workspace/<id>".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "standin/server.h"

namespace velmor::standin {

// The findings the deep review reports, as the exact JSON texts sent.
std::vector<std::string> WorkspaceReviewFindings();
// The id of a review's lead by its index in the assessment.
std::string WorkspaceLeadID(const std::string& reviewID, size_t index);
// Lifecycle events received, as their JSON texts.
std::vector<std::string> WorkspaceLifecycleEvents(StandIn& s);

void RegisterWorkspaceReviewRoutes(StandIn& s);

}  // namespace velmor::standin
