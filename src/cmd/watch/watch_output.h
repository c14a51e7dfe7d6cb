// Two small pieces of the background watcher: the one writer its
// reconcile loop and every review loop share, and the directories it
// starts with.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "watch/config.h"

namespace velmor::cmd {

// One writer for the whole watcher: the reconcile loop and every review
// loop write through their own std::ostream over this buffer (a stream is
// not safe to share between threads), and each write reaches the
// underlying stream in one piece under the lock, so that whole lines
// written by several loops at once never interleave.
class watchOutput : public std::streambuf {
 public:
  explicit watchOutput(std::ostream& w) : w_(w) {}
  // Writes bytes in one piece; fails when the underlying stream does.
  base::Status Write(std::string_view bytes);

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::mutex mu_;
  std::ostream& w_;
};

// The configured directories, and the worktree root of dir after them
// when the consent allows it and it is not listed yet. A dir outside Git
// adds nothing.
std::vector<std::string> initialWatchDirectories(const base::Context& ctx, const base::Environment& env,
                                                 std::string_view dir, const watch::Config& cfg);

}  // namespace velmor::cmd
