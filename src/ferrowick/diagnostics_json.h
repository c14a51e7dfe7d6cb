// The wire form of the diagnostic report answer.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/diagnostics.h"

namespace velmor::ferrowick {

base::Status DecodeJSON(base::ObjectReader& r, DoctorReportResponse& v);

}  // namespace velmor::ferrowick
