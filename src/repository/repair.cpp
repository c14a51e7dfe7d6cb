// Repair: damaged or missing content files of records rewritten from
// verified replacement sources the caller hands in. Records, markers,
// references and journals are never touched.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "oci/manifest.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace repair_cpp {

constexpr int64_t kManifestLimit = 4194304;
constexpr int64_t kSmallLimit = 1048576;

// What a content file must satisfy: the directory it lives in, its exact size, or -1 when no
// descriptor states one, and the upper bound in bytes.
struct Expectation {
  std::string kind;
  int64_t size = -1;
  int64_t limit = 0;
};

// Reads the stored manifest to learn the sizes of the other files, so the manifest must already be
// intact. repairLocked therefore repairs it before calling this.
base::Result<std::map<std::string, Expectation>> Expectations(const Repository& repo, const Record& rec) {
  VELMOR_ASSIGN(std::string bytes, repo.readLimit("manifests/" + Key(rec.ManifestDigest), kMetadataReadLimit));
  VELMOR_ASSIGN(oci::Manifest m, oci::DecodeManifest(bytes));
  // Sizes are taken from the manifest only if it describes exactly one layer and the same config
  // and layer digests as the record.
  if (m.Layers.size() != 1 || m.Config.Digest != rec.ConfigDigest || m.Layers[0].Digest != rec.LayerDigest) {
    return base::Fail("canonical manifest descriptors conflict with record");
  }
  std::map<std::string, Expectation> out;
  out[rec.ManifestDigest] = {"manifests", -1, kManifestLimit};
  out[rec.ConfigDigest] = {"blobs", m.Config.Size, kSmallLimit};
  out[rec.LayerDigest] = {"blobs", m.Layers[0].Size, kLayerLimit};
  if (!rec.ZiruvovodManifestDigest.empty()) out[rec.ZiruvovodManifestDigest] = {"ziruvovod-manifests", -1, kSmallLimit};
  for (const auto& [digest, e] : out) {
    // The range starts at -1 because that means "size unknown". A config of 1048577 bytes is
    // refused, being one over kSmallLimit.
    if (e.size < -1 || e.size > e.limit) return base::Failf("canonical descriptor {} has invalid size {}", digest, e.size);
  }
  return out;
}

// Reports either the full length or 0 with the error, never a partial count. It borrows the
// descriptor, which must stay open until the copy ends.
blobsource::WriteFunc RepairWriter(int fd) {
  return [fd](std::string_view data) -> std::pair<std::size_t, base::Error> {
    auto st = base::WriteAll(fd, data);
    if (!st) return {0, st.error()};
    return {data.size(), base::Error()};
  };
}

}  // namespace repair_cpp

// Writes the source to a temporary name beside the target and moves it into place only after a
// complete, verified copy. The caller holds the content lock of the digest.
base::Status Repository::replaceSource(std::string_view kind, const blobsource::Source& source) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(std::string nonce, Nonce());
  const std::string temp = std::string(kind) + "/.repair-" + nonce;
  const std::string target = std::string(kind) + "/" + Key(source.Digest());
  base::Error err;
  {
    auto fd = root.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
      err = fd.error();
    } else {
      err = ErrOf(rootreplace::Failpoint("write"));
      if (err.empty()) err = ErrOf(CopyVerifiedSource(repair_cpp::RepairWriter(fd->get()), source));
      // Closed whether or not the copy worked. A close error counts as a failed write and keeps
      // the temporary file from replacing the target.
      err = JoinErr(err, ErrOf(fd->Close()));
      if (err.empty()) err = ErrOf(rootreplace::Mutable(root, temp, target));
      if (!err.empty()) {
        auto rm = root.Unlink(temp);
        // The name may already be gone if the move failed late, so "not exist" is no additional
        // error.
        if (!rm && !base::IsNotExist(rm.error())) err = JoinErr(err, rm.error());
      }
    }
  }
  err = JoinErr(err, ErrOf(root.Close()));
  if (!err.empty()) return base::Fail(err);
  return base::Ok();
}

