/*
 * Passes writes from several threads to one stream, each written and flushed under a lock, and
 * picks the directories a watcher starts with.
 */
#include "cmd/watch/watch_output.h"

#include <algorithm>

#include "git/root.h"

namespace velmor::cmd {

std::streamsize watchOutput::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> hold(mu_);
  w_.write(s, n);
  w_.flush();
  const bool ok = static_cast<bool>(w_);
  // Lets later writes try again after a failure; ok was read before, so this write still reports
  // its own.
  w_.clear();
  return ok ? n : 0;
}

watchOutput::int_type watchOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  // Goes through xsputn to take the lock; a line sent character by character could therefore still
  // be split by other writers.
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

base::Status watchOutput::Write(std::string_view bytes) {
  const auto n = static_cast<std::streamsize>(bytes.size());
  if (xsputn(bytes.data(), n) != n) return base::Fail("write watch output");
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
