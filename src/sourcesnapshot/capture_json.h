// The JSON form in which the watch state stores a Capture (keys as the
// records' own names; Bytes in standard base64).
#pragma once

#include "base/json.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sourcesnapshot {

base::JSON ToJSON(const GitIdentity& id);
base::JSON ToJSON(const SourceMetadata& s);
base::JSON ToJSON(const Capture& c);

base::Status DecodeJSON(base::ObjectReader& r, GitIdentity& id);
base::Status DecodeJSON(base::ObjectReader& r, SourceMetadata& s);
base::Status DecodeJSON(base::ObjectReader& r, Capture& c);

}  // namespace velmor::sourcesnapshot
