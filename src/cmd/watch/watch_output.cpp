#include "cmd/watch/watch_output.h"

#include <algorithm>

#include "git/root.h"

namespace velmor::cmd {

base::Status watchOutput::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  w_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  w_.flush();
  if (!w_) {
    w_.clear();
    return base::Fail("write watch output");
  }
  return base::Ok();
}

std::vector<std::string> initialWatchDirectories(const base::Context& ctx, const base::Environment& env,
                                                 std::string_view dir, const watch::Config& cfg) {
  std::vector<std::string> dirs = cfg.Directories;
  auto root = git::Root(ctx, env, dir);
  if (!root) return dirs;
  if (watch::Allowed(ctx, env, *root, cfg) && std::find(dirs.begin(), dirs.end(), *root) == dirs.end()) {
    dirs.push_back(*root);
  }
  return dirs;
}

}  // namespace velmor::cmd
