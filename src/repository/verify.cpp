// Verification of stored content against the digests records name, and the
// whole-repository check built on it. Nothing here takes a lock or writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "oci/digest.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace verify_cpp {

constexpr std::size_t kHashBuffer = 1 << 16;

// Expects a digest that oci::ParseDigest has accepted, with its colon present. For "sha256:ab12"
// it returns kSha256 and sets hex to "ab12". hex points into the argument, which must outlive it.
base::Result<base::HashAlgorithm> AlgorithmOf(std::string_view digest, std::string_view* hex) {
  auto colon = digest.find(':');
  std::string_view alg = digest.substr(0, colon);
  *hex = digest.substr(colon + 1);
  if (alg == "sha256") return base::HashAlgorithm::kSha256;
  if (alg == "sha384") return base::HashAlgorithm::kSha384;
  if (alg == "sha512") return base::HashAlgorithm::kSha512;
  return base::Failf("invalid or unsupported digest {}", base::Quote(digest));
}

// An intact record therefore prints "Missing":null,"Corrupt":null.
base::JSON ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return base::JSON(list);
}

}  // namespace verify_cpp

// Succeeds only if the file under kind hashes to digest. Its errors matter to verifyInto, which
// files a not-exist error under Missing and any other under Corrupt.
base::Status Repository::verifyContent(std::string_view kind, std::string_view digest) const {
  const std::string path = std::string(kind) + "/" + Key(digest);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  // O_NONBLOCK lets the open return on a pipe that has no writer, and O_NOFOLLOW refuses a
  // symbolic link as the last component. The type is then checked on the open descriptor, so the
  // file examined is the file read.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  VELMOR_ASSIGN(std::string parsed, oci::ParseDigest(digest));
  std::string_view hex;
  VELMOR_ASSIGN(base::HashAlgorithm alg, verify_cpp::AlgorithmOf(parsed, &hex));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  // A pipe or device planted there would block or never end.
  if (!S_ISREG(st.st_mode)) return base::Fail("repository content is not a regular file");
  base::Hasher hasher(alg);
  auto buffer = std::make_unique<char[]>(verify_cpp::kHashBuffer);
  int64_t total = 0;
  while (total <= kVerificationLimit) {
    // Asks for at most one byte beyond the limit. After 4096 full buffers total equals the
    // 268435456 limit and want is 1: end of file there means the size is just allowed, while one
    // more byte ends the loop and is reported below.
    std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(verify_cpp::kHashBuffer, kVerificationLimit + 1 - total));
    ssize_t n = ::read(fd.get(), buffer.get(), want);
    if (n < 0) {
      // An interrupted read delivered nothing, so the hash and total are unchanged and the call
      // can be repeated.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    total += n;
  }
  if (total > kVerificationLimit) return base::Fail("content exceeds verification limit");
  // HexEncode's text is compared as it stands, so both sides need the same letter case.
  if (base::HexEncode(hasher.Final()) != hex) return base::Fail("digest mismatch");
  VELMOR_TRY(fd.Close());
  return root.Close();
}

VerifyResult Repository::Verify(const base::Context& ctx, const Record& rec) const { return verifyInto(ctx, rec, -1); }

