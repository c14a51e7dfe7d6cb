/*
 * Streams a package layer as tar inside gzip and records path, size, digest and mode of each entry
 * while its bytes pass through. The manifest goes first from memory, then the project tree is
 * walked under the ignore rules, then the SDK closure may add files through the same AddFile. Each
 * file is hashed from the very bytes handed to the tar writer, so inventory and layer describe the
 * same content. The inventory is sorted and checked for duplicates only after both writers are
 * closed.
 */
#include "pack/layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "blobsource/blobsource.h"
#include "pack/ignore.h"

namespace velmor::pack {

namespace layer {

constexpr std::size_t kCopyBuffer = 32 * 1024;
// Names the dist publication gives its directories beside dist/; one left
// in the project means a publication was cut short and its recovery has
// not run yet.
constexpr std::string_view kPublicationLeftovers[] = {".dist-ziruvovod-stage-", ".dist-ziruvovod-backup-"};

// Keeps references to the context, the root and the tar writer, so all three must outlive it. The
// entries in files_ stand in the order they were written, not sorted.
class LayerBuilder {
 public:
  LayerBuilder(const base::Context& ctx, const base::ConfinedRoot& root, archiveutil::TarWriter& tar)
      : ctx_(ctx), root_(root), tar_(tar) {}

  // The manifest is written from the caller's bytes and never reread from disk. The recorded mode
  // 420 is 0644 in decimal.
  base::Status AddManifest(std::string_view bytes) {
    VELMOR_TRY(tar_.WriteHeader(kManifestFileName, 0644, static_cast<int64_t>(bytes.size())));
    VELMOR_TRY(tar_.Write(bytes));
    files_.push_back(File{.Path = std::string(kManifestFileName),
                          .Size = static_cast<int64_t>(bytes.size()),
                          .SHA256 = base::Sha256Hex(bytes),
                          .Mode = 420});
    return base::Ok();
  }

  base::Status AddFile(const std::string& path);
  base::Status WalkProject(const IgnoreRules& rules);
  std::vector<File>& files() { return files_; }

 private:
  base::Status CopyInto(int fd, const std::string& path, base::Sha256Hasher& hash, int64_t& copied);

  const base::Context& ctx_;
  const base::ConfinedRoot& root_;
  archiveutil::TarWriter& tar_;
  std::vector<File> files_;
  char buf_[kCopyBuffer];
};

// Copies until end of file and leaves the length check to AddFile, since reaching the end early is
// not an error here. The context is checked before each read, so cancelling takes effect between
// pieces even in a large file.
base::Status LayerBuilder::CopyInto(int fd, const std::string& path, base::Sha256Hasher& hash, int64_t& copied) {
  for (;;) {
    if (auto err = ctx_.Err()) return base::Fail(err);
    ssize_t n = ::read(fd, buf_, sizeof buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", path, errno));
    }
    if (n == 0) return base::Ok();
    std::string_view piece(buf_, static_cast<std::size_t>(n));
    // The tar writer refuses bytes past the declared size: a file that
    // grows stops here, before the excess reaches the layer.
    VELMOR_TRY(tar_.Write(piece));
    hash.Update(piece);
    copied += n;
  }
}

// Looks at the path, opens it, then looks at the open descriptor. Device and inode must agree
// between the two looks, so a file swapped in between is refused instead of packed. The inventory
// entry is added last, only once the whole content has been written and the descriptor closed.
base::Status LayerBuilder::AddFile(const std::string& path) {
  if (auto err = ctx_.Err()) return base::Fail(err);
  VELMOR_ASSIGN(struct stat first, root_.Stat(path));
  if (!S_ISREG(first.st_mode)) return base::Failf("unsupported package file type: {}", path);
  // Never follow a final link and never wait on an open: what lies at the
  // path now must be the file just examined.
  auto fd = root_.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().Errno() == ELOOP) return base::Failf("package file changed while opening: {}", path);
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    base::Error err = base::Error::Errno("fstat", path, errno);
    return base::Fail(blobsource::JoinErrors(err, base::ErrorOf(fd->Close())));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != first.st_dev || st.st_ino != first.st_ino) {
    return base::Fail(blobsource::JoinErrors(base::Error::New("package file changed while opening: " + path),
                             base::ErrorOf(fd->Close())));
  }
  // Modes are reduced to two values, so other permission bits do not alter the package: 0744
  // becomes 0755 and 0600 becomes 0644. The inventory holds the same values in decimal, 493 and
  // 420.
  const bool exec = (st.st_mode & 0111) != 0;
  const int64_t size = st.st_size;
  // A tar header precedes its content, so the size has to be promised here, before a byte is read.
  if (auto h = tar_.WriteHeader(path, exec ? 0755 : 0644, size); !h) {
    return base::Fail(blobsource::JoinErrors(h.error(), base::ErrorOf(fd->Close())));
  }
  base::Sha256Hasher hash;
  int64_t copied = 0;
  auto copy = CopyInto(fd->get(), path, hash, copied);
  // Closed before either result is examined, so a failed copy still closes the file and both
  // errors are reported together.
  auto closed = fd->Close();
  if (!copy || !closed) return base::Fail(blobsource::JoinErrors(base::ErrorOf(copy), base::ErrorOf(closed)));
  // Catches a file that shrank: with 100 bytes declared and 60 read, the tar entry would be left
  // incomplete.
  if (copied != size) return base::Failf("package file changed while reading: {}", path);
  files_.push_back(File{.Path = path, .Size = copied, .SHA256 = base::HexEncode(hash.Final()), .Mode = exec ? 493 : 420});
  return base::Ok();
}

