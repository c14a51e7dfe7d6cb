/*
 * Turns a stored record into a sealed directory tree below the repository root and hands its path
 * out under a lease. A lease request takes the lifecycle lock, then the digest lock, then a shared
 * materialize lock, and reuses a sealed tree if one stands there. Otherwise it swaps the shared
 * lock for an exclusive one, builds in a uniquely named stage directory, publishes the stage under
 * the record's key and takes the shared lock again. The file helpers work relative to open
 * directory descriptors and refuse links, so package content cannot redirect a step elsewhere.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "archiveutil/archiveutil.h"
#include "base/files.h"
#include "base/json.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"

namespace velmor::repository {

namespace materialize_cpp {

using base::UniqueFd;

constexpr std::string_view kMaterialized = "materialized";
// removeStaleStagesLocked deletes whatever carries this prefix, so nothing meant to last may be
// given such a name.
constexpr std::string_view kStagePrefix = ".stage-";
// PrepareDerivedSDK also opens this path as two separate literals; change them together.
constexpr std::string_view kSDKDir = "vendor/ziruvovod-sdk";
constexpr std::size_t kSDKMetadataLimit = 1048576;
constexpr std::size_t kCopyBuffer = 65536;

// Describes a link itself, not what it points to, so callers that test for a directory or regular
// file reject links. This covers the last component of name only.
base::Result<struct stat> LstatAt(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::Error::Errno("lstat", name, errno));
  }
  return st;
}

// O_NOFOLLOW guards only the last component of name, so a longer path has to be opened one
// component at a time, as MkdirAll does.
base::Result<UniqueFd> OpenDirNoFollow(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("open", name, errno));
  return UniqueFd(fd);
}

// Sorted names of an open directory.
base::Result<std::vector<std::string>> Names(int dir) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
  // caller's stays open. A duplicate shares the read position, hence the rewind below: without it
  // a second listing could start at the end and come back empty.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::Error::Errno("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(dup);
    return base::Fail(base::Error::Errno("opendir", err));
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::Error::Errno("readdir", err));
  // Directory order is up to the file system; sorting makes copies run in the same order each
  // time.
  std::sort(out.begin(), out.end());
  return out;
}

// Makes what stands at name removable and removes it; errors ignored, as
// a leftover makes the next step fail on its own.
void Discard(int dir, const std::string& name) {
  auto st = LstatAt(dir, name);
  if (!st) return;
  // Only a real directory is opened and unsealed, so a link standing at name does not get its
  // target unsealed.
  if (S_ISDIR(st->st_mode)) {
    if (auto fd = OpenDirNoFollow(dir, name)) archiveutil::Unseal(fd->get());
  }
  (void)base::RemoveTreeAt(dir, name);  // ignored: see above
}

// The sealed tree at name below dir, when a directory (never a link)
// stands there and passes the seal check.
bool SealedTreeAt(int dir, const std::string& name) {
  // Any failure counts as no usable tree, which sends the callers on to a rebuild instead of an
  // error.
  auto st = LstatAt(dir, name);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  auto fd = OpenDirNoFollow(dir, name);
  return fd && archiveutil::ValidateSealed(fd->get());
}

// An existing directory is as good as a new one. Anything else at that name, including a link to a
// directory, fails with ENOTDIR.
base::Status MkdirIfAbsent(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) == 0) return base::Ok();
  int err = errno;
  if (err != EEXIST) return base::Fail(base::Error::Errno("mkdir", name, err));
  VELMOR_ASSIGN(struct stat st, LstatAt(dir, name));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::Errno("mkdir", name, ENOTDIR));
  return base::Ok();
}

// Opens rel (slash-separated) below dir, making each missing directory.
base::Result<UniqueFd> MkdirAll(int dir, std::string_view rel, mode_t mode) {
  // Starting from a duplicate gives the walk a descriptor it owns, and an empty rel then yields
  // dir itself.
  UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::Error::Errno("dup", errno));
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty()) continue;
    VELMOR_TRY(MkdirIfAbsent(cur.get(), part, mode));
    // Each part is opened relative to the one before, so a link anywhere along the way ends the
    // walk. "node_modules/@quillon/sdk" takes three such steps.
    VELMOR_ASSIGN(UniqueFd next, OpenDirNoFollow(cur.get(), part));
    cur = std::move(next);
  }
  return cur;
}

base::Result<UniqueFd> OpenRegularAt(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe. The type is then checked on the open
  // descriptor, so the file checked is the file read, even if the name is replaced in between.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("open", name, errno));
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::Errno("open", name, EINVAL));
  return f;
}

// A new file: never an existing path, never through a link.
base::Result<UniqueFd> CreateAt(int dir, const std::string& name, mode_t mode) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::Error::Errno("create", name, errno));
  return UniqueFd(fd);
}

base::Status CopyFd(int from, int to, const std::string& name) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    // A read may return less than the buffer holds, so only zero means the end. An interrupted
    // read is simply repeated.
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", name, errno));
    }
    if (n == 0) return base::Ok();
    VELMOR_TRY(base::WriteAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

// Copies the directory src into dst (both open), lexical order, each
// directory before what it holds.
base::Status CopyTree(int src, int dst, const std::string& rel, int depth) {
  // Bounds the recursion, which also keeps two directory descriptors open per level.
  if (depth > 4096) return base::Fail("vendored SDK tree too deep");
  VELMOR_ASSIGN(std::vector<std::string> names, Names(src));
  for (const auto& n : names) {
    // Used only to name the file in copy errors; the file operations go through the descriptors
    // and n.
    const std::string path = rel + "/" + n;
    VELMOR_ASSIGN(struct stat st, LstatAt(src, n));
    if (S_ISDIR(st.st_mode)) {
      // Directories stay writable here because their contents are still to come. One already
      // present is merged into.
      VELMOR_TRY(MkdirIfAbsent(dst, n, 0755));
      VELMOR_ASSIGN(UniqueFd s, OpenDirNoFollow(src, n));
      VELMOR_ASSIGN(UniqueFd d, OpenDirNoFollow(dst, n));
      VELMOR_TRY(CopyTree(s.get(), d.get(), path, depth + 1));
      continue;
    }
    // Whatever is neither a directory nor a regular file, such as a link, fails the copy instead
    // of being skipped.
    VELMOR_ASSIGN(UniqueFd in, OpenRegularAt(src, n));
    // Only the executable property survives, and write permission is dropped: 0644 becomes 0444
    // and 0755 becomes 0555. Creation is exclusive, so a file already at the destination fails the
    // copy.
    VELMOR_ASSIGN(UniqueFd out, CreateAt(dst, n, (st.st_mode & 0111) ? 0555 : 0444));
    VELMOR_TRY(CopyFd(in.get(), out.get(), path));
    // Closed explicitly because a write error may surface only at close, and a destructor could
    // not report it.
    VELMOR_TRY(out.Close());
  }
  return base::Ok();
}

// The absolute path of a record's tree.
std::string TreePath(const Repository& repo, const std::string& key) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(repo.RootPath(), ec);
  // If the working directory cannot be resolved, the path is built from the root as configured and
  // may be relative.
  if (ec) root = repo.RootPath();
  return (root / kMaterialized / key).lexically_normal().string();
}

struct SDKPackage {
  std::string name, version, type, main;
};

// Found by argument lookup for base::Decode.
base::Status DecodeJSON(base::ObjectReader& r, SDKPackage& p) {
  r.Field("name", p.name);
  r.Field("version", p.version);
  r.Field("type", p.type);
  r.Field("main", p.main);
  return r.Finish();
}

}  // namespace materialize_cpp

// The install path comes from this fixed list and never from the package's own text, so a name in
// package.json cannot choose where files are written. PrepareDerivedSDK rejects any other name.
std::optional<std::string> DerivedSDKInstallPath(std::string_view package_name) {
  if (package_name == "@quillon/sdk") return std::string("node_modules/@quillon/sdk");
  if (package_name == "@ferrowick/sdk") return std::string("node_modules/@ferrowick/sdk");
  return std::nullopt;
}

// Copies an SDK vendored inside the staged package to the place where its package name resolves. A
// package without one is left alone, but one that is present and malformed fails the build.
base::Status PrepareDerivedSDK(int stage) {
  using namespace materialize_cpp;
  auto sdk_stat = LstatAt(stage, std::string(kSDKDir));
  if (!sdk_stat) {
    if (base::IsNotExist(sdk_stat.error())) return base::Ok();
    return base::Fail(sdk_stat.error());
  }
  if (!S_ISDIR(sdk_stat->st_mode)) return base::Fail("vendored SDK is not a directory");
  // The lstat above would follow a link at "vendor", since only the last component is guarded.
  // Opening the two parts separately refuses it.
  VELMOR_ASSIGN(UniqueFd vendor, OpenDirNoFollow(stage, "vendor"));
  VELMOR_ASSIGN(UniqueFd sdk, OpenDirNoFollow(vendor.get(), "ziruvovod-sdk"));
  // Wrapped in a lambda so that failures to open and to read get the same message prefix.
  auto metadata = [&]() -> base::Result<std::string> {
    VELMOR_ASSIGN(UniqueFd f, OpenRegularAt(sdk.get(), "package.json"));
    return base::ReadAll(f.get(), kSDKMetadataLimit);
  }();
  if (!metadata) {
    return base::Fail(base::Error::Wrapf(metadata.error(), "vendored SDK package metadata: " + metadata.error().message()));
  }
  SDKPackage pkg;
  auto parsed = base::Parse(*metadata);
  // The checks stop at the first failure, so the decoder sees only a parsed object. Bad JSON, an
  // empty version or another entry point all end in the same identity error.
  bool valid = parsed && parsed->is_object() && base::Decode(*parsed, pkg) && !pkg.version.empty() &&
               pkg.type == "module" && pkg.main == "./dist/index.js";
  auto install = valid ? DerivedSDKInstallPath(pkg.name) : std::nullopt;
  if (!install) return base::Fail("vendored SDK package identity is invalid");
  {
    auto dist = OpenDirNoFollow(sdk.get(), "dist");
    // The else branch only gives entry a value when dist could not be opened; both cases fail the
    // test below.
    auto entry = dist ? LstatAt(dist->get(), "index.js") : base::Result<struct stat>(base::Fail(dist.error()));
    if (!entry || !S_ISREG(entry->st_mode)) return base::Fail("vendored SDK entrypoint is missing or invalid");
  }
  // If the package already ships this directory the SDK is merged into it, and a file present on
  // both sides fails the copy.
  VELMOR_ASSIGN(UniqueFd dst, MkdirAll(stage, *install, 0755));
  return CopyTree(sdk.get(), dst.get(), std::string(kSDKDir), 0);
}

base::Status MaterializationLease::Close() { return lock.Close(); }

void Repository::removeStaleStagesLocked() const {
  // Every build holds the lifecycle lock, as the caller does now: a stage
  // seen here belongs to a build that died.
  auto root = base::ConfinedRoot::Open(Root);
  // Cleaning is best effort: any failure here returns quietly, because a leftover stage does not
  // block a build that uses a new name.
  if (!root) return;
  auto dir = root->OpenFile(materialize_cpp::kMaterialized, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return;
  auto names = materialize_cpp::Names(dir->get());
  if (!names) return;
  for (const auto& n : *names) {
    if (n.starts_with(materialize_cpp::kStagePrefix)) materialize_cpp::Discard(dir->get(), n);
  }
}

// Expects the caller to hold the locks taken in LeaseMaterialized, with the materialize lock
// exclusive. Passing verified as true means the stored content has already been checked and the
// layer only needs extracting.
base::Result<std::string> Repository::materializeLocked(const base::Context& ctx, const Record& rec,
                                                        bool verified) const {
  using namespace materialize_cpp;
  const std::string key = Key(rec.Digest);
  // The target is relative to the repository root, as publishing takes it; the absolute path is
  // what callers receive.
  const std::string target = std::string(kMaterialized) + "/" + key;
  const std::string path = TreePath(*this, key);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(UniqueFd mat, root.OpenFile(kMaterialized, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (SealedTreeAt(mat.get(), key)) {
    // A sealed tree alone is not enough: the stored content behind it must still verify before the
    // path is given out.
    if (!verified && !Verify(ctx, rec).ok()) return base::Fail("artifact content failed verification");
    return path;
  }
  // Whatever stands here failed the seal check, so it is cleared to free the name for publication.
  Discard(mat.get(), key);
  VELMOR_ASSIGN(std::string nonce, Nonce());
  const std::string stage_name = std::string(kStagePrefix) + nonce;
  const std::string stage = std::string(kMaterialized) + "/" + stage_name;
  VELMOR_TRY(rootreplace::Failpoint("materialize-stage"));
  // Mode 0700 keeps other users out of the tree while it is incomplete.
  if (::mkdirat(mat.get(), stage_name.c_str(), 0700) != 0) {
    return base::Fail(base::Error::Errno("mkdir", stage, errno));
  }
  // The steps return early on failure. Running them inside a lambda brings each of those exits
  // back to the one cleanup of the stage below.
  auto build = [&]() -> base::Status {
    VELMOR_ASSIGN(UniqueFd sfd, OpenDirNoFollow(mat.get(), stage_name));
    if (!verified) {
      // The full check extracts the layer anyway: into the stage, where
      // the tree it leaves is the one to publish.
      if (!verifyInto(ctx, rec, sfd.get()).ok()) return base::Fail("artifact content failed verification");
    } else {
      VELMOR_ASSIGN(blobsource::SourcePtr layer, contentSource("blobs", rec.LayerDigest));
      VELMOR_ASSIGN(blobsource::ReaderPtr reader, layer->Open());
      auto ex = archiveutil::ExtractGzipTar(ctx, *reader, sfd.get(), archiveutil::PackageLayerLimits());
      // The reader is closed even when extraction failed, and both errors are reported together.
      auto closed = reader->Close();
      base::Error err = JoinErr(ErrOf(ex), ErrOf(closed));
      if (!err.empty()) return base::Fail(err);
    }
    VELMOR_TRY(rootreplace::Failpoint("materialize-extract"));
    if (!rec.ZiruvovodManifestDigest.empty()) {
      // A ziruvovod.yaml shipped in the layer wins; the separately stored copy is written only
      // when the layer has none.
      auto existing = LstatAt(sfd.get(), "ziruvovod.yaml");
      if (!existing && base::IsNotExist(existing.error())) {
        VELMOR_ASSIGN(std::string yaml, readLimit("ziruvovod-manifests/" + Key(rec.ZiruvovodManifestDigest), kConfigReadLimit));
        VELMOR_ASSIGN(UniqueFd out, CreateAt(sfd.get(), "ziruvovod.yaml", 0444));
        VELMOR_TRY(base::WriteAll(out.get(), yaml));
        VELMOR_TRY(out.Close());
      }
    }
    // Both steps that may add files come before the preparation and its check, so the check sees
    // the tree exactly as it will be published.
    VELMOR_TRY(PrepareDerivedSDK(sfd.get()));
    VELMOR_TRY(archiveutil::PreparePublish(sfd.get()));
    VELMOR_TRY(archiveutil::ValidatePrepared(sfd.get()));
    VELMOR_TRY(sfd.Close());
    VELMOR_TRY(rootreplace::Failpoint("materialize-publish"));
    auto published = archiveutil::PublishSealed(root.path(), root.fd(), stage, target);
    if (!published.err.empty()) {
      // The tree already reached its final name although publishing failed. It is removed so that
      // a later call cannot find it there and take it for a finished one.
      if (published.moved) Discard(mat.get(), key);
      return base::Fail(published.err);
    }
    return base::Ok();
  };
  auto st = build();
  // After a publication nothing is left under the stage name; after a
  // failure whatever is there goes.
  Discard(mat.get(), stage_name);
  if (!st) return base::Fail(st.error());
  return path;
}

// Only the digest is taken from the caller's record; the rest is read again from the repository
// under the locks. The lease returned carries a shared materialize lock, which keeps an exclusive
// holder from replacing the tree while the path is in use.
base::Result<MaterializationLease> Repository::LeaseMaterialized(const base::Context& ctx, const Record& in) const {
  using namespace materialize_cpp;
  VELMOR_TRY(init());
  const std::string digest = in.Digest;
  VELMOR_ASSIGN(HeldLock lifecycle, lock(ctx, LockKind::kLifecycle));
  VELMOR_ASSIGN(HeldLock digest_lock, lock(ctx, LockKind::kDigest, digest));
  // Released on every way out, the digest lock first; their release
  // errors have no better place than the result already decided.
  struct Release {
    HeldLock& d;
    HeldLock& l;
    ~Release() {
      (void)d.Close();
      (void)l.Close();
    }
  } release{digest_lock, lifecycle};
  VELMOR_ASSIGN(Record rec, record(digest));
  // Shared at first, because a tree that already exists needs no exclusive access and other leases
  // on it can stay open.
  VELMOR_ASSIGN(HeldLock shared, lock(ctx, LockKind::kMaterialize, digest, true));
  // Verified once: the lifecycle and digest locks held from here to the
  // end keep the stored content as it is now. Without a tree the check
  // runs inside the build, whose stage receives the layer it extracts.
  const std::string key = Key(digest);
  {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    VELMOR_ASSIGN(UniqueFd mat, root.OpenFile(kMaterialized, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (SealedTreeAt(mat.get(), key)) {
      if (!Verify(ctx, rec).ok()) return base::Fail("artifact content failed verification");
      shared.ShareWithProcess();
      return MaterializationLease{
          .Path = TreePath(*this, key),
          .lock = std::move(shared)};
    }
  }
  // The shared lock has to go before the same lock is requested exclusively, or the request would
  // compete with this call's own hold.
  VELMOR_TRY(shared.Close());
  std::string path;
  {
    // The block ends the exclusive hold before the shared lock is taken again below.
    VELMOR_ASSIGN(HeldLock exclusive, lock(ctx, LockKind::kMaterialize, digest));
    removeStaleStagesLocked();
    // Nothing has been verified on this path yet, so the build has to do it.
    auto built = materializeLocked(ctx, rec, false);
    (void)exclusive.Close();  // the build's outcome decides; a failed unlock still closes the file
    if (!built) return base::Fail(built.error());
    path = std::move(*built);
  }
  // Between the exclusive and the shared hold the lifecycle and digest locks are still held, which
  // keeps another build from stepping in and replacing the tree.
  VELMOR_ASSIGN(HeldLock again, lock(ctx, LockKind::kMaterialize, digest, true));
  again.ShareWithProcess();
  return MaterializationLease{.Path = std::move(path), .lock = std::move(again)};
}

// Returns just the path, for callers that need the tree built but accept that it may be replaced
// later.
base::Result<std::string> Repository::Materialize(const base::Context& ctx, const Record& rec) const {
  VELMOR_ASSIGN(MaterializationLease lease, LeaseMaterialized(ctx, rec));
  (void)lease.Close();  // nothing protects the tree after the return either way
  return lease.Path;
}

// The lease lasts exactly as long as op runs, so op must not keep the path for later use. When no
// lease can be had, op is not called.
base::Status Repository::WithMaterialized(const base::Context& ctx, const Record& rec,
                                          const std::function<base::Status(const std::string& path)>& op) const {
  VELMOR_ASSIGN(MaterializationLease lease, LeaseMaterialized(ctx, rec));
  auto st = op(lease.Path);
  (void)lease.Close();  // the operation's result is what the caller asked for
  return st;
}

}  // namespace velmor::repository