// dest is handed on to the layer check; Verify passes -1. An ok result means that the record
// loaded, the other content files matched their digests and the layer check passed.
VerifyResult Repository::verifyInto(const base::Context& ctx, const Record& rec, int dest) const {
  VerifyResult out;
  // The digests checked below come from the stored record, not from the caller's copy. If it does
  // not load there is no list to go through, so the record's own digest stands for the failure.
  auto loaded = record(rec.Digest);
  if (!loaded) {
    out.Corrupt.push_back(rec.Digest);
    return out;
  }
  // This order is the order of digests in the result.
  const std::pair<const char*, const std::string*> parts[] = {{"manifests", &loaded->ManifestDigest},
                                                              {"blobs", &loaded->ConfigDigest},
                                                              {"blobs", &loaded->LayerDigest},
                                                              {"ziruvovod-manifests", &loaded->ZiruvovodManifestDigest}};
  auto check = [&](const char* kind, const std::string& digest) {
    if (digest.empty()) return;
    auto st = verifyContent(kind, digest);
    if (st) return;
    (base::IsNotExist(st.error()) ? out.Missing : out.Corrupt).push_back(digest);
  };
  // The layer is hashed by the layer check itself, from the same read
  // that extracts it; it is hashed on its own only to place a failure.
  bool others = true;
  for (const auto& [kind, digest] : parts) {
    // Compares addresses, not text: it skips the layer's entry itself, so a config that happened
    // to have the same digest would still be checked.
    if (digest == &loaded->LayerDigest || digest->empty()) continue;
    if (!verifyContent(kind, *digest)) others = false;
  }
  if (others) {
    // Reached only when the other files are intact, so a layer is not extracted for a record
    // already known to be damaged.
    if (validateStoredArtifactLayer(ctx, *loaded, dest)) return out;
    check("blobs", loaded->LayerDigest);
    // The layer's bytes match their digest but its contents were refused, so no single file is to
    // blame and the record is named instead.
    if (out.ok()) out.Corrupt.push_back(rec.Digest);
    return out;
  }
  // Goes through all the parts again, this time sorting each failure into Missing or Corrupt. The
  // layer is only hashed here, not checked as a package.
  for (const auto& [kind, digest] : parts) check(kind, *digest);
  return out;
}

// Damage to a record's content ends up in the report with Healthy false, while a scan, reference
// or alias failure returns an error and no report at all.
base::Result<CheckReport> Repository::CheckAll(const base::Context& ctx) const {
  CheckReport report;
  // Already fails if a reference points to a record that does not load, before any content is
  // hashed.
  VELMOR_ASSIGN(report.References, referenceSnapshotMode(false));
  VELMOR_ASSIGN(std::vector<Record> records, scanAllRecords());
  for (const auto& rec : records) {
    // Looked at between records only, so cancelling here waits for the current Verify to return.
    if (ctx.Done()) return base::Fail(ctx.Err());
    VerifyResult v = Verify(ctx, rec);
    std::sort(v.Missing.begin(), v.Missing.end());
    std::sort(v.Corrupt.begin(), v.Corrupt.end());
    if (!v.ok()) report.Healthy = false;
    report.Records.push_back(RecordCheck{rec.Digest, std::move(v.Missing), std::move(v.Corrupt)});
  }
  // Hashing may have taken long and no lock is held, so the targets from the snapshot are loaded
  // once more before the report is returned.
  for (const auto& [ref, digest] : report.References) {
    if (auto loaded = loadRecordMode(digest, true, false); !loaded) {
      return base::Fail(base::Error::Wrapf(loaded.error(), "reference target corrupt or missing: " + loaded.error().message()));
    }
  }
  VELMOR_TRY(checkAliases());
  return report;
}

std::string EncodeCheckReport(const CheckReport& report) {
  base::JSON v = base::JSON::object();
  if (report.Records.empty()) {
    // Set in both branches before the other keys, so "records" comes first in the output whether
    // or not there are any.
    v["records"] = nullptr;
  } else {
    base::JSON list = base::JSON::array();
    for (const auto& r : report.Records) {
      base::JSON item = base::JSON::object();
      item["digest"] = r.Digest;
      item["Missing"] = verify_cpp::ListOrNull(r.Missing);
      item["Corrupt"] = verify_cpp::ListOrNull(r.Corrupt);
      list.push_back(std::move(item));
    }
    v["records"] = std::move(list);
  }
  v["references"] = base::SortedObject(report.References);
  v["healthy"] = report.Healthy;
  return base::Write(v);
}

}  // namespace velmor::repository
