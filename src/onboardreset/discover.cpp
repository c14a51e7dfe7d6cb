#include "onboardreset/discover.h"

namespace velmor::onboardreset {

Plan DiscoverReset(const std::string& home, const base::Environment& env, WatcherStop stop_watcher) {
  (void)home;
  (void)env;
  (void)stop_watcher;
  return {};
}

}  // namespace velmor::onboardreset
