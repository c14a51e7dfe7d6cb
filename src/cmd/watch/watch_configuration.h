// The per-turn watcher's configuration on standard input: what the agent
// hook writes for `watch --config-stdin` and what that command reads.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"
#include "sessionwatch/config.h"

namespace velmor::cmd {

// The watcher's configuration keys (sessionwatch/config_json.h) and
// "manager_home".
using watchConfiguration = sessionwatch::StdinConfiguration;

// The reader reads no more of standard input than this.
inline constexpr std::size_t kMaxWatchConfiguration = 1 << 20;

// One JSON object and a line feed. "api" and "token" are written empty
// whatever the value holds: the reader resolves both itself, so no
// credential ever passes through the pipe.
std::string encodeWatchConfiguration(const watchConfiguration& c);

// The first JSON value of at most kMaxWatchConfiguration bytes of in, as
// a configuration; keys it does not know are ignored and whatever follows
// the value is not looked at. Nothing is checked beyond the types: the
// command refuses a configuration without id or with a relative path.
base::Result<watchConfiguration> readWatchConfiguration(std::istream& in);

}  // namespace velmor::cmd
