/*
 * Locates, creates and checks the private build state root and, below it, one directory per
 * project named by a hash of the project's path. EnsureBuildStateRoot resolves the root and makes
 * it private, after which OpenProjectBuildState creates and opens a project's directory.
 * FindExistingJournalBase is the read-only way in: it goes through OpenExistingProjectBuildState,
 * creates nothing and refuses loose permissions instead of correcting them.
 */
#include "buildstate/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "paths/paths.h"

namespace velmor::buildstate {
namespace state_dir_cpp {

// True when group and others have no permission bits at all: 0700 and 0600 pass, while 0750 leaves
// 050 and fails.
bool privateMode(const struct stat& st) { return (st.st_mode & 077) == 0; }

std::string projectDir(std::string_view canonical_project) {
  return std::string(kProjectsDirName) + "/" + ProjectKey(canonical_project);
}

// The directory at rel below root opened confined; the path is opened
// again as a root of its own, so it must still be the directory the
// caller's status described.
base::Result<base::ConfinedRoot> openSame(const base::ConfinedRoot& root, const std::string& rel,
                                          const struct stat& seen) {
  VELMOR_ASSIGN(base::ConfinedRoot dir, base::ConfinedRoot::Open(root.path() + "/" + rel));
  struct stat st;
  if (::fstat(dir.fd(), &st) != 0) return base::Fail(base::Error::Errno("stat", rel, errno));
  // Device and inode together identify the directory, whatever its path now says.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return base::Failf("project build state changed while opening");
  }
  return dir;
}

}  // namespace state_dir_cpp

