// The installer's whole-file replacement, for the state file, the backups
// of agent settings files and native executables.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::installer {

// Replaces path whole with bytes at mode: parents made 0700, a
// ".velmor-install-" temporary file in the same directory renamed over
// path. Any failure leaves the target as it was and no temporary file.
// The file is flushed before the rename and its directory after: a crash
// leaves the old or the new file, never a mix and never an empty one.
base::Status writeNPMFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace velmor::installer
