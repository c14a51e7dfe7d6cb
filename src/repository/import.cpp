// The import commit: verified content already in place becomes a committed
// record, an optional reference and updated alias indexes, under an
// import journal that undoes exactly what this import created.
#include "base/text.h"
#include "oci/digest.h"
#include "pack/artifact.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace import_cpp {

// The step that makes an import final; a failure after the name went
// (the directory flush) writes the journal again so that the roll-back
// that follows stays recoverable.
struct Commit {
  const Repository& repo;
  ImportJournal journal;
  bool journal_on_disk = false;

  base::Error RollBack(base::Error cause) {
    if (!journal_on_disk) {
      if (auto st = repo.saveImportJournal(journal); !st) return JoinErr(std::move(cause), st.error());
      journal_on_disk = true;
    }
    return JoinErr(std::move(cause), ErrOf(repo.rollbackImportJournal(journal)));
  }
};

}  // namespace import_cpp

base::Result<Record> Repository::ImportPacked(const base::Context& ctx, const pack::Artifact& artifact,
                                              std::string_view reference) const {
  VELMOR_ASSIGN(std::vector<oci::SourceBlob> blobs, artifact.Sources());
  SourceImport in{.Reference = std::string(reference),
                  .Name = artifact.ManifestName,
                  .Version = artifact.Version,
                  .Manifest = blobsource::Bytes(artifact.Manifest),
                  .ZiruvovodManifest = blobsource::Bytes(artifact.ZiruvovodManifest),
                  .Blobs = std::move(blobs)};
  return ImportSources(ctx, in);
}

base::Result<Record> Repository::importData(const base::Context& ctx, bool lifecycle_held,
                                            const ImportRequest& req) const {
  VELMOR_TRY(init());
  HeldLock life;
  if (!lifecycle_held) {
    VELMOR_ASSIGN(life, lock(ctx, LockKind::kLifecycle));
  }
  for (auto [bytes, digest, label] : {std::tuple{&req.Manifest, &req.ManifestDigest, "manifest"},
                                      std::tuple{&req.Config, &req.ConfigDigest, "config"},
                                      std::tuple{&req.ZiruvovodManifest, &req.ZiruvovodManifestDigest, "ziruvovod manifest"}}) {
    if (bytes->empty()) continue;
    if (digest->empty()) return base::Failf("{} digest missing", label);
    if (auto st = oci::VerifyDigest(*bytes, *digest); !st) {
      return base::Wrapped(st.error(), fmt::format("{} digest mismatch", label));
    }
  }
  VELMOR_ASSIGN(std::string canonical, canonicalRef(req.Reference));
  VELMOR_ASSIGN(Record rec, DeriveRecord(req.Manifest, req.Config, req.ZiruvovodManifest, req.ManifestDigest,
                                         req.ConfigDigest, req.ZiruvovodManifestDigest));
  if (rec.Name != req.Name || rec.Version != req.Version) return base::Fail("caller identity conflicts with artifact");
  if (!req.CanonicalAliasDigest.empty()) {
    if (req.CanonicalAliasDigest == rec.Digest) return base::Fail("canonical alias digest must differ from record digest");
    if (auto st = oci::VerifyDigest(req.Manifest, req.CanonicalAliasDigest); !st) {
      return base::Wrapped(st.error(), "canonical alias digest mismatch");
    }
    rec.CanonicalAliasDigest = req.CanonicalAliasDigest;
  }
  std::string current;
  if (!canonical.empty()) {
    auto d = referenceDigest(canonical);
    if (d) {
      current = *d;
    } else if (!base::IsNotExist(d.error())) {
      return base::Fail(d.error());
    }
    if (!current.empty() && current != rec.Digest) return base::Fail(ErrReferenceChanged());
  }
  VELMOR_ASSIGN(HeldLock digest_lock, lock(ctx, LockKind::kDigest, rec.Digest));
  const std::string encoded = EncodeRecord(rec);
  const std::string k = Key(rec.Digest);
  const std::string record_path = "records/" + k + ".json";
  const std::string commit_path = "commits/" + k + ".json";
  auto present = [&](const std::string& path) -> base::Result<std::optional<std::string>> {
    auto r = read(path);
    if (r) return std::optional<std::string>(std::move(*r));
    if (base::IsNotExist(r.error())) return std::optional<std::string>();
    return base::Fail(r.error());
  };
  VELMOR_ASSIGN(auto record_before, present(record_path));
  VELMOR_ASSIGN(auto commit_before, present(commit_path));
  import_cpp::Commit c{.repo = *this,
                       .journal = ImportJournal{.Version = 1,
                                                .Digest = rec.Digest,
                                                .Reference = canonical,
                                                .CreatedRecord = !record_before,
                                                .CreatedCommit = !commit_before,
                                                .CreatedReference = !canonical.empty() && current.empty()}};
  // A failed journal write may still have put the journal in place (its
  // directory flush failed): rolled back at once, it cannot hide a record
  // that was committed before from readers until the next recovery.
  c.journal_on_disk = true;
  if (auto st = saveImportJournal(c.journal); !st) return base::Fail(c.RollBack(st.error()));
  auto steps = [&]() -> base::Status {
    VELMOR_ASSIGN(auto rec_now, present(record_path));
    if (!rec_now) {
      VELMOR_TRY(atomicImmutable(record_path, encoded));
      // The flag was set when the journal was first written unless the
      // file vanished since; rewrite it only when it changes.
      if (!c.journal.CreatedRecord) {
        c.journal.CreatedRecord = true;
        VELMOR_TRY(saveImportJournal(c.journal));
      }
    } else if (*rec_now != encoded) {
      return base::Fail("immutable record conflicts with digest");
    }
    VELMOR_ASSIGN(auto commit_now, present(commit_path));
    if (!commit_now) {
      VELMOR_TRY(atomicImmutable(commit_path, rec.Digest));
      if (!c.journal.CreatedCommit) {
        c.journal.CreatedCommit = true;
        VELMOR_TRY(saveImportJournal(c.journal));
      }
    } else if (*commit_now != rec.Digest) {
      return base::Fail("commit marker conflict");
    }
    auto own = RecordAliases(rec, "");
    if (!canonical.empty()) {
      VELMOR_TRY(UpdateRefLocked(*this, ctx, canonical, current, rec.Digest, own));
    } else {
      VELMOR_TRY(updateAliasesFor(own, {rec.Digest}));
    }
    bool removed = false;
    auto st = RemoveJournalDurably(*this, ImportJournalPath(rec.Digest, canonical), &removed);
    if (removed) c.journal_on_disk = false;
    return st;
  };
  if (auto st = steps(); !st) return base::Fail(c.RollBack(st.error()));
  return rec;
}

}  // namespace velmor::repository
