/*
 * Copies a directory tree between two open directory descriptors, working relative to descriptors
 * so that a path swapped during the copy is noticed instead of followed. CopyTree runs a Walk,
 * which keeps a stack of open directories: files are copied at once by FileCopy, links are only
 * recorded, and a subdirectory is pushed and finished before its siblings. Totals for entries,
 * bytes and link metadata run across the whole walk and are checked before each copy or record.
 * The first error ends the walk and leaves what was already written in place. Directory modes are
 * returned for ApplyModes to set afterwards.
 */
#include "buildstate/copy_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace velmor::buildstate::internal {
namespace copy_walk_cpp {

constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr mode_t kPermissionBits = 0777;

CopyReadHook copy_read_hook = nullptr;

// Retries when a signal interrupts the open and marks every descriptor close-on-exec. The mode
// matters only together with O_CREAT.
int openAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Inode numbers are unique only within one file system, so the device has to match as well.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The guarded copy of one regular file the walk saw with status seen.
class FileCopy {
 public:
  FileCopy(const base::Context& ctx, const CopyRules& rules) : ctx_(ctx), rules_(rules) {}

  base::Status Copy(int src_dir, int dst_dir, const std::string& name, const std::string& rel,
                    const struct stat& seen) {
    // O_NOFOLLOW turns a swapped-in link into ELOOP, O_NONBLOCK keeps a swapped-in FIFO from
    // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int in_fd = openAt(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (in_fd < 0) {
      // A link where the walk saw a file: the file was swapped meanwhile.
      if (errno == ELOOP) return changed("opening", rel);
      return base::Fail(base::Error::Errno("open", rel, errno));
    }
    base::UniqueFd in(in_fd);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", rel, errno));
    // Checked on the open descriptor, so swapping the name after this point no longer affects what
    // is read.
    if (!S_ISREG(st.st_mode) || !sameFile(st, seen)) return changed("opening", rel);

    const mode_t mode = seen.st_mode & kPermissionBits;
    // O_EXCL makes an existing name an error, so nothing already in the destination is overwritten
    // or written through.
    int out_fd = openAt(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (out_fd < 0) return base::Fail(base::Error::Errno("open", rel, errno));
    base::UniqueFd out(out_fd);
    // The umask must not narrow what the build output asked for.
    if (::fchmod(out.get(), mode) != 0) return base::Fail(base::Error::Errno("chmod", rel, errno));

    const auto size = static_cast<std::uint64_t>(seen.st_size);
    // Asks for one byte more than the walk saw, so growth shows up as well as shrinking. For a
    // 10-byte file the limit is 11: a result of 11 means it grew, 9 that it shrank, and only 10 is
    // accepted.
    auto copied = pump(in.get(), out.get(), size + 1, rel);
    // Both sides are closed before any result is judged, so a close error is not lost. A copy
    // error is reported first, then a changed size, then the close errors.
    base::Status in_closed = in.Close();
    base::Status out_closed = out.Close();
    if (!copied) return base::Fail(copied.error());
    if (*copied != size) return changed("reading", rel);
    if (!in_closed) return in_closed;
    return out_closed;
  }

 private:
  base::Status changed(std::string_view while_, const std::string& rel) const {
    return base::Failf("{} changed while {} {}", rules_.source_noun, while_, base::Quote(rel));
  }

  // Copies at most limit bytes, testing the context before every read.
  base::Result<std::uint64_t> pump(int in, int out, std::uint64_t limit, const std::string& rel) {
    std::uint64_t total = 0;
    while (total < limit) {
      // Runs ahead of the context check, so a hook that cancels the context stops the copy before
      // the next read.
      if (copy_read_hook != nullptr) copy_read_hook(rel, total);
      if (base::Error e = ctx_.Err()) return base::Fail(e);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), limit - total));
      ssize_t n = ::read(in, buf_.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::Errno("read", rel, errno));
      }
      // End of file below the limit is the normal way out, since the limit is one more than the
      // expected size.
      if (n == 0) break;
      if (auto w = base::WriteAll(out, std::string_view(buf_.data(), static_cast<std::size_t>(n))); !w) {
        // Rebuilt from the errno so that the message names the path within the tree.
        return base::Fail(base::Error::Errno("write", rel, w.error().Errno()));
      }
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  }

  const base::Context& ctx_;
  const CopyRules& rules_;
  // One buffer serves all files of a walk, since Walk keeps a single FileCopy.
  std::array<char, kCopyBuffer> buf_{};
};

// One directory being copied: its descriptors on both sides and the names
// still to visit.
struct Frame {
  base::UniqueFd src;
  int dst = -1;  // owned by dst_owned, or the caller's top directory
  base::UniqueFd dst_owned;
  // Empty for the top directory, which is how the walk recognises top-level names.
  std::string rel;
  std::vector<std::string> names;
  std::size_t next = 0;
  mode_t mode = 0;
};

