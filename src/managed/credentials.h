// The credential store as managed setup changes it: the stored entry of a
// service and profile, read as it stands, and replaced only by
// compare-and-swap, so that a login made by another process in between is
// never overwritten. The command layer fills it from its own store.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/config_store.h"

namespace velmor::managed {

struct CredentialStore {
  // The entry under key (ferrowick::AuthKey) exactly as stored.
  std::function<base::Result<ferrowick::AuthLookup>(const std::string& key)> stored;
  // Replaces the entry under key with next when it still is expected
  // (present or absent as expectPresent says); a change in between is the
  // store's conflict error.
  std::function<base::Status(const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                             bool expectPresent, const ferrowick::Auth& next)>
      swap;
};

}  // namespace velmor::managed
