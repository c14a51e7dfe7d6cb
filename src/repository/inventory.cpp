// Layer validation: the package layer extracted under the archive limits,
// its real inventory held against the config's, the canonical
// ziruvovod.yaml settled and config, annotations and manifest
// cross-checked.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "archiveutil/archiveutil.h"
#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "manifest/manifest.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "ocigrammar/ocigrammar.h"
#include "pack/config.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace inventory_cpp {

constexpr std::size_t kBuffer = 32768;
// One MiB. Sizes are compared with a plain greater-than, so a file of exactly 1048576 bytes is
// still accepted.
constexpr int64_t kYamlLimit = 1048576;

// A private scratch directory in the system's temporary directory, removed
// with everything below it when dropped.
struct Scratch {
  // An empty path means there is nothing on disk to remove, so Remove then only closes the
  // descriptor.
  std::string path;
  base::UniqueFd fd;
  // Closes the descriptor first, then deletes the tree. A failed deletion is reported in
  // preference to a failed close. The error_code form is used so that a failure does not throw, as
  // this also runs from the destructor.
  base::Status Remove() {
    auto close = fd.Close();
    if (path.empty()) return close;
    std::error_code ec;
    // Extracted files and directories are read-only; the tree is ours.
    std::filesystem::remove_all(path, ec);
    // Cleared even when the deletion failed, so the destructor does not try a second time after an
    // explicit Remove.
    path.clear();
    if (ec) return base::Fail(base::Error::New(fmt::format("remove layer validation directory: {}", ec.message())));
    return close;
  }
  ~Scratch() { (void)Remove(); }  // error paths have their first error already
};

base::Result<std::unique_ptr<Scratch>> MakeScratch() {
  std::string tmpl = base::TempDir() + "/ziruvovod-layer-validation-XXXXXX";
  // mkdtemp writes the generated name over the X characters in place, so tmpl holds the real path
  // afterwards. The directory is created with access for its owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", tmpl, errno));
  auto s = std::make_unique<Scratch>();
  // The path is stored before the directory is opened: if the open fails, dropping s still removes
  // the directory.
  s->path = tmpl;
  VELMOR_ASSIGN(s->fd, base::OpenNoFollow(tmpl, O_RDONLY | O_DIRECTORY));
  return s;
}

// Text for error messages, with doubled braces giving single ones and the mode in decimal, as in
// pack.File{Path:"dist/index.js", Size:15, SHA256:"...", Mode:493}.
std::string PackFile(const pack::File& f) {
  return fmt::format("pack.File{{Path:{}, Size:{}, SHA256:{}, Mode:{}}}", base::Quote(f.Path), f.Size,
                     base::Quote(f.SHA256), f.Mode);
}

struct Walker {
  const base::Context& ctx;
  LayerInventory& out;

