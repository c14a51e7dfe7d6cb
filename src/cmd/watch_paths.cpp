#include "cmd/watch_paths.h"

#include <cstdlib>

#include "paths/paths.h"
#include "sourcesnapshot/manifest.h"
#include "watch/git.h"
#include "watch/store.h"

namespace velmor::cmd {

base::Result<watchPathSet> consentPaths(const std::string& apiURL, const std::string& profile) {
  std::string root;
  const char* env = std::getenv("VELMOR_CONFIG_DIR");
  if (env != nullptr && *env != '\0') {
    root = env;
  } else {
    VELMOR_ASSIGN(root, paths::ConfigDir());
  }
  VELMOR_ASSIGN(root, watch::absolutePath(root));
  std::string dir = paths::Join({root, "watch", sourcesnapshot::Digest(watch::Key({apiURL, profile}))});
  return watchPathSet{dir, paths::Join({dir, "config.json"})};
}

base::Result<watchPathSet> watchPaths(const std::string& apiURL, const std::string& profile) {
  // Only the global program runs here so far: its state directory is the
  // consent directory itself.
  return consentPaths(apiURL, profile);
}

}  // namespace velmor::cmd
