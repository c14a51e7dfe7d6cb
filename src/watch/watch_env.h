// The per-checkout environment file .velmor.env: literal KEY=value lines
// that route a checkout's agent reviews to a service, credential
// directory, profile or token. Nothing in it is run or expanded.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::watch {

// Only the keys the file sets.
using watchEnvironment = std::map<std::string, std::string>;

// The value of key: the file's when it sets the key, even to nothing (an
// empty VELMOR_TOKEN hides an inherited token), else the process's.
std::string watchEnvironmentValue(const watchEnvironment& file, const base::Environment& process,
                                  std::string_view key);

// The assignments of the nearest .velmor.env at or above dir (made
// absolute, links resolved); empty when there is none. Since the file can
// redirect the service, the token and the configuration directory, it is
// taken only when it is the user's regular file writable by nobody else;
// a final link is followed only when it is the user's too. A file that
// Git tracks may not set VELMOR_TOKEN or VELMOR_CONFIG_DIR: a cloned
// repository must not send the user's work into another account. git runs
// over env.
base::Result<watchEnvironment> directoryWatchEnvironment(const base::Context& ctx, const base::Environment& env,
                                                         std::string_view dir);

// The assignments of one file's text.
base::Result<watchEnvironment> parseWatchEnvironment(std::string_view text);

// The nearest .velmor.env of any kind at or above dir (absolute and
// resolved), following links; empty when there is none. Neither read nor
// checked: for reporting which file routes a directory.
std::string nearestWatchEnvironmentFile(std::string_view dir);

}  // namespace velmor::watch