  base::Status File(int dir, const std::string& name, const std::string& rel, const struct stat& st) {
    int raw = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return base::Fail(base::Error::Errno("open", rel, errno));
    base::UniqueFd fd(raw);
    const bool manifest = rel == "ziruvovod.yaml";
    if (manifest) {
      out.Found = true;
      if (st.st_size > kYamlLimit) {
        (void)fd.Close();  // read-only
        return base::Failf("package-layer {} exceeds {} byte limit", "ziruvovod.yaml", kYamlLimit);
      }
    }
    base::Hasher h(base::HashAlgorithm::kSha256);
    auto buf = std::make_unique<char[]>(kBuffer);
    int64_t size = 0;
    base::Error err;
    for (;;) {
      if (auto e = ctx.Err()) {
        err = e;
        break;
      }
      ssize_t n = ::read(fd.get(), buf.get(), kBuffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = base::Error::Errno("read", rel, errno);
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
      h.Update(chunk);
      if (manifest) {
        if (size + n > kYamlLimit) {
          err = base::Error::New(fmt::format("package-layer {} exceeds {} byte limit", "ziruvovod.yaml", kYamlLimit));
          break;
        }
        out.ZiruvovodYAML.append(chunk);
      }
      size += n;
    }
    err = JoinErr(err, ErrOf(fd.Close()));
    if (!err.empty()) return base::Fail(err);
    out.Files.push_back(pack::File{.Path = rel, .Size = size, .SHA256 = base::HexEncode(h.Final()),
                                   .Mode = (st.st_mode & 0111) ? 493 : 420});
    return base::Ok();
  }

  base::Status Dir(int dir, const std::string& rel) {
    // The layer's files are bounded where the layer was extracted.
    VELMOR_ASSIGN(std::vector<std::string> names, base::ReadDirNamesAt(dir, rel, base::kNoLimit));
    for (const auto& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::Error::Errno("lstat", child, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return base::Fail(base::Error::Errno("open", child, errno));
        base::UniqueFd subfd(sub);
        VELMOR_TRY(Dir(subfd.get(), child));
        continue;
      }
      if (!S_ISREG(st.st_mode)) return base::Failf("package layer path {} is not a regular file", base::Quote(child));
      VELMOR_TRY(File(dir, name, child, st));
    }
    return base::Ok();
  }
};

// A reader over one stored content file that keeps its own root handle.
class RootedReader final : public blobsource::Reader {
 public:
  // Takes over both handles, and they stay open until Close or destruction.
  RootedReader(base::ConfinedRoot root, base::UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  blobsource::ReadResult Read(char* buf, std::size_t len) override {
    blobsource::ReadResult r;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, len);
      // A read interrupted by a signal has transferred nothing, so it is repeated and not reported
      // as an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.err = base::Error::Errno("read", errno);
      } else {
        r.n = n;
        // A read of zero bytes means the end of the file only if some were asked for; a call with
        // len 0 also returns 0 and must not be taken for the end.
        r.eof = n == 0 && len > 0;
      }
      return r;
    }
  }
  // Both handles are closed even if the first close fails, and the two errors are joined.
  base::Status Close() override {
    auto a = fd_.Close();
    auto b = root_.Close();
    base::Error e = JoinErr(ErrOf(a), ErrOf(b));
    if (!e.empty()) return base::Fail(e);
    return base::Ok();
  }

 private:
  base::ConfinedRoot root_;
  base::UniqueFd fd_;
};

// Passes a layer through while hashing it, so that the extraction's own
// read settles whether the layer holds what its digest names.
class HashingReader final : public blobsource::Reader {
 public:
  // The digest is copied, but the reader is only borrowed and must outlive this object. A
  // malformed digest leaves hasher_ empty; reading still works, Matches then answers false, and
  // the separate verification gets to report the reason.
  HashingReader(blobsource::Reader& in, std::string_view digest) : in_(in), digest_(digest) {
    if (auto algo = ocigrammar::CheckDigest(digest_)) hasher_.emplace(*algo), algo_ = *algo;
  }
  blobsource::ReadResult Read(char* buf, std::size_t len) override {
    auto r = in_.Read(buf, len);
    // Bytes are hashed and counted before the error and end flags are looked at, so data that
    // arrives together with either is included.
    if (r.n > 0) {
      if (hasher_) hasher_->Update(std::string_view(buf, static_cast<std::size_t>(r.n)));
      total_ += r.n;
    }
    if (r.err) failed_ = true;
    if (r.eof) eof_ = true;
    return r;
  }
  base::Status Close() override { return base::Ok(); }  // the caller closes what it opened
  // Whether everything was read, without error, to the declared size and
  // the named digest.
  bool Matches(int64_t size) {
    // All conditions must hold before the digest is worth computing. Without the end flag, a
    // reader that stopped at the declared size would pass although more bytes might follow.
    if (!hasher_ || failed_ || !eof_ || total_ != size) return false;
    std::string got(ocigrammar::AlgorithmName(algo_));
    got += ':';
    got += base::HexEncode(hasher_->Final());
    // The hash can be finished only once, so it is dropped here and a second call answers false.
    hasher_.reset();
    return got == digest_;
  }

 private:
  blobsource::Reader& in_;
  std::string digest_;
  std::optional<base::Hasher> hasher_;
  // Meaningful only while hasher_ is set, since both are assigned together in the constructor.
  base::HashAlgorithm algo_{};
  int64_t total_ = 0;
  bool eof_ = false, failed_ = false;
};

}  // namespace inventory_cpp

