// A private scratch directory for targets whose entry point reads files:
// made once per process under the temporary directory, emptied between
// inputs, removed at exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/files.h"
#include "base/remove_tree.h"

namespace velmor::fuzz {

inline const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the directory runs
  // after the static destructors.
  static const std::string& dir = *new std::string([] {
    std::string pattern = base::MemoryTempDir() + "/velmor-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      const std::string& d = scratchDir();
      const auto slash = d.rfind('/');
      const int parent = ::open(d.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent >= 0) {
        (void)base::RemoveTreeAt(parent, d.substr(slash + 1));
        ::close(parent);
      }
    });
    return pattern;
  }());
  return dir;
}

// A fresh, empty directory name below the scratch directory: the previous
// input's tree is removed first.
inline std::string freshDir(std::string_view name = "case") {
  const std::string& root = scratchDir();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  (void)base::RemoveTreeAt(fd, std::string(name));
  ::close(fd);
  std::string dir = root + "/" + std::string(name);
  if (!base::MkdirAll(dir, 0700)) std::abort();
  return dir;
}

// Writes bytes as path (its parents made), or aborts: a harness fault.
inline void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  if (!base::MkdirAll(path.substr(0, path.rfind('/')), 0700)) std::abort();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The input cut at its first NUL byte: the text before, and after.
inline std::pair<std::string_view, std::string_view> splitNUL(std::string_view in) {
  const auto at = in.find('\0');
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

}  // namespace velmor::fuzz
