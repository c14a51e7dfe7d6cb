// JSON forms of the session watcher's records.
#pragma once

#include "base/json_record.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/records.h"

namespace velmor::sessionwatch {

// Repository and status are written even when empty; the other keys appear only with a value.
template <class V, base::RecordOf<Result> R>
void JSONFields(V& v, R& r) {
  v("repository", r.Repository);
  v("id", r.ID, base::kOmitEmpty);
  v("url", r.URL, base::kOmitEmpty);
  v("status", r.Status);
  v("leads", r.Leads, base::kOmitEmpty);
  v("error", r.Error, base::kOmitEmpty);
}

template <class V, base::RecordOf<AreaAssessment> R>
void JSONFields(V& v, R& a) {
  v("area_id", a.AreaID);
  v("status", a.Status);
  v("evidence", a.Evidence);
}

// Areas and partial appear only when there is something to tell. The other keys are written even
// when empty, so a request has the same core keys each time.
template <class V, base::RecordOf<HypothesisRequest> R>
void JSONFields(V& v, R& h) {
  v("areas", h.Areas, base::kOmitEmpty);
  v("request_id", h.RequestID);
  v("review_id", h.ReviewID);
  v("revision", h.Revision);
  v("snapshot_id", h.SnapshotID);
  v("diff_hash", h.DiffHash);
  v("repository", h.Repository);
  v("diff", h.Diff);
  v("partial", h.Partial, base::kOmitEmpty);
}

template <class V, base::RecordOf<HypothesisResponse> R>
void JSONFields(V& v, R& h) {
  v("assessments", h.Assessments, base::kOmitEmpty);
  v("status", h.Status, base::kOmitEmpty);
  v("reason", h.Reason, base::kOmitEmpty);
  v("request_id", h.RequestID);
  // Written without kOmitEmpty, so an absent list goes out as null and stays distinct from an
  // empty one.
  v("hypotheses", h.Hypotheses);
}

template <class V, base::RecordOf<ConsentEvidence> R>
void JSONFields(V& v, R& c) {
  v("account", c.Account);
  v("service", c.Service);
  v("profile", c.Profile);
  v("credential_directory", c.CredentialDirectory);
  v("agent", c.Agent);
  v("all_repositories", c.AllRepositories);
  // An empty repository list is left out, for instance when the approval covers all repositories,
  // whereas includes is written even when empty.
  v("repositories", c.Repositories, base::kOmitEmpty);
  v("includes", c.Includes);
}

}  // namespace velmor::sessionwatch