// Describes the first position at which the lists differ, and falls back to the counts when one
// list is a prefix of the other. Callers use it only for lists known to differ. With config a, c
// and layer a, b, c the message is about position 1, naming c from the config against b from the
// layer; with config a and layer a, b it gives the counts 1 and 2.
base::Error InventoryMismatch(const std::vector<pack::File>& config, const std::vector<pack::File>& layer) {
  std::size_t n = std::min(config.size(), layer.size());
  for (std::size_t i = 0; i < n; i++) {
    if (config[i] != layer[i]) {
      return base::Error::New(fmt::format("package layer inventory conflict at {}: config={} layer={}",
                                          base::Quote(config[i].Path), inventory_cpp::PackFile(config[i]),
                                          inventory_cpp::PackFile(layer[i])));
    }
  }
  return base::Error::New(
      fmt::format("package layer inventory file count conflicts: config={} layer={}", config.size(), layer.size()));
}

base::Result<LayerInventory> ExtractLayerInventory(const base::Context& ctx, const blobsource::SourcePtr& layer) {
  return ExtractLayerInventory(ctx, layer, -1);
}

// Unpacks the layer into dest and returns its sorted inventory. A negative dest means a scratch
// directory made here and removed before returning; any other value is the caller's directory
// descriptor, where the extracted files stay and which is not closed here.
base::Result<LayerInventory> ExtractLayerInventory(const base::Context& ctx, const blobsource::SourcePtr& layer,
                                                   int dest) {
  using namespace inventory_cpp;
  if (!layer) return base::Fail("package layer source is required");
  std::unique_ptr<Scratch> scratch;
  if (dest < 0) {
    VELMOR_ASSIGN(scratch, MakeScratch());
    // Borrowed from scratch, so it is valid only until the Remove call after run has finished.
    dest = scratch->fd.get();
  }
  // The layer's digest is taken from the very bytes the extraction reads;
  // only when they fail to match is the layer read again, so that the
  // error is the one a separate check gives.
  bool checked = false;
  // The flag is set before the verification starts, so the layer is read a second time at most
  // once, whatever the outcome. A failure here takes the place of the extraction's error; a
  // success lets the original error stand.
  auto verify_again = [&]() -> base::Status {
    checked = true;
    if (auto st = blobsource::Verify(layer); !st) return base::Wrapped(st.error(), "verify package layer");
    return base::Ok();
  };
  // A lambda, so that each early return inside it still passes through the removal of the scratch
  // directory below.
  auto run = [&]() -> base::Result<LayerInventory> {
    archiveutil::ExtractObserver obs;
    // The extraction hashes the files and keeps the yaml's bytes as it goes, so the extracted tree
    // does not have to be read again to build the inventory.
    obs.hash_files = true;
    obs.capture_path = "ziruvovod.yaml";
    obs.capture_limit = kYamlLimit;
    base::Status ex = base::Ok();
    {
      auto opened = layer->Open();
      if (!opened) {
        // When the source cannot be opened, the verification gets the first word. Its error is
        // returned if it fails, and the open error otherwise.
        VELMOR_TRY(verify_again());
        return base::Fail(opened.error());
      }
      blobsource::ReaderPtr inner = std::move(*opened);
      HashingReader reader(*inner, layer->Digest());
      // Settles the digest from the bytes that passed through reader. If they do not match in
      // size, end and digest, the separate verification decides, and its error goes back to the
      // extraction.
      obs.spooled = [&]() -> base::Status {
        if (reader.Matches(layer->Size())) {
          checked = true;
          return base::Ok();
        }
        return verify_again();
      };
      ex = archiveutil::ExtractGzipTar(ctx, reader, dest, archiveutil::PackageLayerLimits(), &obs);
      // The source is closed before any error is judged, so a failing close counts even when the
      // extraction went well.
      auto close = inner->Close();
      base::Error err = JoinErr(ErrOf(ex), ErrOf(close));
      if (!err.empty()) {
        // Reached when the extraction failed before the digest was settled. Damaged bytes often
        // show up first as a broken archive, and this makes the digest mismatch the reported
        // error.
        if (!checked) VELMOR_TRY(verify_again());
        return base::Fail(err);
      }
    }
    if (auto e = ctx.Err()) return base::Fail(e);
    LayerInventory out;
    out.Files.reserve(obs.files.size());
    for (auto& f : obs.files) {
      // The path is compared before it is moved into the result further down. Only the top-level
      // file counts: sub/ziruvovod.yaml is an ordinary entry.
      if (f.path == "ziruvovod.yaml") {
        out.Found = true;
        // Checked before the captured bytes are used, because the capture was given the same limit
        // and a longer file must be refused and not judged by part of its content.
        if (f.size > kYamlLimit) {
          return base::Failf("package-layer {} exceeds {} byte limit", "ziruvovod.yaml", kYamlLimit);
        }
        out.ZiruvovodYAML = std::move(obs.captured);
      }
      // Modes are reduced to two values: any execute bit gives 493 (octal 0755), otherwise 420
      // (octal 0644). A file with 0700 becomes 493 and one with 0600 becomes 420, so other
      // permission bits do not cause a conflict with the config.
      out.Files.push_back(pack::File{.Path = std::move(f.path), .Size = f.size, .SHA256 = std::move(f.sha256),
                                     .Mode = (f.mode & 0111) ? 493 : 420});
    }
    // Archive order is arbitrary, while the later comparison with the config goes position by
    // position, so the list has to be in path order.
    std::sort(out.Files.begin(), out.Files.end(), [](const pack::File& a, const pack::File& b) { return a.Path < b.Path; });
    VELMOR_TRY(pack::ValidateFileInventory(out.Files));
    return out;
  };
  auto result = run();
  if (!scratch) return result;
  auto removed = scratch->Remove();
  // The extraction's error is joined with a failed clean-up, so neither hides the other.
  if (!result) return base::Fail(JoinErr(result.error(), ErrOf(removed)));
  // A scratch directory that could not be removed turns an otherwise good result into an error.
  if (!removed) return base::Fail(removed.error());
  return result;
}

