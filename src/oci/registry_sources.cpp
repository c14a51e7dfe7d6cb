// The pull: resolving, the one-shot manifest cache, manifests, attachment
// blobs into memory and package blobs into temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "oci/digest.h"
#include "oci/network.h"
#include "oci/registry.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::oci {

namespace registry_sources_detail {

// When a ninth distinct key arrives, the one stored longest ago is dropped.
constexpr size_t kManifestCacheEntries = 8;
constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

bool ok2xx(int code) { return code >= 200 && code <= 299; }

std::string pullScope(const Reference& ref) { return "repository:" + ref.Repository + ":pull"; }

// The zero bytes keep the three parts apart. Without them, registry "a" with repository "bc" would
// share a key with registry "ab" and repository "c".
std::string manifestCacheKey(const Reference& ref, std::string_view digest) {
  std::string key = ref.Registry;
  key += '\0';
  key += ref.Repository;
  key += '\0';
  key += digest;
  return key;
}

base::Error mismatch(std::string_view format, std::string_view digest, const base::Error& cause) {
  return base::Error::Wrapf(cause, fmt::format(fmt::runtime(format), sanitizeErrorText(digest), cause.message()));
}

// A new "ziruvovod-blob-*" file in the system's temporary directory,
// readable and writable by the owner only.
base::Result<std::pair<base::UniqueFd, std::string>> createBlobFile() {
  // mkostemp overwrites the six X characters in place, so after the call path holds the real file
  // name and can be returned as it is.
  std::string path = base::TempDir() + "/ziruvovod-blob-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("create temporary blob file", errno));
  return std::make_pair(base::UniqueFd(fd), std::move(path));
}

// Takes the body of a 2xx blob answer: at most size bytes into the file
// and the hash of the digest's algorithm; a byte beyond size ends the
// transfer and marks the overrun.
class blobSink final : public http::BodySink {
 public:
  // The descriptor is borrowed: the sink never closes it, so the caller must keep it open until
  // the transfer has ended. The size must not be negative, since Write derives the remaining room
  // from it.
  blobSink(int fd, base::HashAlgorithm alg, int64_t size) : fd_(fd), alg_(alg), size_(size), hasher_(alg) {}

  // Starts the count, the overrun mark and the hash afresh, so a second 2xx answer for the same
  // request does not continue the first one. Any other status returns false before the file or the
  // state is touched.
  base::Result<bool> Begin(const http::Response& head) override {
    if (!ok2xx(head.StatusCode)) return false;
    // Write stores at explicit offsets from 0. Without the truncation, a second body shorter than
    // the first would leave the first one's tail in the file.
    if (written_ > 0 && ::ftruncate(fd_, 0) != 0) return base::Fail(base::Error::Errno("truncate", errno));
    written_ = 0;
    overrun_ = false;
    hasher_ = base::Hasher(alg_);
    return true;
  }

  base::Status Write(std::string_view chunk) override {
    // Never negative, because written_ cannot pass size_. With size 10 and 8 bytes written, a
    // chunk of 5 has room for 2: the overrun is marked, 2 bytes are kept and 3 are dropped.
    const int64_t room = size_ - written_;
    if (static_cast<int64_t>(chunk.size()) > room) {
      overrun_ = true;
      chunk = chunk.substr(0, static_cast<size_t>(room));
    }
    // Hashes the chunk after it was cut to the room and before the loop consumes it, so the hash
    // covers the same bytes that go into the file.
    hasher_.Update(chunk);
    // pwrite may take only part of the chunk. Each round moves the offset and drops what was
    // taken, and an interrupted call is repeated at the same offset.
    while (!chunk.empty()) {
      ssize_t n = ::pwrite(fd_, chunk.data(), chunk.size(), written_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::Errno("write", errno));
      }
      written_ += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (overrun_) return base::Fail("blob body longer than declared");
    return base::Ok();
  }

  int64_t written() const { return written_; }
  bool overrun() const { return overrun_; }
  // Finishes the hash, so it belongs after the last Write. The result has the "algorithm:hex" form
  // of a descriptor's digest and can be compared with it as a string.
  std::string digest() { return std::string(ocigrammar::AlgorithmName(alg_)) + ":" + base::HexEncode(hasher_.Final()); }

 private:
  int fd_;
  base::HashAlgorithm alg_;
  int64_t size_;
  base::Hasher hasher_;
  int64_t written_ = 0;
  bool overrun_ = false;
};

}  // namespace registry_sources_detail

namespace rsd = registry_sources_detail;

// ---------------------------------------------------------------- manifest cache