// Creates nothing, so the result may name a directory that does not exist yet. With /a/link
// existing and pointing to /data, /a/link/x/y collects y and x as missing and becomes /data/x/y.
base::Result<std::string> ResolveBuildStateDir(std::string_view setting, const base::Environment& env) {
  std::string path(setting);
  if (path.empty()) {
    VELMOR_ASSIGN(std::string cache, paths::CacheDir(env));
    path = paths::Join({cache, "build-state"});
  }
  VELMOR_ASSIGN(path, paths::Absolute(path));

  // The deepest ancestor that exists carries the links; the rest is
  // appended as written, outermost first.
  std::vector<std::string> missing;
  for (;;) {
    struct stat st {};
    // lstat, so that a dangling link counts as existing and goes to ResolveLinks instead of being
    // taken for a missing name.
    if (::lstat(path.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Fail(base::Error::Errno("lstat", path, errno));
    std::string::size_type slash = path.find_last_of('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    // Only "/" is its own parent; without this check the loop would never end there.
    if (parent == path) return base::Fail("cannot resolve build state path");
    missing.push_back(path.substr(slash + 1));
    path = std::move(parent);
  }
  VELMOR_ASSIGN(std::string out, paths::ResolveLinks(path));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = paths::Join({out, *it});
  return out;
}

base::Result<std::string> EnsureBuildStateRoot(std::string_view setting, const base::Environment& env) {
  static constexpr std::string_view kNotDir = "build state root must be a non-symlink directory";
  // Must look at the setting before it is resolved, since resolving replaces a final link with its
  // target and hides it. A path that does not exist yet passes and is created below.
  if (!setting.empty()) {
    VELMOR_ASSIGN(std::string abs, paths::Absolute(setting));
    struct stat st;
    if (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::Fail(std::string(kNotDir));
  }
  VELMOR_ASSIGN(std::string path, ResolveBuildStateDir(setting, env));
  VELMOR_TRY(base::MkdirAll(path, 0700));
  VELMOR_ASSIGN(struct stat st, base::Lstat(path));
  if (!S_ISDIR(st.st_mode)) return base::Fail(std::string(kNotDir));
  VELMOR_TRY(ValidateBuildStateOwner(st));
  // Needed because an existing directory may have a wider mode, which MkdirAll does not narrow. It
  // follows the type and owner checks, so only the user's own directory is changed.
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  return paths::ResolveLinks(path);
}

// A missing root, project directory or journal is a success with found left false; wrong type,
// mode or owner is an error. base stays as given when the root is missing and is otherwise the
// resolved root.
base::Result<JournalLookup> FindExistingJournalBase(const std::string& root, const std::string& project) {
  JournalLookup out{.base = root};
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Fail(base::Error::Errno("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode) || !state_dir_cpp::privateMode(st)) {
    return base::Fail("existing build state root is not a private directory");
  }
  VELMOR_TRY(ValidateBuildStateOwner(st));
  VELMOR_ASSIGN(out.base, paths::ResolveLinks(root));
  auto dir = OpenExistingProjectBuildState(out.base, project);
  if (!dir) {
    if (base::IsNotExist(dir.error())) return out;
    return base::Fail(dir.error());
  }
  auto journal = dir->Stat(kJournalFileName);
  if (!journal) {
    if (base::IsNotExist(journal.error())) return out;
    return base::Fail(journal.error());
  }
  if (!S_ISREG(journal->st_mode) || !state_dir_cpp::privateMode(*journal)) {
    return base::Fail("existing build journal is not private");
  }
  out.found = true;
  return out;
}

base::Result<base::ConfinedRoot> OpenProjectBuildState(const std::string& root, const std::string& project) {
  VELMOR_ASSIGN(base::ConfinedRoot base, base::ConfinedRoot::Open(root));
  const std::string rel = state_dir_cpp::projectDir(project);
  // The parent comes first, as Mkdir makes one level. An existing entry is accepted here, so the
  // Stat below must still check that it is a directory.
  for (std::string_view dir : {std::string_view(kProjectsDirName), std::string_view(rel)}) {
    if (auto made = base.Mkdir(dir, 0700); !made && !base::IsExist(made.error())) return base::Fail(made.error());
  }
  VELMOR_ASSIGN(struct stat st, base.Stat(rel));
  if (!S_ISDIR(st.st_mode)) return base::Fail("project build state is not a private directory");
  return state_dir_cpp::openSame(base, rel, st);
}

// A missing directory comes back as an error that IsNotExist recognises, which
// FindExistingJournalBase relies on to report no journal.
base::Result<base::ConfinedRoot> OpenExistingProjectBuildState(const std::string& base_path,
                                                               const std::string& project) {
  VELMOR_ASSIGN(base::ConfinedRoot base, base::ConfinedRoot::Open(base_path));
  const std::string rel = state_dir_cpp::projectDir(project);
  VELMOR_ASSIGN(struct stat st, base.Stat(rel));
  if (!S_ISDIR(st.st_mode) || !state_dir_cpp::privateMode(st)) {
    return base::Fail("existing project build state is not private");
  }
  return state_dir_cpp::openSame(base, rel, st);
}

base::Status ValidateBuildStateOwner(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return base::Fail("build state root is not owned by the current user");
  return base::Ok();
}

// Compares cleaned text only and follows no links. An absolute and a relative path are never
// within each other.
bool PathWithin(std::string_view base_path, std::string_view target_path) {
  const std::string base = paths::Clean(base_path);
  const std::string target = paths::Clean(target_path);
  const bool base_abs = base.starts_with('/');
  if (base_abs != target.starts_with('/')) return false;
  if (base == target) return true;
  // Only a whole ".." component leaves the base, so a name such as "..cache" is inside.
  if (base == ".") return target != ".." && !target.starts_with("../");
  if (base == "/") return true;
  // The slash keeps /a/bc from counting as inside /a/b. Equal paths have returned already, so a
  // target with this prefix is longer and the index is valid.
  return target.starts_with(base) && target[base.size()] == '/';
}

// The digest has a fixed length and no slash, so any path fits in one directory name. Different
// spellings of a path give different keys, hence the canonical form.
std::string ProjectKey(std::string_view canonical_project) { return base::Sha256Hex(canonical_project); }

}  // namespace velmor::buildstate
