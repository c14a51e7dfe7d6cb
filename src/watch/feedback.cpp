#include "watch/feedback_json.h"
#include "watch/store.h"

namespace velmor::watch {

base::JSON ToJSON(const Feedback& f) {
  base::JSON j = base::JSON::object();
  j["ID"] = f.ID;
  j["ReviewID"] = f.ReviewID;
  j["Status"] = f.Status;
  j["Reason"] = f.Reason;
  j["Agrees"] = f.Agrees ? base::JSON(*f.Agrees) : base::JSON(nullptr);
  return j;
}

base::Status DecodeJSON(base::ObjectReader& r, Feedback& f) {
  r.Field("ID", f.ID);
  r.Field("ReviewID", f.ReviewID);
  r.Field("Status", f.Status);
  r.Field("Reason", f.Reason);
  r.Field("Agrees", f.Agrees);
  return r.Finish();
}

std::string feedbackPath(std::string_view dir, std::string_view reviewID, std::string_view leadID) {
  return RecordPath(dir, "feedback", std::string(reviewID) + std::string(leadID));
}

}  // namespace velmor::watch
