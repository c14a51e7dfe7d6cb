/*
 * Hands out the stored manifest, config, layer and YAML of one record while a digest lock keeps
 * that record in place. PayloadSources validates the content, then moves the lock into a state
 * object shared by the lease, its sources and their readers. Opening a source raises a count in
 * that state and closing the reader lowers it. The lease releases the lock only when the count is
 * zero, so readers must be closed before a Close of the lease can succeed.
 */
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "oci/blob_source.h"
#include "oci/manifest.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"

namespace velmor::repository {

// Held by shared_ptr from the lease and from each wrapped source and reader, so it outlives
// whichever of them goes first. mu guards the flags and the count.
struct PayloadLease::State {
  std::mutex mu;
  HeldLock lock;
  // Set by the first Close even when that call is refused, and not reset. New opens then fail
  // while the readers already open can finish.
  bool closing = false;
  bool closed = false;
  int64_t active = 0;
  // The outcome of releasing the lock, kept so that later calls to Close report the same result.
  base::Error closeErr;
};

namespace payload_cpp {

using State = PayloadLease::State;

// A reader handed out by a lease: closing it lowers the lease's count of
// open readers, once however often it is closed.
class LeaseReader final : public blobsource::Reader {
 public:
  // Open has already counted this reader, so the constructor must not raise the count again.
  LeaseReader(blobsource::ReaderPtr inner, std::shared_ptr<State> st) : inner_(std::move(inner)), st_(std::move(st)) {}
  ~LeaseReader() override {
    if (!released_) (void)Close();  // a dropped reader must not pin the lease; nobody to report to
  }
  blobsource::ReadResult Read(char* buf, std::size_t len) override { return inner_->Read(buf, len); }
  // The inner reader is closed before the count drops, so the lease cannot release its lock while
  // the content is still open. released_ is not under the mutex: one reader must not be closed
  // from two threads at once.
  base::Status Close() override {
    auto st = inner_->Close();
    if (!released_) {
      released_ = true;
      std::lock_guard g(st_->mu);
      --st_->active;
    }
    return st;
  }

 private:
  blobsource::ReaderPtr inner_;
  std::shared_ptr<State> st_;
  bool released_ = false;
};

class LeaseSource final : public blobsource::Source {
 public:
  LeaseSource(blobsource::SourcePtr inner, std::shared_ptr<State> st) : inner_(std::move(inner)), st_(std::move(st)) {}
  std::string Digest() const override { return inner_->Digest(); }
  int64_t Size() const override { return inner_->Size(); }
  base::Result<blobsource::ReaderPtr> Open() const override {
    // The mutex is held from the check to the increment. Otherwise Close could see a count of zero
    // in between and release the lock under a reader about to start. If the inner open fails, the
    // count stays unchanged.
    std::lock_guard g(st_->mu);
    if (st_->closing || st_->closed) return base::Fail(blobsource::ErrClosed());
    VELMOR_ASSIGN(blobsource::ReaderPtr r, inner_->Open());
    ++st_->active;
    return blobsource::ReaderPtr(std::make_unique<LeaseReader>(std::move(r), st_));
  }

