// Pieces of the service client shared between its source files only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

// Set on the context by postJSON for the one POST that may be retried.
const base::ContextKey<bool>& retryRepositoryManifestKey();

}  // namespace velmor::ferrowick
