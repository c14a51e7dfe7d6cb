// The wire form of the namespace-signing root.
#pragma once

#include "base/json_record.h"
#include "ferrowick/signing_root.h"

namespace velmor::ferrowick {

template <class V, base::RecordOf<SigningRoot> R>
void JSONFields(V& v, R& s) {
  v("keyId", s.KeyID);
  v("publicKey", s.PublicKey);
}

}  // namespace velmor::ferrowick