void HTTPRegistry::rememberManifest(const Reference& ref, const std::string& bytes, const std::string& digest) {
  if (digest.empty() || bytes.empty()) return;
  std::string key = rsd::manifestCacheKey(ref, digest);
  std::lock_guard lk(manifestMu_);
  // Only a new key joins the order list, so each key stands there once and the list and the map
  // hold the same keys. Storing a known key again replaces its entry but keeps its place in the
  // eviction order.
  if (manifestCache_.find(key) == manifestCache_.end()) {
    if (manifestOrder_.size() >= rsd::kManifestCacheEntries) {
      manifestCache_.erase(manifestOrder_.front());
      manifestOrder_.pop_front();
    }
    manifestOrder_.push_back(key);
  }
  manifestCache_[key] = {bytes, digest};
}

// A hit takes the entry out of the cache, so the next read of the same digest goes to the registry
// again. A reference without a digest finds nothing, because rememberManifest stores no empty
// digest.
std::optional<std::pair<std::string, std::string>> HTTPRegistry::cachedManifest(const Reference& ref) {
  std::string key = rsd::manifestCacheKey(ref, ref.Digest);
  std::lock_guard lk(manifestMu_);
  auto it = manifestCache_.find(key);
  if (it == manifestCache_.end()) return std::nullopt;
  // The entry must be moved out first, since erasing it invalidates the iterator.
  auto entry = std::move(it->second);
  manifestCache_.erase(it);
  std::erase(manifestOrder_, key);
  return entry;
}

size_t HTTPRegistry::cachedManifestCount() const {
  std::lock_guard lk(manifestMu_);
  return manifestCache_.size();
}

// ---------------------------------------------------------------- manifests

base::Result<std::pair<std::string, std::string>> HTTPRegistry::getManifest(const base::Context& ctx,
                                                                             const Reference& ref) {
  // Only a pinned reference may be served from the cache. A tag can point to another manifest by
  // now, so it is asked for each time.
  if (!ref.Digest.empty()) {
    if (auto hit = cachedManifest(ref)) return std::move(*hit);
  }
  VELMOR_ASSIGN(http::Request req, newRequest("GET", "/manifests/" + ref.ManifestReference(), ref));
  req.Headers.Set("Accept", std::string(rsd::kManifestAccept));
  // One byte above the limit lets a body of exactly 4194304 bytes pass, while a longer one can
  // still be told apart and refused.
  req.MaxBodyBytes = static_cast<size_t>(kManifestLimit) + 1;
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), rsd::pullScope(ref), ref));
  if (!rsd::ok2xx(resp.StatusCode)) return base::Fail(registryError(resp));
  if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kManifestLimit)) {
    return base::Failf("manifest exceeds {} byte limit", kManifestLimit);
  }
  const std::string header = resp.Headers.Get("Docker-Content-Digest");
  // The requested digest wins, then the registry's header, then one computed from the body. The
  // first two are still unproven here; the checks below compare each one present with the body
  // before anything is returned.
  std::string digest = !ref.Digest.empty() ? ref.Digest : (!header.empty() ? header : Digest(resp.Body));
  if (!header.empty()) {
    if (auto st = VerifyDigest(resp.Body, header); !st) {
      return base::Fail(rsd::mismatch("manifest digest header {} does not match content: {}", header, st.error()));
    }
  }
  if (!ref.Digest.empty()) {
    if (auto st = VerifyDigest(resp.Body, ref.Digest); !st) {
      return base::Fail(rsd::mismatch("requested manifest digest {} does not match content: {}", ref.Digest, st.error()));
    }
  }
  return std::make_pair(std::move(resp.Body), std::move(digest));
}

base::Result<std::string> HTTPRegistry::Resolve(const base::Context& parent, const Reference& ref) {
  // The deadline covers the whole operation, and the guard below cancels the derived context on
  // every way out, early error returns included.
  auto [ctx, cancel] = withOperationDeadline(parent);
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};
  VELMOR_ASSIGN(auto got, getManifest(ctx, ref));
  // Stored under the digest just found, not under the tag. A later PullSources takes it if its
  // reference names the same registry, repository and digest.
  rememberManifest(ref, got.first, got.second);
  return std::move(got.second);
}

