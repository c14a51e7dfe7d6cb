// The version command.
#pragma once

#include <memory>
#include <string>

#include "base/environment.h"
#include "cli/command.h"

namespace velmor::cmd {

// The toolchain that built this program, e.g. "g++ 12.2.0".
std::string compilerVersion();

// `version [--format text|json]`. Its row in the command table gives it a
// pre-run that does nothing, so it works whatever the settings, profile or
// credentials are.
std::unique_ptr<cli::Command> newVersionCommand(const base::Environment& env);

}  // namespace velmor::cmd
