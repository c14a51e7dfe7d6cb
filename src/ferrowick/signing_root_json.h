// The wire form of the namespace-signing root.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/signing_root.h"

namespace velmor::ferrowick {

base::Status DecodeJSON(base::ObjectReader& r, SigningRoot& v);

}  // namespace velmor::ferrowick