base::Result<std::string> HTTPRegistry::getArtifactManifest(const base::Context& ctx, const std::string& digest,
                                                            const Reference& ref) {
  // The digest comes from a registry's listing and names a URL path.
  VELMOR_TRY(ParseDigest(digest));
  VELMOR_ASSIGN(http::Request req, newRequest("GET", "/manifests/" + digest, ref));
  req.Headers.Set("Accept", std::string(kArtifactManifestMediaType));
  req.MaxBodyBytes = static_cast<size_t>(kManifestLimit) + 1;
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), rsd::pullScope(ref), ref));
  if (!rsd::ok2xx(resp.StatusCode)) return base::Fail(registryError(resp));
  if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kManifestLimit)) {
    return base::Failf("artifact manifest exceeds {} byte limit", kManifestLimit);
  }
  // The header is optional and checked only when sent. The check against the requested digest
  // further down always runs, so an answer without the header is still verified.
  if (std::string header = resp.Headers.Get("Docker-Content-Digest"); !header.empty()) {
    if (auto st = VerifyDigest(resp.Body, header); !st) {
      return base::Fail(
          rsd::mismatch("artifact manifest digest header {} does not match content: {}", header, st.error()));
    }
  }
  if (auto st = VerifyDigest(resp.Body, digest); !st) {
    return base::Fail(
        rsd::mismatch("requested artifact manifest digest {} does not match content: {}", digest, st.error()));
  }
  return std::move(resp.Body);
}

// ---------------------------------------------------------------- blobs

base::Result<std::string> HTTPRegistry::getBlob(const base::Context& ctx, const Reference& ref, const Descriptor& d) {
  if (!AllowedAttachmentBlobMediaType(d.MediaType)) {
    return base::Failf("unsupported blob media type {}", base::Quote(d.MediaType));
  }
  // Refuses a declared size out of range before any request is made. A negative size gets the same
  // message as one that is too large.
  if (d.Size < 0 || d.Size > kSmallBlobLimit) {
    return base::Failf("blob {} exceeds {} byte limit", sanitizeErrorText(d.Digest), kSmallBlobLimit);
  }
  VELMOR_TRY(ParseDigest(d.Digest));
  VELMOR_ASSIGN(http::Request req, newRequest("GET", "/blobs/" + d.Digest, ref));
  req.MaxBodyBytes = static_cast<size_t>(kSmallBlobLimit) + 1;
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), rsd::pullScope(ref), ref));
  if (!rsd::ok2xx(resp.StatusCode)) return base::Fail(registryError(resp));
  if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kSmallBlobLimit)) {
    return base::Failf("blob exceeds {} byte limit", kSmallBlobLimit);
  }
  if (static_cast<int64_t>(resp.Body.size()) != d.Size) {
    return base::Failf("blob {} size mismatch: got {}, want {}", d.Digest, resp.Body.size(), d.Size);
  }
  VELMOR_TRY(VerifyDigest(resp.Body, d.Digest));
  return std::move(resp.Body);
}

