// JSON forms of the turn record and the leads it shares with the feed.
#pragma once

#include "base/json_record.h"
#include "watch/records_json.h"
#include "watch/turn.h"

namespace velmor::watch {

// The keys are the member names as they stand, and no field takes an omit option, so a Line of 0
// or an empty Check is passed to the visitor like any other value.
template <class V, base::RecordOf<Lead> R>
void JSONFields(V& v, R& l) {
  v("ID", l.ID);
  v("Path", l.Path);
  v("Line", l.Line);
  v("Concern", l.Concern);
  v("Check", l.Check);
}

template <class V, base::RecordOf<Pending> R>
void JSONFields(V& v, R& p) {
  v("Number", p.Number);
  v("Lead", p.Lead);
  v("ReviewID", p.ReviewID);
}

template <class V, base::RecordOf<UnresolvedOperation> R>
void JSONFields(V& v, R& u) {
  v("tool_id", u.ToolID);
  v("tool", u.Tool);
  v("directory", u.Directory);
  v("completed", u.Completed, base::kOmitEmpty);
}

// Each member of Turn has its line here, and a new member needs one too: left out, it would not
// survive a read followed by a write of the whole record.
template <class V, base::RecordOf<Turn> R>
void JSONFields(V& v, R& t) {
  v("unresolved_operations", t.UnresolvedOperations, base::kOmitEmpty);
  v("pending_prompt_until", t.PendingPromptUntil);
  v("agent", t.Agent, base::kOmitEmpty);
  v("response_token", t.ResponseToken, base::kOmitEmpty);
  v("review_context", t.ReviewContext, base::kOmitEmpty);
  v("review_continuation", t.ReviewContinuation, base::kOmitEmpty);
  v("repositories", t.Repositories, base::kOmitEmpty);
  v("Owner", t.Owner);
  v("Prompt", t.Prompt);
  v("Next", t.Next);
  v("Pending", t.Pending, base::kNullWhenEmpty);
  v("Delivered", t.Delivered, base::kNullWhenEmpty);
}

}  // namespace velmor::watch
