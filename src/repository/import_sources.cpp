// The road by which package content enters the repository: every source
// copied once into a private file while its size and digest are checked,
// the layer validated against the config, the content files placed
// create-once, then the import commit.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "oci/manifest.h"
#include "ocigrammar/ocigrammar.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace import_sources_cpp {

constexpr std::size_t kBuffer = 32768;
// Limits consecutive reads that bring neither data, an error nor end of stream. CopyExact gives up
// with ErrNoProgress on the hundredth, so a stalled reader cannot keep an import and its locks
// waiting in a loop.
constexpr int kMaxEmptyReads = 100;
constexpr int64_t kManifestLimit = 4194304;
constexpr int64_t kConfigLimit = 1048576;
constexpr int64_t kYamlLimit = 1048576;

// A shared sentinel, so that VerifyReader can recognise a short stream with Is() and report it as
// a conflict instead of a read error.
const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("EOF");
  return e;
}

base::Error InvalidCount(int64_t n) {
  return base::Error::New(fmt::format("source reader returned invalid byte count {}", n));
}

// Accepts all or nothing: a failed write reports 0 bytes, even if part of the data reached the
// descriptor. The descriptor is borrowed and must stay open as long as the returned function is
// used.
blobsource::WriteFunc FdWriter(int fd) {
  return [fd](std::string_view data) -> std::pair<std::size_t, base::Error> {
    auto st = base::WriteAll(fd, data);
    if (!st) return {0, st.error()};
    return {data.size(), base::Error()};
  };
}

// The file a verified copy of one source lives in while the import runs.
base::Result<blobsource::SourceCloserPtr> Stage(const blobsource::SourcePtr& source, int64_t limit) {
  // The declared size is checked before a file is created. CopyVerifiedSource then holds the
  // source to that size, so the limit also bounds the bytes really copied.
  if (source->Size() < 0 || source->Size() > limit) return base::Failf("source exceeds {} byte limit", limit);
  std::string path = base::TempDir() + "/ziruvovod-import-source-XXXXXX";
  // mkostemp replaces the X characters inside path itself, so from here on path names the real
  // file.
  int raw = ::mkostemp(path.data(), O_CLOEXEC);
  if (raw < 0) return base::Fail(base::Error::Errno("create import staging file", errno));
  base::UniqueFd fd(raw);
  // The copy is scratch, removed on every way out; flushing it would buy
  // no safety, only time.
  base::Error err = ErrOf(CopyVerifiedSource(FdWriter(fd.get()), *source));
  // Closed before the file is opened again by name, and closed explicitly so that a close error
  // fails the staging rather than vanishing in the destructor.
  err = JoinErr(err, ErrOf(fd.Close()));
  blobsource::SourcePtr file;
  if (err.empty()) {
    auto opened = blobsource::File(path, source->Digest());
    if (opened) {
      file = std::move(*opened);
    } else {
      err = opened.error();
    }
  }
  // Until Owned takes over below, this function is responsible for the file, so a failed copy,
  // close or reopen must remove it here.
  if (!err.empty()) {
    if (::unlink(path.c_str()) != 0) err = JoinErr(err, base::Error::Errno("remove", path, errno));
    return base::Fail(err);
  }
  // From here the file lives until the returned source is closed. The path is captured by value
  // because the closer outlives this call, and a file that is already gone counts as removed.
  return blobsource::Owned(std::move(file), [path]() -> base::Status {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
    return base::Ok();
  });
}

// Reads a whole source into memory. A partly filled string is dropped when size or digest turn out
// wrong, so callers see verified bytes or an error.
base::Result<std::string> ReadSourceLimited(const blobsource::Source& source, int64_t limit) {
  // This must come before reserve: a negative size cast to size_t would ask for an enormous
  // allocation.
  if (source.Size() < 0 || source.Size() > limit) return base::Failf("source exceeds {} byte limit", limit);
  std::string out;
  out.reserve(static_cast<std::size_t>(source.Size()));
  VELMOR_TRY(CopyVerifiedSource(
      [&out](std::string_view data) {
        out.append(data);
        return std::pair<std::size_t, base::Error>(data.size(), base::Error());
      },
      source));
  return out;
}

