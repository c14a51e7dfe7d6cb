// Equivalent manifests: one package's manifest bytes named by a second
// digest (another algorithm), committed as a record of its own that shares
// every content file but the manifest and points at the canonical record.
#include "oci/digest.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace equivalent_cpp {

// Puts the context and ": " before the cause's own text, so a caller can recognise the failed step
// by the start of the message. The cause is still passed along as the wrapped error.
base::Error Wrapf(const base::Error& cause, std::string_view context) {
  return base::Error::Wrapf(cause, std::string(context) + ": " + cause.message());
}

}  // namespace equivalent_cpp

// Returns the source record when both digests are equal, the record already stored for the target
// when it matches, and otherwise the record that importData commits. The work sits in a lambda so
// that every early return reaches the single lock release at the end.
base::Result<Record> Repository::CommitEquivalentManifest(const base::Context& ctx, std::string_view source,
                                                          std::string_view target, std::string_view bytes) const {
  using equivalent_cpp::Wrapf;
  if (bytes.empty() || bytes.size() > kMetadataReadLimit) return base::Fail("manifest must be between 1 byte and 4 MiB");
  VELMOR_TRY(init());
  VELMOR_ASSIGN(HeldLock lifecycle, lock(ctx, LockKind::kLifecycle));
  auto run = [&]() -> base::Result<Record> {
    // Runs under the lifecycle lock and before the first record is read, so the lookups below see
    // the state that recovery leaves.
    VELMOR_TRY(recoverImportsLocked());
    VELMOR_ASSIGN(Record src, record(source));
    if (src.Digest != source || src.ManifestDigest != source) {
      return base::Fail("source manifest identity conflicts with committed record");
    }
    if (auto st = validateStoredArtifactLayer(ctx, src); !st) {
      return base::Fail(Wrapf(st.error(), "source artifact semantic validation failed"));
    }
    // Together with the target check below, this proves equivalence: one byte string must match
    // both digests. The target alone would not tie the bytes to the source package.
    if (auto st = oci::VerifyDigest(bytes, src.ManifestDigest); !st) {
      return base::Fail(Wrapf(st.error(), "source manifest bytes mismatch"));
    }
    if (auto st = oci::VerifyDigest(bytes, target); !st) return base::Fail(Wrapf(st.error(), "target manifest bytes mismatch"));
    if (target == source) return src;
    // Links stay one level deep: if B already points at A, committing C from B gives C a link to
    // A, not to B.
    std::string link = src.CanonicalAliasDigest.empty() ? src.Digest : src.CanonicalAliasDigest;
    if (auto st = verifyContent("blobs", src.LayerDigest); !st) return base::Fail(Wrapf(st.error(), "verify committed layer"));
    auto existing = record(target);
    if (existing) {
      auto stored = read("manifests/" + Key(existing->ManifestDigest));
      if (!stored) return base::Fail(Wrapf(stored.error(), "read existing target manifest"));
      // The link is left out of the comparison, so a stored target with another canonical digest
      // still counts as equivalent.
      if (existing->Digest == target && existing->ManifestDigest == target && existing->Name == src.Name &&
          existing->Version == src.Version && existing->ConfigDigest == src.ConfigDigest &&
          existing->LayerDigest == src.LayerDigest && existing->ZiruvovodManifestDigest == src.ZiruvovodManifestDigest &&
          *stored == bytes) {
        return *existing;
      }
      return base::Fail("existing target record is not semantically equivalent");
    }
    // Only a missing record clears the way for a commit; any other read failure ends the call.
    if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());
    auto config = readLimit("blobs/" + Key(src.ConfigDigest), kConfigReadLimit);
    if (!config) return base::Fail(Wrapf(config.error(), "read committed config"));
    std::string yaml;
    if (!src.ZiruvovodManifestDigest.empty()) {
      auto y = readLimit("ziruvovod-manifests/" + Key(src.ZiruvovodManifestDigest), kConfigReadLimit);
      if (!y) return base::Fail(Wrapf(y.error(), "read committed ziruvovod manifest"));
      yaml = std::move(*y);
    }
    // The opener owns a copy of the bytes, so opening the source does not depend on the caller's
    // view.
    auto manifest_source = blobsource::New(static_cast<int64_t>(bytes.size()), std::string(target),
                                           [copy = std::string(bytes)]() { return blobsource::Bytes(copy)->Open(); });
    if (!manifest_source) return base::Fail(manifest_source.error());
    if (auto st = putSource(ctx, "manifests", **manifest_source); !st) {
      return base::Fail(Wrapf(st.error(), "persist target manifest"));
    }
    // When the source is an alias of A and the target is A itself, the link would make the record
    // point at itself, so it is cleared.
    if (link == target) link.clear();
    // The layer goes in by digest alone, which is why its stored blob was verified above.
    return importData(ctx, true,
                      ImportRequest{.Reference = "",
                                    .Name = src.Name,
                                    .Version = src.Version,
                                    .Manifest = std::string(bytes),
                                    .Config = std::move(*config),
                                    .ZiruvovodManifest = std::move(yaml),
                                    .ManifestDigest = std::string(target),
                                    .ConfigDigest = src.ConfigDigest,
                                    .LayerDigest = src.LayerDigest,
                                    .ZiruvovodManifestDigest = src.ZiruvovodManifestDigest,
                                    .CanonicalAliasDigest = link});
  };
  auto result = run();
  auto release = lifecycle.Close();
  if (!result) return base::Fail(JoinErr(result.error(), ErrOf(release)));
  // A failed release is reported even though the commit went through; repeating the call then
  // finds the stored target and returns it.
  if (!release) return base::Fail(release.error());
  return result;
}

}  // namespace velmor::repository
