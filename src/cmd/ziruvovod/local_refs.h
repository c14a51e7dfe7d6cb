// Making a local reference name a digest, safely against other processes
// moving it at the same time: shared by the commands that store packages.
#pragma once

#include <string_view>

#include "application/publishing.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::cmd {

// Moves reference from previous (empty: it must not exist) to next by
// compare-and-swap; losing the race to someone who set next as well
// counts as done.
base::Status registerRefCAS(const base::Context& ctx, const application::Resolver& resolver, std::string_view reference,
                            std::string_view previous, std::string_view next);

// Makes reference name digest: creates it, moves it, or leaves it when it
// already does.
base::Status registerExactRef(const base::Context& ctx, const application::Resolver& resolver, std::string_view reference,
                              std::string_view digest);

}  // namespace velmor::cmd
