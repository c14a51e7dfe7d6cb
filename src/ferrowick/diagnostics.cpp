#include "ferrowick/diagnostics.h"
#include "ferrowick/diagnostics_json.h"

#include "base/json.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

base::Result<DoctorReportResponse> UploadDoctorReport(const Client& c, const base::Context& ctx,
                                                      std::string_view token, std::string_view reportJSON) {
  // Support reads the report exactly as it was saved: the text is checked,
  // never re-encoded.
  VELMOR_TRY(base::Parse(reportJSON));
  JSONValue answer;
  VELMOR_TRY(c.postEncodedJSON(ctx, "/v1/doctor/reports", std::string(reportJSON), token, &answer));
  DoctorReportResponse out;
  VELMOR_TRY(base::Decode(answer, out));
  if (out.ID.empty()) return base::Fail("server returned no support report ID");
  return out;
}

}  // namespace velmor::ferrowick