 private:
  blobsource::SourcePtr inner_;
  std::shared_ptr<State> st_;
};

blobsource::SourcePtr Wrap(blobsource::SourcePtr s, const std::shared_ptr<State>& st) {
  return std::make_shared<LeaseSource>(std::move(s), st);
}

}  // namespace payload_cpp

// Can be repeated. With one reader open, the first call marks the lease as closing and fails; once
// that reader is closed, the next call releases the lock. A lease without state has nothing to
// release and succeeds.
base::Status PayloadLease::Close() {
  if (!state_) return base::Ok();
  std::lock_guard g(state_->mu);
  if (state_->closed) return state_->closeErr.empty() ? base::Ok() : base::Fail(state_->closeErr);
  state_->closing = true;
  if (state_->active > 0) return base::Fail("blob source has active readers");
  auto st = state_->lock.Close();
  state_->closeErr = ErrOf(st);
  // Set even when releasing the lock failed, so the release is tried once and its error is
  // repeated afterwards.
  state_->closed = true;
  return st;
}

// Takes the lifecycle lock first and the digest lock under it, then lets the first go. Each
// failure path closes the locks it still holds and joins their errors to the original one.
base::Result<PayloadLease> Repository::PayloadSources(const base::Context& ctx, const Record& in) const {
  const std::string digest = in.Digest;
  VELMOR_ASSIGN(HeldLock lifecycle, lock(ctx, LockKind::kLifecycle));
  auto digest_lock = lock(ctx, LockKind::kDigest, digest);
  if (!digest_lock) {
    auto released = lifecycle.Close();
    return base::Fail(JoinErr(digest_lock.error(), ErrOf(released)));
  }
  // Only the digest lock stays: other records can be imported, referenced
  // and collected while this one is pushed.
  if (auto released = lifecycle.Close(); !released) {
    auto second = digest_lock->Close();
    return base::Fail(JoinErr(released.error(), ErrOf(second)));
  }
  // Gathers the steps that can fail early, so the digest lock is released for all of them in one
  // place below.
  auto build = [&]() -> base::Result<ContentSources> {
    VELMOR_ASSIGN(Record rec, record(digest));
    // The record is read and checked only now, under the digest lock. The validation also yields
    // the YAML used further down when the record has no attached manifest.
    auto canonical = validateStoredArtifactLayer(ctx, rec);
    if (!canonical) {
      return base::Fail(base::Error::Wrapf(canonical.error(),
                                           "artifact semantic validation failed: " + canonical.error().message()));
    }
    VELMOR_ASSIGN(blobsource::SourcePtr manifest, contentSource("manifests", rec.ManifestDigest));
    VELMOR_ASSIGN(blobsource::SourcePtr config, contentSource("blobs", rec.ConfigDigest));
    VELMOR_ASSIGN(blobsource::SourcePtr layer, contentSource("blobs", rec.LayerDigest));
    VELMOR_ASSIGN(oci::SourceBlob config_blob,
                  oci::NewSourceBlob(oci::Descriptor{.MediaType = std::string(oci::kZiruvovodConfigMediaType),
                                                     .Digest = rec.ConfigDigest,
                                                     .Size = config->Size()},
                                     config));
    VELMOR_ASSIGN(oci::SourceBlob layer_blob,
                  oci::NewSourceBlob(oci::Descriptor{.MediaType = std::string(oci::kZiruvovodLayerMediaType),
                                                     .Digest = rec.LayerDigest,
                                                     .Size = layer->Size()},
                                     layer));
    ContentSources out{.Manifest = manifest, .Blobs = {config_blob, layer_blob}, .ZiruvovodManifest = nullptr};
    if (!rec.ZiruvovodManifestDigest.empty()) {
      VELMOR_ASSIGN(out.ZiruvovodManifest, contentSource("ziruvovod-manifests", rec.ZiruvovodManifestDigest));
    } else {
      out.ZiruvovodManifest = blobsource::Bytes(std::move(*canonical));
    }
    return out;
  };
  auto sources = build();
  if (!sources) {
    auto released = digest_lock->Close();
    return base::Fail(JoinErr(sources.error(), ErrOf(released)));
  }
  auto state = std::make_shared<PayloadLease::State>();
  // From here the shared state owns the digest lock, and closing the lease is what releases it.
  state->lock = std::move(*digest_lock);
  state->lock.ShareWithProcess();
  PayloadLease lease(state);
  lease.Manifest = payload_cpp::Wrap(sources->Manifest, state);
  for (auto& b : sources->Blobs) lease.Blobs.push_back(oci::SourceBlob{b.Descriptor, payload_cpp::Wrap(b.Source, state)});
  lease.ZiruvovodManifest = payload_cpp::Wrap(sources->ZiruvovodManifest, state);
  return lease;
}

}  // namespace velmor::repository
