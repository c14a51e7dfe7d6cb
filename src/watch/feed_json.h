// JSON forms of the review feed and revision records.
#pragma once

#include "base/json_record.h"
#include "watch/feed.h"
#include "watch/records_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {

// Both record forms hand the visitor v a key and a field reference in a fixed order, so renaming a
// key cuts the link to records already stored under the old one.
template <class V, base::RecordOf<Feed> R>
void JSONFields(V& v, R& f) {
  v("FullReviewStatus", f.FullReviewStatus, base::kOmitEmpty);
  v("StatusCheckedAt", f.StatusCheckedAt);
  v("BaseRef", f.BaseRef);
  v("TargetTreeHash", f.TargetTreeHash);
  v("Anonymous", f.Anonymous);
  v("Owner", f.Owner);
  v("Fingerprint", f.Fingerprint);
  v("ReviewID", f.ReviewID);
  v("URL", f.URL);
  v("AssessmentStatus", f.AssessmentStatus);
  v("FailureCode", f.FailureCode);
  // An empty list still writes its key, unlike FullReviewStatus, whose key is dropped.
  v("Leads", f.Leads, base::kNullWhenEmpty);
  v("Updated", f.Updated);
}

template <class V, base::RecordOf<revision> R>
void JSONFields(V& v, R& r) {
  v("Session", r.Session);
  v("RequestKey", r.RequestKey);
  v("ID", r.ID);
  v("Group", r.Group);
  v("Number", r.Number);
  v("Digest", r.Digest);
}

}  // namespace velmor::watch
