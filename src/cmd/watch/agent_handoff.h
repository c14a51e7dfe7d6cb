// What the hidden leaves the agents run (`watch hypotheses`,
// `watch respond`) check before they answer: that the state directory is
// the settled profile's and that its upload consent stands.
#pragma once

#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "watch/config.h"

namespace velmor::cmd {

struct agentHandoff {
  base::Environment env;
  watch::Config config;
};

base::Result<agentHandoff> agentHandoffFor(cli::Command& cmd, const std::string& state);

}  // namespace velmor::cmd
