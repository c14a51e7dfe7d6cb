// JSON forms of the capture state records, for Read and Write of the
// watch state store.
#pragma once

#include "base/json.h"
#include "watch/records.h"

namespace velmor::watch {

base::JSON ToJSON(const Owner& o);
base::JSON ToJSON(const HypothesisItem& h);
base::JSON ToJSON(const AttributionConflict& c);
base::JSON ToJSON(const Operation& op);
base::JSON ToJSON(const State& s);

base::Status DecodeJSON(base::ObjectReader& r, Owner& o);
base::Status DecodeJSON(base::ObjectReader& r, HypothesisItem& h);
base::Status DecodeJSON(base::ObjectReader& r, AttributionConflict& c);
base::Status DecodeJSON(base::ObjectReader& r, Operation& op);
base::Status DecodeJSON(base::ObjectReader& r, State& s);

}  // namespace velmor::watch