base::Status CheckDigestRule(std::string_view digest) {
  auto alg = ocigrammar::CheckDigest(digest);
  if (!alg) return base::Fail(alg.error());
  return base::Ok();
}

}  // namespace import_sources_cpp

// Copies n bytes and then probes for one more, so that a source longer than declared is noticed.
// With n = 40000 and full reads it asks for 32768, then 7232, then 1 byte. With n = 0 it goes
// straight to the probe. A short stream, an overrun and a failure stay distinguishable through
// written, overrun and err.
CopyExactResult CopyExact(const blobsource::WriteFunc& write, blobsource::Reader& reader, int64_t n) {
  using import_sources_cpp::ErrEOF;
  using import_sources_cpp::InvalidCount;
  auto buffer = std::make_unique<char[]>(import_sources_cpp::kBuffer);
  char* buf = buffer.get();
  CopyExactResult out;
  int empty = 0;
  while (out.written < n) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(n - out.written, import_sources_cpp::kBuffer));
    blobsource::ReadResult r = reader.Read(buf, want);
    // The count comes from a reader implementation and is checked before it is used as a length
    // into buf.
    if (r.n < 0 || r.n > static_cast<int64_t>(want)) {
      out.err = InvalidCount(r.n);
      return out;
    }
    // Data is handled before the error or end mark of the same read, since a reader may deliver
    // its last bytes together with either.
    if (r.n > 0) {
      auto [accepted, werr] = write(std::string_view(buf, static_cast<std::size_t>(r.n)));
      // Clamped to what was offered, so a writer that claims too much cannot push written past n.
      out.written += static_cast<int64_t>(std::min<std::size_t>(accepted, static_cast<std::size_t>(r.n)));
      if (!werr.empty()) {
        out.err = JoinErr(std::move(werr), r.err);
        return out;
      }
      if (accepted < static_cast<std::size_t>(r.n)) {
        out.err = blobsource::ErrShortWrite();
        return out;
      }
      // Only an unbroken run of empty reads counts as no progress.
      empty = 0;
    } else if (r.err.empty() && !r.eof) {
      if (++empty >= import_sources_cpp::kMaxEmptyReads) {
        out.err = blobsource::ErrNoProgress();
        return out;
      }
    }
    if (!r.err.empty()) {
      out.err = r.err;
      return out;
    }
    // If the end arrives together with the last expected byte, the copy is complete and needs no
    // probe.
    if (r.eof) {
      if (out.written != n) out.err = ErrEOF();
      return out;
    }
  }
  // The probe phase gets its own full allowance of empty reads.
  empty = 0;
  for (;;) {
    blobsource::ReadResult r = reader.Read(buf, 1);
    if (r.n < 0 || r.n > 1) {
      out.err = InvalidCount(r.n);
      return out;
    }
    // The extra byte is not passed to write; it only sets overrun.
    if (r.n == 1) {
      out.overrun = true;
      out.err = r.err;
      return out;
    }
    if (!r.err.empty()) {
      out.err = r.err;
      return out;
    }
    if (r.eof) return out;
    if (++empty >= import_sources_cpp::kMaxEmptyReads) {
      out.err = blobsource::ErrNoProgress();
      return out;
    }
  }
}

