// The wire form of the setup-grant request.
#pragma once

#include "base/json.h"
#include "cmd/accounts/consent.h"

namespace velmor::cmd {

base::JSON setupGrantJSON(const setupGrantRequest& r);

}  // namespace velmor::cmd