base::Status Repository::repairComponent(const base::Context& ctx, std::string_view digest, const RepairSources& sources,
                                         std::string_view kind, int64_t size, int64_t limit) const {
  auto it = sources.find(std::string(digest));
  // The map key alone is not enough: the source itself must report the same digest.
  if (it == sources.end() || it->second == nullptr || it->second->Digest() != digest) {
    return base::Failf("verified repair source missing for {}", digest);
  }
  const blobsource::Source& source = *it->second;
  const int64_t have = source.Size();
  // With a stated size of 500, a source of 499 bytes is refused before any lock is taken or file
  // written. With -1 only the limit applies.
  if (have < 0 || have > limit || (size >= 0 && have != size)) {
    return base::Failf("repair source {} has invalid size {}", digest, have);
  }
  // The order check grants a content lock only under the lifecycle lock with nothing else held, so
  // components are repaired one after another.
  VELMOR_ASSIGN(HeldLock content, lock(ctx, LockKind::kContent, digest));
  base::Error err = ErrOf(replaceSource(kind, source));
  // Checks the stored file again after the move, still under the content lock.
  if (err.empty()) err = ErrOf(verifyContent(kind, digest));
  if (!err.empty()) return base::Fail(JoinErr(err, ErrOf(content.Close())));
  return content.Close();
}

// Needs the lifecycle lock held by the caller. Yields true if at least one file was rewritten and
// false if all were intact. An error may come after some files were already replaced.
base::Result<bool> Repository::repairLocked(const base::Context& ctx, const RepairSources& sources,
                                            const Record& rec) const {
  VELMOR_ASSIGN(Record loaded, loadRecordMetadataMode(rec.Digest, true, false));
  bool repaired = false;
  if (!verifyContent("manifests", loaded.ManifestDigest)) {
    VELMOR_TRY(repairComponent(ctx, loaded.ManifestDigest, sources, "manifests", -1, repair_cpp::kManifestLimit));
    repaired = true;
  }
  VELMOR_ASSIGN(auto expectations, repair_cpp::Expectations(*this, loaded));
  // The manifest was handled above, and only the files it describes remain.
  expectations.erase(loaded.ManifestDigest);
  for (const auto& [digest, e] : expectations) {
    if (verifyContent(e.kind, digest)) continue;
    VELMOR_TRY(repairComponent(ctx, digest, sources, e.kind, e.size, e.limit));
    repaired = true;
  }
  VELMOR_ASSIGN(Record full, record(loaded.Digest));
  // Runs even when nothing was rewritten, so matching digests alone do not make a record pass.
  if (auto st = validateStoredArtifactLayer(ctx, full); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "artifact semantic validation failed after repair: " + st.error().message()));
  }
  return repaired;
}

base::Status Repository::Repair(const base::Context& ctx, const Record& rec, const RepairSources& sources) const {
  VELMOR_ASSIGN(HeldLock lifecycle, lock(ctx, LockKind::kLifecycle));
  auto repaired = repairLocked(ctx, sources, rec);
  // Released by hand and not by the destructor, which would drop a release error.
  auto release = lifecycle.Close();
  if (!repaired) return base::Fail(JoinErr(repaired.error(), ErrOf(release)));
  return release;
}

// A record that cannot be repaired does not stop the run or make the status fail. Callers must
// look at Unresolved as well as the status.
std::pair<RepairReport, base::Status> Repository::RepairAll(const base::Context& ctx, const RepairSources& sources) const {
  RepairReport report;
  auto lifecycle = lock(ctx, LockKind::kLifecycle);
  if (!lifecycle) return {RepairReport{}, base::Fail(lifecycle.error())};
  auto records = scanRecordsMode(false, false);
  if (!records) {
    auto release = lifecycle->Close();
    return {RepairReport{}, base::Fail(JoinErr(records.error(), ErrOf(release)))};
  }
  for (const auto& rec : *records) {
    auto repaired = repairLocked(ctx, sources, rec);
    if (!repaired) {
      // Only the digest is kept, not the error. Records that were intact appear in neither list.
      report.Unresolved.push_back(rec.Digest);
    } else if (*repaired) {
      report.Repaired.push_back(rec.Digest);
    }
  }
  std::sort(report.Repaired.begin(), report.Repaired.end());
  std::sort(report.Unresolved.begin(), report.Unresolved.end());
  // Done while the lifecycle lock is still held, and also when some records stayed unresolved. If
  // it fails, the report is still returned beside the error.
  base::Error err = ErrOf(rebuildAliases());
  err = JoinErr(err, ErrOf(lifecycle->Close()));
  if (!err.empty()) return {std::move(report), base::Fail(err)};
  return {std::move(report), base::Ok()};
}

}  // namespace velmor::repository
