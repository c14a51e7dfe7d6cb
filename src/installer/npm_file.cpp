#include "installer/npm_file.h"

#include "base/files.h"

namespace velmor::installer {

base::Status writeNPMFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // Flushed before and after the rename: without it a power cut can leave
  // the renamed state file, or a native executable, empty, and an empty
  // state reads as a broken installation.
  return base::WriteFileAtomic(path, bytes,
                               {.mode = mode,
                                .create_dir = true,
                                .dir_mode = 0700,
                                .temp_prefix = ".velmor-install-",
                                .sync_file = true,
                                .sync_dir = true});
}

}  // namespace velmor::installer