base::Result<std::string> ValidateArtifactLayer(const base::Context& ctx, std::string_view config,
                                                std::string_view attached,
                                                const std::map<std::string, std::string>& annotations,
                                                const blobsource::SourcePtr& layer) {
  return ValidateArtifactLayer(ctx, config, attached, annotations, layer, -1);
}

// Returns the canonical ziruvovod.yaml once config, layer, attachment and annotations agree. The
// config is decoded first, so a malformed one fails before anything is unpacked.
base::Result<std::string> ValidateArtifactLayer(const base::Context& ctx, std::string_view config,
                                                std::string_view attached,
                                                const std::map<std::string, std::string>& annotations,
                                                const blobsource::SourcePtr& layer, int dest) {
  VELMOR_ASSIGN(pack::ArtifactConfig cfg, pack::DecodeArtifactConfig(config));
  auto inv = ExtractLayerInventory(ctx, layer, dest);
  if (!inv) return base::Wrapped(inv.error(), "validate package layer");
  std::string canonical;
  if (inv->Found) {
    // The copies must be equal byte for byte; a single trailing space in the attachment is a
    // conflict. An empty attachment means there is none, and the layer's copy is used.
    if (!attached.empty() && attached != inv->ZiruvovodYAML) {
      return base::Failf("attached {} conflicts with package-layer copy", "ziruvovod.yaml");
    }
    canonical = inv->ZiruvovodYAML;
  } else {
    // Only the attachment holds it: canonical, but outside what the
    // manifest digest covers. The metadata check below is what binds it.
    canonical = std::string(attached);
  }
  // An empty file in the layer with nothing attached ends here too, because its canonical text is
  // just as empty.
  if (canonical.empty()) return base::Failf("{} is absent from both the attachment and package layer", "ziruvovod.yaml");
  auto parsed = manifest::Parse(canonical);
  if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "parse canonical ziruvovod.yaml"));
  // Compares paths, sizes, hashes and modes in order, so the config must list its files in the
  // same path order as the sorted inventory. This comes before the metadata check, which is then
  // given a list known to equal the config's.
  if (cfg.Files != inv->Files) return base::Fail(InventoryMismatch(cfg.Files, inv->Files));
  if (auto st = pack::ValidateArtifactMetadata(annotations, inv->Files, cfg, *parsed); !st) {
    return base::Wrapped(st.error(), "cross-check artifact metadata");
  }
  return canonical;
}

