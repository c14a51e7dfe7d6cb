// Bounded reads of what registries and local files hand us, and the
// opener of files that must be regular and reached without a final link.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace velmor::oci {

// One read into buf: the count, 0 at the end, or an error.
using ReadFunc = std::function<base::Result<std::size_t>(char* buf, std::size_t len)>;

// Reads to the end but never more than limit + 1 bytes; more than limit
// bytes is "<what> exceeds <limit> byte limit". A read error is returned
// unchanged.
base::Result<std::string> ReadLimited(const ReadFunc& read, std::size_t limit, std::string_view what);
base::Result<std::string> ReadLimitedFd(int fd, std::size_t limit, std::string_view what);

// Opens path read-only, close-on-exec, without following a final symbolic
// link (the system's ELOOP error) and without blocking on a FIFO; anything
// but a regular file is closed again and refused with "file is not
// regular".
base::Result<base::UniqueFd> OpenRegularNoFollow(const std::string& path);

}  // namespace velmor::oci