// Streams a source to write while hashing it, then compares size and digest. The bytes are handed
// out before the verdict is known, so on failure the caller must discard whatever was written, as
// Stage, ReadSourceLimited and PlaceNew do.
base::Status CopyVerifiedSource(const blobsource::WriteFunc& write, const blobsource::Source& source) {
  const std::string digest = source.Digest();
  // Rejects a malformed digest before the source is opened and makes the dereference of alg below
  // valid.
  VELMOR_TRY(import_sources_cpp::CheckDigestRule(digest));
  auto alg = ocigrammar::CheckDigest(digest);
  VELMOR_ASSIGN(blobsource::ReaderPtr reader, source.Open());
  const int64_t n = source.Size();
  base::Hasher h(*alg);
  CopyExactResult c = CopyExact(
      [&](std::string_view data) {
        auto res = write(data);
        // Hashes only the bytes the writer accepted, so the digest describes what arrived at the
        // destination.
        h.Update(data.substr(0, std::min(res.first, data.size())));
        return res;
      },
      *reader, n);
  // The reader is closed on success and failure alike; its error is joined at the end so that it
  // does not hide the cause.
  auto close = reader->Close();
  base::Error err;
  if (c.written < n) {
    err = JoinErr(c.err, base::Error::New(fmt::format("source size mismatch: got {}, want {}", c.written, n)));
  } else if (c.overrun) {
    err = JoinErr(c.err, base::Error::New(fmt::format("source exceeds declared size {}", n)));
  } else {
    err = c.err;
  }
  // The digest is compared only after a complete copy, because a short or overlong one would add a
  // mismatch that says nothing new.
  if (err.empty()) {
    std::string got = std::string(ocigrammar::AlgorithmName(*alg)) + ":" + base::HexEncode(h.Final());
    if (got != digest) err = base::Error::New("source digest mismatch");
  }
  err = JoinErr(err, ErrOf(close));
  if (!err.empty()) return base::Fail(err);
  return base::Ok();
}

// Checks stored bytes against the size and digest the source declares; the source itself is not
// opened. The reader stays open for the caller to close.
base::Status VerifyReader(blobsource::Reader& reader, const blobsource::Source& source) {
  const std::string digest = source.Digest();
  VELMOR_TRY(import_sources_cpp::CheckDigestRule(digest));
  auto alg = ocigrammar::CheckDigest(digest);
  base::Hasher h(*alg);
  CopyExactResult c = CopyExact(
      [&](std::string_view data) {
        h.Update(data);
        return std::pair<std::size_t, base::Error>(data.size(), base::Error());
      },
      reader, source.Size());
  // A short file is let through to the comparison below and reported as a conflict, while real
  // read errors are returned as they are.
  if (!c.err.empty() && !c.err.Is(import_sources_cpp::ErrEOF())) return base::Fail(c.err);
  std::string got = std::string(ocigrammar::AlgorithmName(*alg)) + ":" + base::HexEncode(h.Final());
  if (c.written != source.Size() || c.overrun || got != digest) {
    return base::Failf("stored source conflicts with {}", digest);
  }
  return base::Ok();
}

// Only media type, digest and size decide; differences in other descriptor fields do not matter
// here.
bool DescriptorMatches(const oci::Descriptor& a, const oci::Descriptor& b) {
  return a.MediaType == b.MediaType && a.Digest == b.Digest && a.Size == b.Size;
}

namespace import_sources_cpp {

// A read-only descriptor of a stored file as a reader.
class FdReader final : public blobsource::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  blobsource::ReadResult Read(char* buf, std::size_t len) override {
    blobsource::ReadResult r;
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.err = base::Error::Errno("read", errno);
      } else {
        r.n = n;
        // A zero-byte read means end of file only if bytes were asked for.
        r.eof = n == 0 && len > 0;
      }
      return r;
    }
  }
  // Does nothing because the descriptor belongs to the caller; putSource closes it and collects
  // the error.
  base::Status Close() override { return base::Ok(); }

 private:
  int fd_;
};

// Writes the content under a temporary name and gives it the target name only after size, digest
// and close have succeeded, so a partial file never appears under the target.
base::Status PlaceNew(const base::ConfinedRoot& root, const std::string& target, const std::string& dir,
                      const blobsource::Source& source) {
  VELMOR_ASSIGN(std::string nonce, Nonce());
  const std::string temp = dir + "/.stream-" + nonce;
  // O_EXCL and O_NOFOLLOW make the open fail if the temporary name is already taken, even by a
  // symbolic link.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  auto run = [&]() -> base::Status {
    VELMOR_TRY(rootreplace::Failpoint("write"));
    base::Error err = ErrOf(CopyVerifiedSource(FdWriter(fd.get()), source));
    err = JoinErr(err, ErrOf(fd.Close()));
    if (!err.empty()) return base::Fail(err);
    return rootreplace::Immutable(root, temp, target);
  };
  auto st = run();
  if (st) return st;
  auto rm = root.Unlink(temp);
  // The temporary file may already be gone when the last step fails, so its absence is not an
  // error.
  if (!rm && !base::IsNotExist(rm.error())) return base::Fail(JoinErr(st.error(), rm.error()));
  return st;
}

}  // namespace import_sources_cpp