// Good for a single Run: the totals are never reset and the result is moved out at the end.
class Walk {
 public:
  Walk(const base::Context& ctx, const CopyRules& rules) : ctx_(ctx), rules_(rules), files_(ctx, rules) {}

  base::Result<CopyResult> Run(int src, int dst) {
    // Opening "." gives a descriptor with its own read position, so listing the directory and
    // closing it leave the caller's descriptor as it was.
    int top = openAt(src, ".", O_RDONLY | O_DIRECTORY);
    if (top < 0) return base::Fail(base::Error::Errno("open", ".", errno));
    Frame root;
    root.src = base::UniqueFd(top);
    root.dst = dst;
    VELMOR_ASSIGN(root.names, base::ReadDirNamesAt(root.src.get(), ".", base::ConfinedRoot::kReadDirEntries));
    stack_.push_back(std::move(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // All names are done. The mode is recorded on leaving, so "a/b" is listed before "a", and f
      // is read before the pop destroys it.
      if (f.next == f.names.size()) {
        // The top directory keeps its own mode.
        if (stack_.size() > 1) out_.modes.push_back({f.rel, f.mode});
        stack_.pop_back();
        continue;
      }
      // Moved into a local because visit may push a frame, and the vector may then reallocate and
      // invalidate f and its names.
      const std::string name = std::move(f.names[f.next++]);
      if (base::Error e = ctx_.Err()) return base::Fail(e);
      // Exclusion applies to the top level only: an excluded "out" is skipped there, while
      // "sub/out" is copied.
      if (f.rel.empty() && excluded(name)) continue;
      VELMOR_TRY(visit(f, name, f.rel.empty() ? name : f.rel + "/" + name));
    }
    return std::move(out_);
  }

 private:
  bool excluded(std::string_view name) const {
    return std::find(rules_.excluded_top.begin(), rules_.excluded_top.end(), name) != rules_.excluded_top.end();
  }

  base::Status limitExceeded() const {
    return base::Failf("{} exceeds snapshot limit ({} files, {} bytes)", rules_.limit_noun, rules_.limits.entries,
                       rules_.limits.file_bytes);
  }

  base::Status countEntry() {
    // Tested before counting, so exactly the permitted number gets through. Files and recorded
    // links count here, directories do not.
    if (entries_ >= rules_.limits.entries) return limitExceeded();
    entries_++;
    return base::Ok();
  }

  // Takes f by reference only until a new frame is pushed.
  base::Status visit(Frame& f, const std::string& name, std::string rel) {
    struct stat st;
    if (::fstatat(f.src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::Error::Errno("lstat", rel, errno));
    }
    if (S_ISLNK(st.st_mode)) return link(f, name, std::move(rel), st);
    if (S_ISDIR(st.st_mode)) return directory(f, name, std::move(rel), st);
    if (!S_ISREG(st.st_mode)) {
      return base::Failf("{} contains unsupported file {}", rules_.source_noun, base::Quote(rel));
    }
    VELMOR_TRY(countEntry());
    const auto size = st.st_size;
    // Comparing with what is left avoids an overflowing sum, and bytes_ never exceeds the limit,
    // so the subtraction cannot wrap. With a limit of 100 and 70 used, a size of 31 is refused and
    // 30 fits. The sign is tested first because the cast would turn a negative size into a huge
    // one.
    if (size < 0 || static_cast<std::uint64_t>(size) > rules_.limits.file_bytes - bytes_) return limitExceeded();
    // Charged from the size the walk saw; Copy succeeds only if exactly that many bytes were read.
    bytes_ += static_cast<std::uint64_t>(size);
    VELMOR_TRY(files_.Copy(f.src.get(), f.dst, name, rel, st));
    out_.files++;
    return base::Ok();
  }

  base::Status link(Frame& f, const std::string& name, std::string rel, const struct stat& st) {
    // The prefix is matched from the top of the tree, so a link at "pkg/node_modules/x" is
    // refused, and so is a link named "node_modules" itself.
    if (!rules_.allow_dependency_links || !rel.starts_with("node_modules/")) {
      return base::Failf("{} contains unsupported symlink {}", rules_.source_noun, base::Quote(rel));
    }
    VELMOR_ASSIGN(std::string target, StableLinkTarget(f.src.get(), name, rel, st));
    VELMOR_TRY(ValidateLinkTarget(rel, target));
    VELMOR_TRY(countEntry());
    // Path and target both count: "node_modules/a" pointing to "../lib" costs 14 + 6 = 20 bytes.
    const std::uint64_t meta = rel.size() + target.size();
    if (meta > rules_.limits.link_metadata - link_bytes_) {
      return base::Failf("build source exceeds dependency symlink metadata limit ({} bytes)",
                         rules_.limits.link_metadata);
    }
    link_bytes_ += meta;
    out_.links.push_back({std::move(rel), std::move(target)});
    return base::Ok();
  }

  base::Status directory(Frame& f, const std::string& name, std::string rel, const struct stat& st) {
    // Made writable for us; the source's bits come once its contents are in.
    if (::mkdirat(f.dst, name.c_str(), 0700) != 0) return base::Fail(base::Error::Errno("mkdir", rel, errno));
    Frame sub;
    int src = openAt(f.src.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (src < 0) {
      // A directory replaced by a link or a file since the walk looked at it can fail with either
      // code, and both mean the tree changed.
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Failf("{} changed while opening {}", rules_.source_noun, base::Quote(rel));
      }
      return base::Fail(base::Error::Errno("open", rel, errno));
    }
    sub.src = base::UniqueFd(src);
    struct stat now;
    if (::fstat(sub.src.get(), &now) != 0) return base::Fail(base::Error::Errno("stat", rel, errno));
    // Catches a directory replaced by another directory, which the open flags let through.
    if (!sameFile(now, st)) return base::Failf("{} changed while opening {}", rules_.source_noun, base::Quote(rel));
    // O_PATH is enough, as this descriptor only serves as the base for creating and opening
    // entries below it.
    int dst = openAt(f.dst, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (dst < 0) return base::Fail(base::Error::Errno("open", rel, errno));
    sub.dst_owned = base::UniqueFd(dst);
    sub.dst = dst;
    VELMOR_ASSIGN(sub.names, base::ReadDirNamesAt(sub.src.get(), rel, base::ConfinedRoot::kReadDirEntries));
    sub.rel = std::move(rel);
    sub.mode = st.st_mode & kPermissionBits;
    // May reallocate the stack, so f must not be used after this line. The new frame on top is
    // walked before the remaining names of its parent.
    stack_.push_back(std::move(sub));
    return base::Ok();
  }

  const base::Context& ctx_;
  const CopyRules& rules_;
  FileCopy files_;
  std::vector<Frame> stack_;
  CopyResult out_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t link_bytes_ = 0;
};

base::Result<std::string> readLink(int dir, const std::string& name) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return base::Fail(base::Error::Errno("readlink", name, errno));
    // A result that fills the buffer may have been cut off, so only a shorter one is accepted. The
    // buffer doubles from 4096 up to 65536 bytes, and a target that fills even that fails with
    // ENAMETOOLONG.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 16)) return base::Fail(base::Error::Errno("readlink", name, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace copy_walk_cpp

void SetCopyReadHookForTesting(CopyReadHook hook) { copy_walk_cpp::copy_read_hook = hook; }

base::Result<CopyResult> CopyTree(const base::Context& ctx, int src, int dst, const CopyRules& rules) {
  return copy_walk_cpp::Walk(ctx, rules).Run(src, dst);
}

base::Status ApplyModes(const base::Context& ctx, const base::ConfinedRoot& dst,
                        const std::vector<PendingMode>& modes) {
  // The order given must be kept: a parent that loses its search permission first could make the
  // directories inside it unreachable. The first failure stops the loop and leaves earlier changes
  // in place.
  for (const PendingMode& m : modes) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    VELMOR_TRY(dst.ChmodNoFollow(m.path, m.mode));
  }
  return base::Ok();
}

base::Result<std::string> StableLinkTarget(int dir, const std::string& name, const std::string& rel,
                                           const struct stat& seen) {
  auto first = copy_walk_cpp::readLink(dir, name);
  if (!first) {
    return base::Fail(base::Error::Wrapf(
        first.error(),
        fmt::format("read build source dependency symlink {}: {}", base::Quote(rel), first.error().message())));
  }
  struct stat now;
  // The chain stops at the first failure, so now is read only after fstatat has filled it.
  bool same = ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
              copy_walk_cpp::sameFile(now, seen);
  if (same) {
    auto second = copy_walk_cpp::readLink(dir, name);
    // A second read that fails counts as a change, just like one that gives another target.
    same = second && *second == *first;
  }
  if (!same) return base::Failf("build source changed while reading dependency symlink {}", base::Quote(rel));
  return first;
}

base::Status ValidateLinkTarget(std::string_view path, std::string_view target) {
  // The explicit length keeps the NUL in the set; without it the view would end after the colon.
  constexpr std::string_view kUnsafe("\\:\0", 3);
  if (target.empty() || target.starts_with('/') || target.find_first_of(kUnsafe) != std::string_view::npos) {
    return base::Failf("build source dependency symlink {} has an unsafe target", base::Quote(path));
  }
  const auto slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  // Works on the text alone, so the target need not exist. For "node_modules/.bin/x", the target
  // "../a/cli.js" gives "node_modules/a/cli.js" and passes, "../../../etc" gives "../etc" and is
  // refused, and "../.." gives ".", the top itself, which is refused too.
  const std::string joined = paths::Clean(std::string(dir) + "/" + std::string(target));
  if (joined == "." || joined == ".." || joined.starts_with("../") || joined.starts_with('/')) {
    return base::Failf("build source dependency symlink {} escapes the project", base::Quote(path));
  }
  return base::Ok();
}

}  // namespace velmor::buildstate::internal
