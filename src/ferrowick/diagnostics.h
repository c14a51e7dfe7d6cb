// Upload of a diagnostic report for support.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

struct DoctorReportResponse {
  std::string ID;  // the service's identifier of the uploaded report
};

base::Status DecodeJSON(base::ObjectReader& r, DoctorReportResponse& v);

// POST /v1/doctor/reports with the report (JSON text) as the body; an
// answer without an identifier fails with "server returned no support
// report ID".
base::Result<DoctorReportResponse> UploadDoctorReport(const Client& c, const base::Context& ctx,
                                                      std::string_view token, std::string_view reportJSON);

}  // namespace velmor::ferrowick
