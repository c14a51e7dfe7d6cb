// JSON forms of the control protocol's records.
#pragma once

#include "base/json_record.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/records_json.h"

namespace velmor::sessionwatch {

// The order of the calls is the order of the keys on the wire, which the protocol tests compare
// byte for byte.
template <class V, base::RecordOf<Feedback> R>
void JSONFields(V& v, R& f) {
  v("review_id", f.ReviewID);
  v("lead_id", f.LeadID);
  v("status", f.Status);
  v("reason", f.Reason);
  // Written even when unset, as null, so that "did not say" stays distinct from false.
  v("agrees", f.Agrees);
}

template <class V, base::RecordOf<Finding> R>
void JSONFields(V& v, R& f) {
  v("repository", f.Repository);
  v("review_id", f.ReviewID);
  v("url", f.URL, base::kOmitEmpty);
  v("lead", f.Lead);
  // An undecided finding has no such key; a decided one nests the whole Feedback.
  v("disposition", f.Disposition, base::kOmitEmpty);
}

// The key and operation are written even when empty. The other fields vanish at their empty value
// and read back as the same default, for example a NoticeRevision of 0.
template <class V, base::RecordOf<Request> R>
void JSONFields(V& v, R& r) {
  v("hypotheses", r.Hypotheses, base::kOmitEmpty);
  v("assessment_id", r.AssessmentID, base::kOmitEmpty);
  v("assessment_denial", r.AssessmentDenial, base::kOmitEmpty);
  v("key", r.Key);
  v("operation", r.Operation);
  v("directory", r.Directory, base::kOmitEmpty);
  v("feedback", r.FindingFeedback, base::kOmitEmpty);
  v("notice_id", r.NoticeID, base::kOmitEmpty);
  v("notice_revision", r.NoticeRevision, base::kOmitEmpty);
}

// Ready is the one field written unconditionally, so an empty reply is {"ready":false}. A flag
// that is left out reads back as false.
template <class V, base::RecordOf<Response> R>
void JSONFields(V& v, R& r) {
  v("review_pending", r.ReviewPending, base::kOmitEmpty);
  v("other_review_pending", r.OtherReviewPending, base::kOmitEmpty);
  v("hypothesis_requests", r.HypothesisRequests, base::kOmitEmpty);
  v("repeated_stop_handoff", r.RepeatedStopHandoff, base::kOmitEmpty);
  v("finding_handoff", r.FindingHandoff, base::kOmitEmpty);
  v("finding_stop_followup", r.FindingStopFollowup, base::kOmitEmpty);
  v("finding_tool_denied", r.FindingToolDenied, base::kOmitEmpty);
  v("consent", r.Consent, base::kOmitEmpty);
  v("ready", r.Ready);
  v("api", r.API, base::kOmitEmpty);
  v("directory", r.Directory, base::kOmitEmpty);
  v("results", r.Results, base::kOmitEmpty);
  v("findings", r.Findings, base::kOmitEmpty);
  v("notices", r.Notices, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
}

}  // namespace velmor::sessionwatch
