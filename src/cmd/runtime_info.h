// `runtime-info`: what a release answers the launcher's and the managed
// tasks' probe with.
#pragma once

#include <memory>
#include <string>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

// The document runtime-info prints: compact, keys in byte order, a newline.
std::string runtimeInfoDocument();

// The hidden `runtime-info`. Its row gives it a pre-run that does nothing:
// the probe reads no settings and makes no request.
std::unique_ptr<cli::Command> newRuntimeInfoCommand(const base::Environment& env);

}  // namespace velmor::cmd
