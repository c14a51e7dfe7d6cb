// The per-checkout environment file .velmor.env: literal KEY=value lines
// that route a checkout's agent reviews to a service, credential
// directory, profile or token. Nothing in it is run or expanded.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::watch {

using watchEnvironment = std::map<std::string, std::string>;

// The assignments of the nearest .velmor.env at or above dir (made
// absolute, links resolved); empty when there is none. Since the file can
// redirect the service, the token and the configuration directory, it is
// taken only when it is a regular file (never through a link) owned by
// this user and writable by nobody else; anything else is refused.
base::Result<watchEnvironment> directoryWatchEnvironment(std::string_view dir);

// The assignments of one file's text.
base::Result<watchEnvironment> parseWatchEnvironment(std::string_view text);

}  // namespace velmor::watch
