// JSON forms of the capture state records, for Read and Write of the
// watch state store.
#pragma once

#include "base/json_record.h"
#include "watch/records.h"

namespace velmor::watch {

// The visitor v is called once for each field with its key and the member itself, so one list can
// serve whatever visitor is passed. The order of the calls is the order in which v meets the keys.
template <class V, base::RecordOf<Owner> R>
void JSONFields(V& v, R& o) {
  v("session", o.Session);
  v("turn", o.Turn);
}

template <class V, base::RecordOf<HypothesisItem> R>
void JSONFields(V& v, R& h) {
  v("path", h.Path);
  v("line", h.Line);
  v("hypothesis", h.Hypothesis);
  v("check", h.Check);
}

template <class V, base::RecordOf<AttributionConflict> R>
void JSONFields(V& v, R& c) {
  v("Reason", c.Reason);
  v("ToolID", c.ToolID);
  v("OtherToolID", c.OtherToolID);
  v("OtherOwner", c.OtherOwner);
}

// Only CaptureAttempts carries kOmitEmpty: a count of 0 leaves the key out, while empty strings
// and zero times are still written.
template <class V, base::RecordOf<Operation> R>
void JSONFields(V& v, R& op) {
  v("CaptureAttempts", op.CaptureAttempts, base::kOmitEmpty);
  v("BaseRef", op.BaseRef);
  v("TargetTreeHash", op.TargetTreeHash);
  v("Owner", op.Owner);
  v("Before", op.Before);
  v("Started", op.Started);
  v("Attributable", op.Attributable);
  v("CompletedAt", op.CompletedAt);
}

// Conflict and agent drop out when empty. Hypotheses and Active must not get kOmitEmpty, since
// their null and their empty list or map are different states that a reader has to tell apart.
template <class V, base::RecordOf<State> R>
void JSONFields(V& v, R& s) {
  v("Conflict", s.Conflict, base::kOmitEmpty);
  v("InlineWaited", s.InlineWaited);
  v("agent", s.Agent, base::kOmitEmpty);
  v("QuestionRequest", s.QuestionRequest);
  v("HypothesisDeadline", s.HypothesisDeadline);
  v("HypothesesSubmitted", s.HypothesesSubmitted);
  v("Hypotheses", s.Hypotheses);
  v("AgentDiff", s.AgentDiff);
  v("DiffOwner", s.DiffOwner);
  v("DiffBase", s.DiffBase);
  v("RequestedAt", s.RequestedAt);
  v("Active", s.Active);
  v("Owner", s.Owner);
  v("Fingerprint", s.Fingerprint);
  v("Ambiguous", s.Ambiguous);
  v("Prompt", s.Prompt);
}

}  // namespace velmor::watch
