// Credential profiles inside the credential store: which stored keys a
// profile owns. The operations themselves are methods of ConfigStore.
#pragma once

#include <string>
#include <string_view>

namespace velmor::ferrowick {

// Whether a credential key belongs to the profile. A current key belongs
// to the profile named after its last ":"; a legacy key (a registry host)
// belongs to "default" when it is the built-in registry host or legacyKey.
bool profileAuthKey(std::string_view key, std::string_view profile, std::string_view legacyKey);

}  // namespace velmor::ferrowick
