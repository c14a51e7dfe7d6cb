// The signed release catalog as the update commands fetch it: from the
// build's downloads endpoint, checked against the build's release key,
// within the 15 s every caller of the catalog allows.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "managed/catalog.h"

namespace velmor::cmd {

base::Result<managed::Catalog> fetchReleaseCatalog(const base::Context& ctx);

}  // namespace velmor::cmd