// Makes a source for a stored file without keeping it open: the size is taken now, and each Open
// goes through the root again. A file that has changed size in between no longer agrees with the
// size recorded in the source.
base::Result<blobsource::SourcePtr> Repository::contentSource(std::string_view kind, std::string_view digest) const {
  const std::string path = std::string(kind) + "/" + Key(digest);
  struct stat st;
  {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    // Following a link that stays inside the root.
    VELMOR_ASSIGN(base::UniqueFd probe, root.OpenFile(path, O_PATH));
    if (::fstat(probe.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
    VELMOR_TRY(probe.Close());
    VELMOR_TRY(root.Close());
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("repository content is not a regular file");
  // The opener captures copies of the strings and not the Repository, so the source stays usable
  // independently of this object.
  std::string root_path = Root;
  return blobsource::New(static_cast<int64_t>(st.st_size), std::string(digest),
                         [root_path, path]() -> base::Result<blobsource::ReaderPtr> {
                           VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(root_path));
                           // The file may have been replaced since the probe. O_NONBLOCK keeps the
                           // open from waiting on a FIFO, and the type is checked again on the
                           // very descriptor that will be read.
                           VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(path, O_RDONLY | O_NONBLOCK));
                           struct stat now;
                           if (::fstat(fd.get(), &now) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
                           if (!S_ISREG(now.st_mode)) return base::Fail("repository content is not a regular file");
                           return blobsource::ReaderPtr(new inventory_cpp::RootedReader(std::move(root), std::move(fd)));
                         });
}

// Rebuilds the validation's input from what is stored under the record's digests. The config, yaml
// and manifest are read into memory under limits, while the layer is passed on as a source and
// read as a stream.
base::Result<std::string> Repository::validateStoredArtifactLayer(const base::Context& ctx, const Record& rec, int dest) const {
  VELMOR_ASSIGN(std::string config, readLimit("blobs/" + Key(rec.ConfigDigest), kConfigReadLimit));
  // Stays empty when the record names no yaml digest, in which case the layer itself must hold the
  // file.
  std::string attached;
  if (!rec.ZiruvovodManifestDigest.empty()) {
    VELMOR_ASSIGN(attached, readLimit("ziruvovod-manifests/" + Key(rec.ZiruvovodManifestDigest), kConfigReadLimit));
  }
  VELMOR_ASSIGN(std::string manifest_bytes, readLimit("manifests/" + Key(rec.ManifestDigest), kMetadataReadLimit));
  VELMOR_ASSIGN(oci::Manifest m, oci::DecodeManifest(manifest_bytes));
  VELMOR_ASSIGN(blobsource::SourcePtr layer, contentSource("blobs", rec.LayerDigest));
  return ValidateArtifactLayer(ctx, config, attached, m.Annotations, layer, dest);
}

base::Result<std::vector<pack::File>> Repository::Inventory(const base::Context& ctx, const Record& rec) const {
  // Loads the committed record afresh, so an uncommitted digest fails here, and the caller's copy
  // is only compared with it and not used further.
  VELMOR_ASSIGN(Record committed, record(rec.Digest));
  if (committed != rec) return base::Fail("record does not match committed artifact");
  // The stored layer is unpacked and checked on each call, so content damaged after the import is
  // noticed before a list is returned.
  if (auto st = validateStoredArtifactLayer(ctx, committed); !st) {
    return base::Wrapped(st.error(), "artifact semantic validation failed");
  }
  VELMOR_ASSIGN(std::string config, readLimit("blobs/" + Key(committed.ConfigDigest), kConfigReadLimit));
  // The config has been read from disk a second time, so these bytes are checked against the
  // digest themselves; the validation above worked on its own copy.
  if (auto st = oci::VerifyDigest(config, committed.ConfigDigest); !st) {
    return base::Wrapped(st.error(), "config digest mismatch");
  }
  auto cfg = pack::DecodeArtifactConfig(config);
  if (!cfg) return base::Wrapped(cfg.error(), "decode artifact inventory");
  // The list comes from the config, which the validation has just held equal to the layer's real
  // contents.
  return cfg->Files;
}

}  // namespace velmor::repository
