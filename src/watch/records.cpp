/*
 * Translates the capture state records to JSON and back. The ToJSON overloads build an object key
 * by key, in the order the JSON form lists them, and the one for State calls the others for its
 * nested records. The DecodeJSON overloads name the same keys and fill a record through an
 * ObjectReader. A key added to or renamed in one direction has to change in the other too, or a
 * written value is lost when it is read again.
 */
#include "watch/records_json.h"

namespace velmor::watch {

base::JSON ToJSON(const Owner& o) { return base::JSON{{"session", o.Session}, {"turn", o.Turn}}; }

base::JSON ToJSON(const HypothesisItem& h) {
  base::JSON j = base::JSON::object();
  j["path"] = h.Path;
  j["line"] = h.Line;
  j["hypothesis"] = h.Hypothesis;
  j["check"] = h.Check;
  return j;
}

base::JSON ToJSON(const AttributionConflict& c) {
  base::JSON j = base::JSON::object();
  j["Reason"] = c.Reason;
  j["ToolID"] = c.ToolID;
  j["OtherToolID"] = c.OtherToolID;
  j["OtherOwner"] = ToJSON(c.OtherOwner);
  return j;
}

// The two times and the flag are written whatever they hold; a call that has not completed still
// carries CompletedAt. CaptureAttempts alone depends on its value: at 0 the object starts with
// BaseRef, at 2 with CaptureAttempts.
base::JSON ToJSON(const Operation& op) {
  base::JSON j = base::JSON::object();
  if (op.CaptureAttempts != 0) j["CaptureAttempts"] = op.CaptureAttempts;
  j["BaseRef"] = op.BaseRef;
  j["TargetTreeHash"] = op.TargetTreeHash;
  j["Owner"] = ToJSON(op.Owner);
  j["Before"] = op.Before;
  j["Started"] = base::TimeValue(op.Started);
  j["Attributable"] = op.Attributable;
  j["CompletedAt"] = base::TimeValue(op.CompletedAt);
  return j;
}

base::JSON ToJSON(const State& s) {
  base::JSON j = base::JSON::object();
  // An absent conflict leaves no key at all, unlike Hypotheses and Active below, which turn into
  // null.
  if (s.Conflict) j["Conflict"] = ToJSON(*s.Conflict);
  j["InlineWaited"] = s.InlineWaited;
  if (!s.Agent.empty()) j["agent"] = s.Agent;
  j["QuestionRequest"] = s.QuestionRequest;
  j["HypothesisDeadline"] = base::TimeValue(s.HypothesisDeadline);
  j["HypothesesSubmitted"] = s.HypothesesSubmitted;
  // Testing the optional rather than the list's size keeps "no list" (null) apart from "a list
  // with nothing in it" ([]).
  if (s.Hypotheses) {
    base::JSON hs = base::JSON::array();
    for (const auto& h : *s.Hypotheses) hs.push_back(ToJSON(h));
    j["Hypotheses"] = std::move(hs);
  } else {
    j["Hypotheses"] = nullptr;
  }
  j["AgentDiff"] = s.AgentDiff;
  j["DiffOwner"] = ToJSON(s.DiffOwner);
  j["DiffBase"] = s.DiffBase;
  j["RequestedAt"] = base::TimeValue(s.RequestedAt);
  if (s.Active) {
    base::JSON active = base::JSON::object();
    // std::map iterates in byte order, the order the keys are written in.
    for (const auto& [id, op] : *s.Active) active[id] = ToJSON(op);
    j["Active"] = std::move(active);
  } else {
    j["Active"] = nullptr;
  }
  j["Owner"] = ToJSON(s.Owner);
  j["Fingerprint"] = s.Fingerprint;
  j["Ambiguous"] = s.Ambiguous;
  j["Prompt"] = s.Prompt;
  return j;
}

// Field's outcome is not looked at here. The status the caller gets is the one from Finish, so
// Finish has to come last.
base::Status DecodeJSON(base::ObjectReader& r, Owner& o) {
  r.Field("session", o.Session);
  r.Field("turn", o.Turn);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, HypothesisItem& h) {
  r.Field("path", h.Path);
  r.Field("line", h.Line);
  r.Field("hypothesis", h.Hypothesis);
  r.Field("check", h.Check);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, AttributionConflict& c) {
  r.Field("Reason", c.Reason);
  r.Field("ToolID", c.ToolID);
  r.Field("OtherToolID", c.OtherToolID);
  r.Field("OtherOwner", c.OtherOwner);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Operation& op) {
  r.Field("CaptureAttempts", op.CaptureAttempts);
  r.Field("BaseRef", op.BaseRef);
  r.Field("TargetTreeHash", op.TargetTreeHash);
  r.Field("Owner", op.Owner);
  r.Field("Before", op.Before);
  r.Field("Started", op.Started);
  r.Field("Attributable", op.Attributable);
  r.Field("CompletedAt", op.CompletedAt);
  return r.Finish();
}

// The key "agent" is lower case while the other keys at this level are capitalised; it must stay
// spelled as ToJSON writes it.
base::Status DecodeJSON(base::ObjectReader& r, State& s) {
  r.Field("Conflict", s.Conflict);
  r.Field("InlineWaited", s.InlineWaited);
  r.Field("agent", s.Agent);
  r.Field("QuestionRequest", s.QuestionRequest);
  r.Field("HypothesisDeadline", s.HypothesisDeadline);
  r.Field("HypothesesSubmitted", s.HypothesesSubmitted);
  r.Field("Hypotheses", s.Hypotheses);
  r.Field("AgentDiff", s.AgentDiff);
  r.Field("DiffOwner", s.DiffOwner);
  r.Field("DiffBase", s.DiffBase);
  r.Field("RequestedAt", s.RequestedAt);
  r.Field("Active", s.Active);
  r.Field("Owner", s.Owner);
  r.Field("Fingerprint", s.Fingerprint);
  r.Field("Ambiguous", s.Ambiguous);
  r.Field("Prompt", s.Prompt);
  return r.Finish();
}

}  // namespace velmor::watch
