/*
 * Converts a turn and the records inside it to JSON and back. ToJSON for a Turn calls the
 * overloads for its nested parts, and each DecodeJSON reads the same keys into the same fields.
 * The spelling of a key is part of the stored form: since the reader ignores unknown keys, a name
 * changed on one side alone would lose the value without an error, so a new field needs a line in
 * both directions.
 */
#include "watch/records_json.h"
#include "watch/turn_json.h"

namespace velmor::watch {

base::JSON ToJSON(const Lead& l) {
  base::JSON j = base::JSON::object();
  j["ID"] = l.ID;
  j["Path"] = l.Path;
  j["Line"] = l.Line;
  j["Concern"] = l.Concern;
  j["Check"] = l.Check;
  return j;
}

base::JSON ToJSON(const Pending& p) {
  base::JSON j = base::JSON::object();
  j["Number"] = p.Number;
  j["Lead"] = ToJSON(p.Lead);
  j["ReviewID"] = p.ReviewID;
  return j;
}

base::JSON ToJSON(const UnresolvedOperation& u) {
  base::JSON j = base::JSON::object();
  j["tool_id"] = u.ToolID;
  j["tool"] = u.Tool;
  j["directory"] = u.Directory;
  // Left out when false; on reading, the missing key leaves the field at its preset value.
  if (u.Completed) j["completed"] = true;
  return j;
}

base::JSON ToJSON(const Turn& t) {
  base::JSON j = base::JSON::object();
  if (!t.UnresolvedOperations.empty()) {
    base::JSON ops = base::JSON::array();
    for (const auto& u : t.UnresolvedOperations) ops.push_back(ToJSON(u));
    j["unresolved_operations"] = std::move(ops);
  }
  // Written even when the time is unset, unlike the optional keys around it.
  j["pending_prompt_until"] = base::TimeValue(t.PendingPromptUntil);
  if (!t.Agent.empty()) j["agent"] = t.Agent;
  if (!t.ResponseToken.empty()) j["response_token"] = t.ResponseToken;
  if (!t.ReviewContext.empty()) j["review_context"] = t.ReviewContext;
  if (!t.ReviewContinuation.empty()) j["review_continuation"] = t.ReviewContinuation;
  if (!t.Repositories.empty()) j["repositories"] = t.Repositories;
  j["Owner"] = ToJSON(t.Owner);
  j["Prompt"] = t.Prompt;
  j["Next"] = t.Next;
  // An empty list is stored as null, neither as [] nor left out as the empty lists above are.
  if (t.Pending.empty()) {
    j["Pending"] = nullptr;
  } else {
    base::JSON ps = base::JSON::array();
    for (const auto& p : t.Pending) ps.push_back(ToJSON(p));
    j["Pending"] = std::move(ps);
  }
  if (t.Delivered.empty()) {
    j["Delivered"] = nullptr;
  } else {
    j["Delivered"] = t.Delivered;
  }
  return j;
}

base::Status DecodeJSON(base::ObjectReader& r, Lead& l) {
  r.Field("ID", l.ID);
  r.Field("Path", l.Path);
  r.Field("Line", l.Line);
  r.Field("Concern", l.Concern);
  r.Field("Check", l.Check);
  // The results of the Field calls are not looked at here; the status of the whole object comes
  // from Finish.
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Pending& p) {
  r.Field("Number", p.Number);
  r.Field("Lead", p.Lead);
  r.Field("ReviewID", p.ReviewID);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, UnresolvedOperation& u) {
  r.Field("tool_id", u.ToolID);
  r.Field("tool", u.Tool);
  r.Field("directory", u.Directory);
  r.Field("completed", u.Completed);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Turn& t) {
  r.Field("unresolved_operations", t.UnresolvedOperations);
  r.Field("pending_prompt_until", t.PendingPromptUntil);
  r.Field("agent", t.Agent);
  r.Field("response_token", t.ResponseToken);
  r.Field("review_context", t.ReviewContext);
  r.Field("review_continuation", t.ReviewContinuation);
  r.Field("repositories", t.Repositories);
  r.Field("Owner", t.Owner);
  r.Field("Prompt", t.Prompt);
  r.Field("Next", t.Next);
  r.Field("Pending", t.Pending);
  r.Field("Delivered", t.Delivered);
  return r.Finish();
}

}  // namespace velmor::watch
