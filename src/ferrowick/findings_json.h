// The wire form of the finding records.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/findings.h"

namespace velmor::ferrowick {

base::Status DecodeJSON(base::ObjectReader& r, FindingSummary& v);

}  // namespace velmor::ferrowick
