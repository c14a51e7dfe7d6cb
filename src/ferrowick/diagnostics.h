// Upload of a diagnostic report for support.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

struct DoctorReportResponse {
  std::string ID;  // the service's identifier of the uploaded report
};

// POST /v1/doctor/reports with the report (JSON text) as the body, its
// bytes unchanged; an
// answer without an identifier fails with "server returned no support
// report ID".
base::Result<DoctorReportResponse> UploadDoctorReport(const Client& c, const base::Context& ctx,
                                                      std::string_view token, std::string_view reportJSON);

}  // namespace velmor::ferrowick
