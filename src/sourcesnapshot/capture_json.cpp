#include "sourcesnapshot/capture_json.h"

#include "base/crypto.h"
#include "base/json.h"

namespace velmor::sourcesnapshot {

base::JSON ToJSON(const Capture& c) {
  base::JSON j = base::EncodeFields(c);
  j["Bytes"] = base::Base64Encode(c.Bytes, base::Base64Variant::kStd);
  return j;
}

// The base64 text is decoded once every member has been read, so that a
// member of the wrong type is the error reported first. A record without
// Bytes has none, whatever the caller preset.
base::Status DecodeJSON(base::ObjectReader& r, Capture& c) {
  c.Bytes.clear();
  VELMOR_TRY(base::DecodeFields(r, c));
  VELMOR_ASSIGN(c.Bytes, base::Base64Decode(c.Bytes, base::Base64Variant::kStd));
  return base::Ok();
}

}  // namespace velmor::sourcesnapshot
