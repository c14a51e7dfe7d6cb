/*
 * Turns a manifest into diff text by letting git compare two small directory trees. The differing
 * entries are picked first, then written below a temporary directory as sides a and b, and git
 * runs inside that directory. The temporary tree records what it creates and removes it when it
 * goes out of scope, so each early return cleans up as well. The entry lists hold pointers into
 * the manifest, which must stay unchanged until both sides are written.
 */
#include "watch/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace velmor::watch {
namespace diff_cpp {

// The temporary tree of one call, removed with everything in it. What was
// made is remembered, so that removing it needs no walk of the tree.
class TempTree {
 public:
  // Files go first, then directories in reverse order of creation, so a child is removed before
  // its parent. Each removal is tried even after one has failed; if anything is left over, the
  // recursive walk takes the rest.
  ~TempTree() {
    if (path_.empty()) return;
    bool clean = true;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) clean &= ::unlink(it->c_str()) == 0;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) clean &= ::rmdir(it->c_str()) == 0;
    if (clean && ::rmdir(path_.c_str()) == 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  base::Status Make() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmor-watch-diff-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", tmpl, errno));
    // Set only once the directory exists, so after a failed mkdtemp the destructor has nothing to
    // remove.
    path_ = tmpl;
    return base::Ok();
  }
  const std::string& path() const { return path_; }

  // Makes dir (below the tree) and its missing parents.
  base::Status Mkdirs(const std::string& dir) {
    if (made_.contains(dir)) return base::Ok();
    auto slash = dir.rfind('/');
    // The recursion ends at the tree's own root, which exists already. With the root /tmp/t, the
    // directory /tmp/t/a/x first makes /tmp/t/a, whose last slash sits right at the root's length
    // and so asks for no further parent.
    if (slash != std::string::npos && slash > path_.size()) VELMOR_TRY(Mkdirs(dir.substr(0, slash)));
    // A path already taken, for example by a file of the same name, is an error here; directories
    // made earlier were sorted out above.
    if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::Error::Errno("mkdir", dir, errno));
    made_.insert(dir);
    dirs_.push_back(dir);
    return base::Ok();
  }
  void AddFile(std::string file) { files_.push_back(std::move(file)); }

 private:
  std::string path_;
  std::vector<std::string> files_, dirs_;
  std::unordered_set<std::string> made_;
};

base::Status writeSide(const base::Context& ctx, TempTree& tree, const std::string& side,
                       const std::vector<const sourcesnapshot::Entry*>& entries,
                       const std::map<std::string, std::string>& blobs) {
  VELMOR_TRY(tree.Mkdirs(side));
  static const std::string empty;
  for (std::size_t i = 0; i < entries.size(); i++) {
    // Cancellation is looked at before the first entry and then after each 256, which keeps the
    // check cheap on large sides.
    if (i % 256 == 0) {
      if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    }
    const sourcesnapshot::Entry& e = *entries[i];
    if (auto slash = e.Path.rfind('/'); slash != std::string::npos) {
      VELMOR_TRY(tree.Mkdirs(side + "/" + e.Path.substr(0, slash)));
    }
    auto blob = blobs.find(e.Hash);
    // A hash without a blob gives an empty file instead of an error.
    const std::string& content = blob == blobs.end() ? empty : blob->second;
    // Only the executable bit matters to the diff, so 100755 becomes 0700 and any other mode a
    // plain 0600 file.
    const mode_t mode = e.Mode == "100755" ? 0700 : 0600;
    std::string path = side + "/" + e.Path;
    // O_EXCL makes a path listed twice on one side fail instead of overwriting the first copy.
    VELMOR_ASSIGN(base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    // Recorded before the steps that can still fail, so the file is removed on those paths too.
    tree.AddFile(path);
    // The umask must not turn 0700 into something git reads as 100644.
    if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
    VELMOR_TRY(base::WriteAll(fd.get(), content));
    // Closed explicitly so that an error reported only at close is returned.
    VELMOR_TRY(fd.Close());
  }
  return base::Ok();
}

// Equal neighbours count as unsorted, so a list with duplicate paths never reaches the merge.
bool strictlySorted(const std::vector<sourcesnapshot::Entry>& side) {
  for (std::size_t i = 1; i < side.size(); i++) {
    if (!(side[i - 1].Path < side[i].Path)) return false;
  }
  return true;
}

bool sameFile(const sourcesnapshot::Entry& x, const sourcesnapshot::Entry& y) {
  return x.Hash == y.Hash && x.Mode == y.Mode;
}

// The entries of each side that the other side does not hold alike.
// Snapshots list their sides sorted, which a merge walks without hashing
// a single path; other lists go through a map.
base::Status differingEntries(const sourcesnapshot::Manifest& m, std::vector<const sourcesnapshot::Entry*>& a,
                              std::vector<const sourcesnapshot::Entry*>& b) {
  auto valid = [](const sourcesnapshot::Entry& e) -> base::Status {
    if (!sourcesnapshot::ValidPath(e.Path)) return base::Fail(ErrInvalidDiffPath());
    return base::Ok();
  };
  const auto& base = m.Base;
  const auto& target = m.Target;
  // For base {a, b} and target {b, c} the merge puts a on the first side, compares the two b
  // entries, and puts c on the second side.
  if (strictlySorted(base) && strictlySorted(target)) {
    std::size_t i = 0, j = 0;
    while (i < base.size() || j < target.size()) {
      if (j == target.size() || (i < base.size() && base[i].Path < target[j].Path)) {
        VELMOR_TRY(valid(base[i]));
        a.push_back(&base[i++]);
      } else if (i == base.size() || target[j].Path < base[i].Path) {
        VELMOR_TRY(valid(target[j]));
        b.push_back(&target[j++]);
      } else {
        // Both paths are equal here, so checking one covers both.
        VELMOR_TRY(valid(base[i]));
        if (!sameFile(base[i], target[j])) {
          a.push_back(&base[i]);
          b.push_back(&target[j]);
        }
        i++;
        j++;
      }
    }
    return base::Ok();
  }
  std::unordered_map<std::string_view, const sourcesnapshot::Entry*> base_by_path;
  base_by_path.reserve(base.size());
  for (const auto& e : base) {
    VELMOR_TRY(valid(e));
    // If the base lists a path twice, the last entry is the one compared with the target.
    base_by_path[e.Path] = &e;
  }
  std::unordered_set<std::string_view> same;
  for (const auto& e : target) {
    auto it = base_by_path.find(e.Path);
    // A path found in the map was checked when the base was read.
    if (it == base_by_path.end()) VELMOR_TRY(valid(e));
    if (it != base_by_path.end() && sameFile(*it->second, e)) {
      same.insert(e.Path);
      continue;
    }
    b.push_back(&e);
  }
  // Needs the finished set of unchanged paths, so it comes after the target loop; walking the list
  // instead of the map keeps the base order.
  for (const auto& e : base) {
    if (!same.contains(e.Path)) a.push_back(&e);
  }
  return base::Ok();
}

}  // namespace diff_cpp