// Walks depth first with an explicit stack, so deep trees do not use up the call stack. Each frame
// remembers the next name to visit and is resumed when the directories above it are done.
base::Status LayerBuilder::WalkProject(const IgnoreRules& rules) {
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  VELMOR_ASSIGN(auto top, root_.ReadDir("."));
  stack.push_back(Frame{".", std::move(top)});
  while (!stack.empty()) {
    if (auto err = ctx_.Err()) return base::Fail(err);
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = f.names[f.next++];
    const bool at_top = f.dir == ".";
    std::string path = at_top ? name : f.dir + "/" + name;
    // AddManifest has already written this entry, and a second one would fail the duplicate check.
    // Only the top-level name is skipped; a file of that name in a subdirectory is treated like
    // any other.
    if (at_top && name == kManifestFileName) continue;
    if (at_top) {
      // This comes before the ignore rules, so no rule can hide a leftover and let the packing go
      // on.
      for (std::string_view prefix : kPublicationLeftovers) {
        if (name.starts_with(prefix)) {
          return base::Failf("project holds {}, left by an interrupted dist publication; build the project again to "
                             "recover it",
                             path);
        }
      }
    }
    VELMOR_ASSIGN(struct stat st, root_.Stat(path));
    const bool is_dir = S_ISDIR(st.st_mode);
    // An ignored directory is never opened, so nothing below it is examined.
    if (rules.Ignored(path, is_dir)) continue;
    if (is_dir) {
      VELMOR_ASSIGN(auto names, root_.ReadDir(path));
      // Pushing may move the frames in memory, which leaves f and name dangling. Neither may be
      // used after this point.
      stack.push_back(Frame{std::move(path), std::move(names)});
      continue;
    }
    VELMOR_TRY(AddFile(path));
  }
  return base::Ok();
}

}  // namespace layer

using namespace layer;

base::Result<std::vector<File>> CollectAndBuildLayerTo(const base::Context& ctx, const base::ConfinedRoot& root,
                                                       const archiveutil::ByteSink& out,
                                                       std::string_view manifest_bytes, const manifest::Manifest& m,
                                                       const SDKClosureDecision& needs_closure) {
  // Loaded before the writers exist, so unreadable ignore rules fail before anything is sent to
  // out.
  VELMOR_ASSIGN(IgnoreRules rules, LoadIgnore(root));
  archiveutil::GzipWriter gz(out);
  archiveutil::TarWriter tar(gz);
  auto builder = std::make_unique<LayerBuilder>(ctx, root, tar);
  // Gathers the steps that can fail into one status, so that an early failure still reaches the
  // two closes below.
  auto steps = [&]() -> base::Status {
    VELMOR_TRY(builder->AddManifest(manifest_bytes));
    VELMOR_TRY(builder->WalkProject(rules));
    VELMOR_ASSIGN(bool closure, needs_closure ? needs_closure(root, m) : DeclaredEntrypointsNeedSDKClosure(root, m));
    if (closure) {
      VELMOR_TRY(AppendRuntimeSDKNodeModules(root, [&](const std::string& p) { return builder->AddFile(p); }));
    }
    return base::Ok();
  };
  auto st = steps();
  // The order matters: closing the tar still writes its end through the gzip writer, which must
  // therefore be open.
  auto tar_closed = tar.Close();
  auto gz_closed = gz.Close();
  base::Error err = blobsource::JoinErrors(blobsource::JoinErrors(base::ErrorOf(st), base::ErrorOf(tar_closed)), base::ErrorOf(gz_closed));
  if (err) return base::Fail(err);
  std::vector<File> files = std::move(builder->files());
  // InventoryContains searches by halves and relies on this byte order. Sorting also puts equal
  // paths side by side, so comparing neighbours finds every duplicate, such as a file that both
  // the project walk and the SDK closure added. By then the bytes have gone to out, so a caller
  // must discard them on failure.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  for (std::size_t i = 1; i < files.size(); i++) {
    if (files[i].Path == files[i - 1].Path) return base::Failf("package file {} is packed twice", files[i].Path);
  }
  return files;
}

}  // namespace velmor::pack
