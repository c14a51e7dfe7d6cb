// The JSON form of the anonymous review credential.
#pragma once

#include "base/json.h"
#include "cmd/anonymous_auth.h"

namespace velmor::cmd {

base::JSON ToJSON(const anonymousAuth& a);
base::Status DecodeJSON(base::ObjectReader& r, anonymousAuth& a);

}  // namespace velmor::cmd
