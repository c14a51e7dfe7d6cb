// The JSON form of the anonymous review credential.
#pragma once

#include "base/json_record.h"
#include "cmd/anonymous_auth.h"

namespace velmor::cmd {

template <class V, base::RecordOf<anonymousAuth> R>
void JSONFields(V& v, R& a) {
  v("API", a.API);
  v("Profile", a.Profile);
  v("Token", a.Token);
}

}  // namespace velmor::cmd
