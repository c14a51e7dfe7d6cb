// Asking the service directly for its current notices.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "ferrowick/client.h"
#include "ferrowick/notices.h"

namespace velmor::ferrowick {

// GET /v1/cli/notices without a credential. The answer's valid notices are
// returned and handed to the context's collector, if any; a non-200 answer
// is a ResponseError, an undecodable one the decoder's error.
base::Result<NoticeEnvelope> CheckNotices(const Client& c, const base::Context& ctx);

}  // namespace velmor::ferrowick