// Stores one source under its digest key, or confirms that the file already there has the same
// content. An existing file is never overwritten: a mismatch fails the call.
base::Status Repository::putSource(const base::Context& ctx, std::string_view kind,
                                   const blobsource::Source& source) const {
  VELMOR_TRY(init());
  // Held per digest across both the existence check and the placing, so two holders of this lock
  // cannot both find the target absent.
  VELMOR_ASSIGN(HeldLock content, lock(ctx, LockKind::kContent, source.Digest()));
  auto run = [&]() -> base::Status {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    const std::string dir(kind);
    const std::string target = dir + "/" + Key(source.Digest());
    base::Error err;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The fstat below then refuses anything but a regular file.
    auto existing = root.OpenFile(target, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (existing) {
      struct stat st;
      if (::fstat(existing->get(), &st) != 0) {
        err = base::Error::Errno("stat", target, errno);
      } else if (!S_ISREG(st.st_mode)) {
        err = base::Error::New(fmt::format("stored source conflicts with {}", source.Digest()));
      } else {
        import_sources_cpp::FdReader reader(existing->get());
        err = ErrOf(VerifyReader(reader, source));
      }
      err = JoinErr(err, ErrOf(existing->Close()));
    } else if (base::IsNotExist(existing.error())) {
      err = ErrOf(import_sources_cpp::PlaceNew(root, target, dir, source));
    } else {
      err = existing.error();
    }
    err = JoinErr(err, ErrOf(root.Close()));
    if (!err.empty()) return base::Fail(err);
    return base::Ok();
  };
  auto st = run();
  // Released explicitly so that a failed release is reported.
  auto release = content.Close();
  base::Error err = JoinErr(ErrOf(st), ErrOf(release));
  if (!err.empty()) return base::Fail(err);
  return base::Ok();
}

// Runs entirely under the lifecycle lock: recover earlier imports, stage and check the sources,
// place the content, then commit through importData. The work sits in a lambda so that every early
// return still passes through the clean-up at the end.
base::Result<Record> Repository::ImportSources(const base::Context& ctx, const SourceImport& in) const {
  using namespace import_sources_cpp;
  VELMOR_TRY(init());
  VELMOR_ASSIGN(HeldLock life, lock(ctx, LockKind::kLifecycle));
  // Declared outside the lambda so that copies staged before a failure are still closed
  // afterwards.
  std::vector<blobsource::SourceCloserPtr> staged;
  auto run = [&]() -> base::Result<Record> {
    VELMOR_TRY(recoverImportsLocked());
    if (in.Blobs.size() != 2) return base::Fail("exactly one config and one layer source are required");
    std::optional<oci::SourceBlob> config, layer;
    for (const auto& b : in.Blobs) {
      VELMOR_ASSIGN(oci::SourceBlob blob, oci::NewSourceBlob(b.Descriptor, b.Source));
      // The media type assigns the role, so the two blobs may come in either order.
      if (blob.Descriptor.MediaType == oci::kZiruvovodConfigMediaType) {
        if (config) return base::Fail("duplicate config source");
        config = std::move(blob);
      } else if (blob.Descriptor.MediaType == oci::kZiruvovodLayerMediaType) {
        if (layer) return base::Fail("duplicate layer source");
        layer = std::move(blob);
      } else {
        return base::Failf("unsupported source media type {}", base::Quote(blob.Descriptor.MediaType));
      }
    }
    // Two accepted blobs without duplicates are one config and one layer, so what this can still
    // catch is an absent manifest.
    if (!in.Manifest || !config || !layer) return base::Fail("manifest, config, and layer sources are required");
    auto stage = [&](const blobsource::SourcePtr& s, int64_t limit, std::string_view what) -> base::Result<blobsource::SourceCloserPtr> {
      auto st = Stage(s, limit);
      if (!st) return base::Wrapped(st.error(), fmt::format("stage {}", what));
      staged.push_back(*st);
      return *st;
    };
    // From here on the private copies are used instead of the caller's sources, so the bytes that
    // were validated are the bytes that get stored, even if a source would read differently the
    // second time.
    VELMOR_ASSIGN(auto manifest_src, stage(in.Manifest, kManifestLimit, "manifest"));
    VELMOR_ASSIGN(auto config_src, stage(config->Source, kConfigLimit, "config"));
    VELMOR_ASSIGN(auto layer_src, stage(layer->Source, kLayerLimit, "layer"));
    blobsource::SourcePtr yaml_src;
    if (in.ZiruvovodManifest) {
      VELMOR_ASSIGN(yaml_src, stage(in.ZiruvovodManifest, kYamlLimit, "ziruvovod manifest"));
    }
    auto manifest_bytes = ReadSourceLimited(*manifest_src, kManifestLimit);
    if (!manifest_bytes) return base::Wrapped(manifest_bytes.error(), "read manifest");
    auto m = oci::DecodeManifest(*manifest_bytes);
    if (!m) return base::Wrapped(m.error(), "parse OCI manifest");
    // The layer count is tested before Layers[0] is touched, so a manifest without layers fails
    // here instead of reading out of range.
    if (!DescriptorMatches(m->Config, config->Descriptor) || m->Layers.size() != 1 ||
        !DescriptorMatches(m->Layers[0], layer->Descriptor)) {
      return base::Fail("OCI manifest descriptors conflict with supplied sources");
    }
    auto config_bytes = ReadSourceLimited(*config_src, kConfigLimit);
    if (!config_bytes) return base::Wrapped(config_bytes.error(), "read config");
    std::string yaml_bytes;
    if (yaml_src) {
      auto y = ReadSourceLimited(*yaml_src, kYamlLimit);
      if (!y) return base::Wrapped(y.error(), "read ziruvovod manifest");
      yaml_bytes = std::move(*y);
    }
    VELMOR_ASSIGN(std::string canonical, ValidateArtifactLayer(ctx, *config_bytes, yaml_bytes, m->Annotations, layer_src));
    // Without a supplied ziruvovod manifest, the text returned by the validation is stored and
    // recorded in its place, and its digest comes from the in-memory source.
    if (!yaml_src) {
      yaml_src = blobsource::Bytes(canonical);
      yaml_bytes = canonical;
    }
    // All content is in place before importData writes the record, so a committed record does not
    // point to files still to come.
    VELMOR_TRY(putSource(ctx, "manifests", *manifest_src));
    VELMOR_TRY(putSource(ctx, "blobs", *config_src));
    VELMOR_TRY(putSource(ctx, "blobs", *layer_src));
    VELMOR_TRY(putSource(ctx, "ziruvovod-manifests", *yaml_src));
    ImportRequest req{.Reference = in.Reference,
                      .Name = in.Name,
                      .Version = in.Version,
                      .Manifest = std::move(*manifest_bytes),
                      .Config = std::move(*config_bytes),
                      .ZiruvovodManifest = std::move(yaml_bytes),
                      .ManifestDigest = manifest_src->Digest(),
                      .ConfigDigest = config_src->Digest(),
                      .LayerDigest = layer_src->Digest(),
                      .ZiruvovodManifestDigest = yaml_src->Digest()};
    // The argument true tells importData that the lifecycle lock is already held; it would
    // otherwise try to take it again.
    return importData(ctx, true, req);
  };
  auto result = run();
  base::Error err = result ? base::Error() : result.error();
  // Closing removes the staging files, newest first and still under the lifecycle lock. An error
  // here or from the unlock fails the call even if run returned a record.
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) err = JoinErr(err, ErrOf((*it)->Close()));
  err = JoinErr(err, ErrOf(life.Close()));
  if (!err.empty()) return base::Fail(err);
  return result;
}

}  // namespace velmor::repository
