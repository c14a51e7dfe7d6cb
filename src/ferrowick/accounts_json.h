// The wire forms of the login and account records.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

// Wire forms. Answers ignore members they do not define; a member of the
// wrong JSON type fails the decoding.
JSONValue EncodeLoginOptions(const LoginOptions& o);
JSONValue EncodePasswordLoginOptions(const PasswordLoginOptions& o);
base::Status DecodeJSON(base::ObjectReader& r, DeviceLogin& v);
base::Status DecodeJSON(base::ObjectReader& r, TokenResponse& v);
base::Status DecodeJSON(base::ObjectReader& r, Team& v);
base::Status DecodeJSON(base::ObjectReader& r, Subscription& v);
base::Status DecodeJSON(base::ObjectReader& r, WhoamiResponse& v);

}  // namespace velmor::ferrowick
