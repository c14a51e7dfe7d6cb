// The replacement of a directly installed executable by a downloaded
// release: a private temporary file beside it, the old file's permission
// bits, a check that nobody replaced the executable meanwhile, and a
// durable rename.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::cmd {

// Replaces the executable at path (absolute, its links resolved) with
// bytes. old is its status taken before the download: it must describe a
// regular file, and the file at path must still be that one.
base::Status replaceCLI(const std::string& path, std::string_view bytes, const struct stat& old);

}  // namespace velmor::cmd
