// Pieces of the service client shared between its source files only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

// Set on the context by postJSON for the one POST that may be retried.
const base::ContextKey<bool>& retryRepositoryManifestKey();

// What kind of network failure a transport error was; carried as the
// error's payload so the retry layer can decide without parsing texts.
struct NetworkFailure {
  enum Kind { kOther, kEOF, kUnexpectedEOF, kReset, kBrokenPipe, kTimeout };
  Kind kind = kOther;
};

// The hosts that the network transport reaches without a proxy: loopback
// always, then the user's no_proxy (or NO_PROXY) list; "*" alone when that
// list holds the entry "*".
std::string proxyExclusions();

// "Get", "Post": how an exchange error names the method.
std::string urlErrorOp(std::string_view method);

}  // namespace velmor::ferrowick
