// Workspace reviews of the stand-in service: start (over snapshots that
// the repositories family holds complete), polling, full results, lead
// feedback, prepare, lifecycle events and quick-review triage.
//
// A review moves one step per poll: the start answers "pending"; the
// first poll has the Scrutin assessment ready with one lead; the second
// and later polls are "completed" with the deep review's result (when the
// deep review was asked for). Tests script other courses with
// StandIn::Script on "/v1/reviews/workspace/<id>".
#pragma once

#include <string>
#include <vector>

#include "standin/server.h"

namespace velmor::standin {

// The findings the deep review reports, as the exact JSON texts sent.
std::vector<std::string> WorkspaceReviewFindings();
// The id of the one lead of a review's Scrutin assessment.
std::string WorkspaceLeadID(const std::string& reviewID);
// Lifecycle events received, as their JSON texts.
std::vector<std::string> WorkspaceLifecycleEvents(StandIn& s);

void RegisterWorkspaceReviewRoutes(StandIn& s);

}  // namespace velmor::standin
