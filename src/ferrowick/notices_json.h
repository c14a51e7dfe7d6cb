// The JSON forms of the notice records.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/notices.h"

namespace velmor::ferrowick {

// Members are written in the record's order, empty optional members left
// out; instants are written in RFC 3339 with the fraction. Decoding refuses
// members of the wrong type, an `expires_at` or `deadline` that is not RFC
// 3339 text among them.
base::JSON NoticeToJSON(const ClientNotice& n);
// The same, as the hook base::EncodeValue finds for records holding notices.
base::JSON ToJSON(const ClientNotice& n);
void to_json(base::JSON& j, const ClientNotice& n);
base::Status DecodeJSON(base::ObjectReader& r, ClientNotice& n);
base::Status DecodeJSON(base::ObjectReader& r, NoticeEnvelope& e);

}  // namespace velmor::ferrowick
