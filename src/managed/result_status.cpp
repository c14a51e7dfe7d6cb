#include "managed/result_status.h"

namespace velmor::managed {

base::Result<int64_t> CountObservation(const std::string&, std::string_view) { return base::Fail("not yet"); }

void ReportManagedStatus(const base::Context&, const std::string&, std::string_view, const Task&) {}

}  // namespace velmor::managed