const base::Error& ErrInvalidDiffPath() {
  static const base::Error e = base::Error::Sentinel("invalid diff path");
  return e;
}
const base::Error& ErrDiffTooLarge() {
  static const base::Error e = base::Error::Sentinel("diff exceeds 16 MiB");
  return e;
}
const base::Error& ErrDiffFailed() {
  static const base::Error e = base::Error::Sentinel("could not compute review diff");
  return e;
}

base::Result<std::string> Diff(const base::Context& ctx, const sourcesnapshot::Manifest& m) {
  // Every path is checked before anything is written. A file both sides
  // hold alike prints nothing, so neither side needs it: a review of a few
  // edits in a large tree writes only those.
  std::vector<const sourcesnapshot::Entry*> a, b;
  VELMOR_TRY(diff_cpp::differingEntries(m, a, b));

  diff_cpp::TempTree tmp;
  VELMOR_TRY(tmp.Make());
  VELMOR_TRY(diff_cpp::writeSide(ctx, tmp, tmp.path() + "/a", a, m.Blobs));
  VELMOR_TRY(diff_cpp::writeSide(ctx, tmp, tmp.path() + "/b", b, m.Blobs));

  base::Command git;
  // The sides are named relative to the working directory and git adds no prefix, so a file src/x
  // appears as a/src/x and b/src/x without the temporary path. External diff programs and text
  // conversions are switched off, as they would replace the plain diff.
  git.argv = {"git", "-c", "core.hooksPath=/dev/null", "diff", "--no-index", "--no-prefix", "--no-color",
              "--no-ext-diff", "--no-textconv", "--", "a", "b"};
  // Inherited GIT_ variables could point git at another repository or change its output.
  git.env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  git.dir = tmp.path();
  git.discard_stderr = true;
  git.stdout_limit = kDiffLimit;
  // A diff over the limit fails as a whole, so a caller never gets a truncated one.
  git.overflow = base::OutputOverflow::kFail;
  git.allow_exit_codes = true;
  auto res = base::Run(ctx, git);
  if (!res) {
    if (res.error().Is(base::ErrOutputTooLarge())) return base::Fail(ErrDiffTooLarge());
    return base::Fail(ErrDiffFailed());
  }
  // With --no-index git exits with 1 when the sides differ, so 1 is a normal result here and only
  // other non-zero codes or a signal mean failure.
  if (res->signal != 0 || (res->exit_code != 0 && res->exit_code != 1)) return base::Fail(ErrDiffFailed());
  if (res->exit_code == 0) return std::string();
  return std::move(res->stdout_data);
}

}  // namespace velmor::watch