base::Result<blobsource::SourceCloserPtr> HTTPRegistry::getBlobSource(const base::Context& ctx, const Reference& ref,
                                                                      const Descriptor& d) {
  // The media type picks the ceiling for the declared size: 1 MiB for the config, 256 MiB for the
  // layer. Any other type is refused before a file is created.
  int64_t limit = 0;
  if (d.MediaType == kZiruvovodConfigMediaType) {
    limit = kSmallBlobLimit;
  } else if (d.MediaType == kZiruvovodLayerMediaType) {
    limit = kLayerLimit;
  } else {
    return base::Failf("unsupported blob media type {}", base::Quote(d.MediaType));
  }
  if (d.Size < 0 || d.Size > limit) {
    return base::Failf("blob {} exceeds {} byte limit", sanitizeErrorText(d.Digest), limit);
  }
  // Checked before the request: the digest names the URL path and the
  // hash the body is checked with.
  VELMOR_TRY(ParseDigest(d.Digest));
  VELMOR_ASSIGN(base::HashAlgorithm alg, ocigrammar::CheckDigest(d.Digest));

  VELMOR_ASSIGN(auto file, rsd::createBlobFile());
  auto& [fd, path] = file;
  // From here on every failure also closes and removes the file.
  auto fail = [&](base::Error err) -> base::Result<blobsource::SourceCloserPtr> {
    // Some failures come after the descriptor was closed, so it is closed here only while still
    // valid. The file is removed in either case, and clean-up errors are joined to the original
    // one.
    if (fd.valid()) {
      if (auto st = fd.Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = blobsource::JoinErrors(std::move(err), base::Error::Errno("remove", path, errno));
    }
    return base::Fail(std::move(err));
  };

  auto req = newRequest("GET", "/blobs/" + d.Digest, ref);
  if (!req) return fail(req.error());
  // Kept in a shared pointer because the request is moved away, while the overrun mark, count and
  // hash are read after doRequest returns.
  auto sink = std::make_shared<rsd::blobSink>(fd.get(), alg, d.Size);
  req->Sink = sink;
  auto resp = doRequest(ctx, std::move(*req), rsd::pullScope(ref), ref);
  // Tested before resp, so a body that is too long is reported with its digest and declared size,
  // whatever doRequest returned.
  if (sink->overrun()) return fail(base::Error::New(fmt::format("blob {} exceeds declared size {}", d.Digest, d.Size)));
  if (!resp) return fail(resp.error());
  if (!rsd::ok2xx(resp->StatusCode)) return fail(registryError(*resp));
  // Only a short body is left to catch, since the sink never counts beyond the declared size.
  if (sink->written() < d.Size) {
    return fail(base::Error::New(
        fmt::format("blob {} size mismatch: got {}, want {}", d.Digest, sink->written(), d.Size)));
  }
  if (sink->digest() != d.Digest) return fail(base::Error::New(fmt::format("blob {} digest mismatch", d.Digest)));
  // Syncing and closing can report write errors that pwrite did not, so both must succeed before
  // the file is handed on.
  if (::fsync(fd.get()) != 0) return fail(base::Error::Errno("sync", path, errno));
  if (auto st = fd.Close(); !st) return fail(st.error());
  auto src = blobsource::File(path, d.Digest);
  if (!src) return fail(src.error());
  // The remover outlives this function and needs its own copy of the path. From here the returned
  // source, not fail, removes the file; one already gone counts as removed.
  const std::string owned = path;
  return blobsource::Owned(*src, [owned]() -> base::Status {
    if (::unlink(owned.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", owned, errno));
    return base::Ok();
  });
}

// ---------------------------------------------------------------- the pull

namespace registry_sources_detail {

// PullSources relies on this check before it reads Layers[0]. The two media types demanded here
// are also the only ones getBlobSource accepts.
base::Status validatePulledManifest(const Manifest& m) {
  if (m.SchemaVersion != 2 || m.ArtifactType != kZiruvovodArtifactType) {
    return base::Fail("manifest is not an ziruvovod artifact");
  }
  if (m.Config.MediaType != kZiruvovodConfigMediaType || m.Layers.size() != 1 ||
      m.Layers[0].MediaType != kZiruvovodLayerMediaType) {
    return base::Fail("unsupported ziruvovod artifact config/layer layout");
  }
  return base::Ok();
}

}  // namespace registry_sources_detail

// The list is not emptied, so a second call goes through every source again, including those that
// refused the first time.
base::Status PulledSources::Close() {
  base::Error err;
  for (auto& src : owned) {
    if (!src) continue;
    if (auto st = src->Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
  }
  if (!err.empty()) return base::Fail(std::move(err));
  return base::Ok();
}

base::Result<PulledSources> HTTPRegistry::PullSources(const base::Context& parent, const Reference& ref) {
  auto [ctx, cancel] = withOperationDeadline(parent);
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};

  VELMOR_ASSIGN(auto got, getManifest(ctx, ref));
  VELMOR_ASSIGN(Manifest m, DecodeManifest(got.first));
  // An empty media type is let through, because the field is optional in an OCI image manifest.
  if (!m.MediaType.empty() && !IsImageManifestMediaType(m.MediaType)) {
    return base::Failf("unsupported manifest media type {}", sanitizeErrorText(m.MediaType));
  }
  VELMOR_TRY(rsd::validatePulledManifest(m));

  PulledSources out;
  out.Reference = ref;
  out.RawManifest = std::move(got.first);
  out.Manifest = m;
  out.ManifestDigest = std::move(got.second);
  // The remaining requests use the digest instead of the tag. A tag moved in the middle of the
  // pull therefore cannot mix the parts of two packages.
  const Reference pinned{ref.Registry, ref.Repository, "", out.ManifestDigest};

  // Closes whatever was pulled so far: if the layer fails, the config's temporary file is removed
  // too. The returns above need no such step, as no blob has been fetched by then.
  auto fail = [&](base::Error err) -> base::Result<PulledSources> {
    if (auto st = out.Close(); !st) err = blobsource::JoinErrors(std::move(err), st.error());
    return base::Fail(std::move(err));
  };
  for (const Descriptor* d : {&m.Config, &m.Layers[0]}) {
    auto src = getBlobSource(ctx, pinned, *d);
    if (!src) return fail(src.error());
    // Both lists refer to the same source, so closing it through owned ends its use through Blobs
    // as well.
    out.owned.push_back(*src);
    out.Blobs.push_back(SourceBlob{*d, *src});
  }
  // A failed lookup fails the whole pull, while a package without the attached file yields empty
  // bytes and succeeds. The digest is set only when there are bytes, so the two fields are not
  // filled inconsistently.
  auto attached = getZiruvovodManifestReferrer(ctx, out.ManifestDigest, pinned);
  if (!attached) return fail(attached.error());
  out.ZiruvovodManifest = std::move(attached->Bytes);
  if (!out.ZiruvovodManifest.empty()) out.ZiruvovodManifestDigest = std::move(attached->BlobDigest);
  return out;
}

}  // namespace velmor::oci
