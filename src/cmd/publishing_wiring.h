// The publishing wiring: what the ziruvovod subcommands get in the
// application's dependencies before they run.
#pragma once

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::cmd {

// Fills the publishing dependencies; RegistryHost and Auth must be set.
// With prepare the local repository's directory is created and left-over
// transactions are recovered; without it (a pack pre-flight) nothing is
// created and nothing recovered.
base::Status wirePublishing(const base::Context& ctx, application::Dependencies& deps, const base::Environment& env,
                            bool prepare);

}  // namespace velmor::cmd
