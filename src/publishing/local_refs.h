// Local references to stored packages, registered by pull, push and pack:
// compare-and-swap updates in the repository where a lost race counts as
// done when the winner named the same digest.
#pragma once

#include <string_view>

#include "application/publishing.h"
#include "base/context.h"
#include "base/error.h"
#include "oci/reference.h"
#include "repository/record.h"

namespace velmor::publishing {

// Points reference at digest, creating it or moving it from what it names
// now; nothing happens when it names digest already.
base::Status RegisterExactRef(const base::Context& ctx, const application::Resolver& resolver,
                              std::string_view reference, std::string_view digest);

// One compare-and-swap from previous ("" for a reference that must not
// exist yet) to next.
base::Status RegisterRefCAS(const base::Context& ctx, const application::Resolver& resolver,
                            std::string_view reference, std::string_view previous, std::string_view next);

// Registers registry/repository:<version> for the record when the version
// says more than the reference pulled by: not for an empty or "latest"
// version, nor for the tag itself.
base::Status RegisterVersionRef(const base::Context& ctx, const application::Resolver& resolver,
                                const oci::Reference& ref, const repository::Record& rec);

}  // namespace velmor::publishing
