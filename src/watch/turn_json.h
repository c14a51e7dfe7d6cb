// JSON forms of the turn record and the leads it shares with the feed.
#pragma once

#include "base/json.h"
#include "watch/turn.h"

namespace velmor::watch {

base::JSON ToJSON(const Lead& l);
base::JSON ToJSON(const Pending& p);
base::JSON ToJSON(const UnresolvedOperation& u);
base::JSON ToJSON(const Turn& t);

base::Status DecodeJSON(base::ObjectReader& r, Lead& l);
base::Status DecodeJSON(base::ObjectReader& r, Pending& p);
base::Status DecodeJSON(base::ObjectReader& r, UnresolvedOperation& u);
base::Status DecodeJSON(base::ObjectReader& r, Turn& t);

}  // namespace velmor::watch
