/*
 * Replaces a regular file by writing a temporary file in the same directory and moving it over the
 * old name. Contents and mode are complete and the descriptor closed before the target is checked
 * again, so a failure up to then leaves the target untouched.
 */
#include "cmd/update/replace_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "paths/paths.h"
#include "rootreplace/rootreplace.h"
#include "watch/feed.h"

namespace velmor::cmd {
namespace replace_cli {

base::Status writeWhole(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("write", name, errno));
    }
    // A write may take fewer bytes than asked: 4 of 10 leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace replace_cli

base::Status replaceCLI(const std::string& path, std::string_view bytes, const struct stat& old) {
  if (!S_ISREG(old.st_mode)) return base::Fail("CLI destination is not a regular file");
  const auto slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(dir));

  VELMOR_ASSIGN(std::string random, watch::randomRequestText());
  const std::string temp = ".velmor-upgrade-" + random;
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  struct TempGone {
    const base::ConfinedRoot& root;
    const std::string& name;
    // Declared after root and temp, so it is destroyed before them and its references stay valid
    // on every return.
    ~TempGone() { (void)root.Unlink(name); }  // gone already after the rename
  } gone{root, temp};

  base::Status wrote = ::fchmod(fd.get(), old.st_mode & 07777) == 0
                           ? replace_cli::writeWhole(fd.get(), bytes, paths::Join({dir, temp}))
                           : base::Fail(base::Error::Errno("chmod", paths::Join({dir, temp}), errno));
  // Closed before either result is tested: a write error is reported first, and a failing close
  // still stops the replacement.
  base::Status closed = fd.Close();
  VELMOR_TRY(wrote);
  VELMOR_TRY(closed);

  auto now = root.Stat(name);
  if (!now || now->st_dev != old.st_dev || now->st_ino != old.st_ino) return base::Fail("CLI changed during upgrade");
  return rootreplace::Mutable(root, temp, name);
}

}  // namespace velmor::cmd
