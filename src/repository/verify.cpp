#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "oci/digest.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace verify_cpp {

// No content file is hashed beyond this.
constexpr int64_t kVerificationLimit = 268435456;

}  // namespace verify_cpp

base::Status Repository::verifyContent(std::string_view kind, std::string_view digest) const {
  const std::string path = std::string(kind) + "/" + Key(digest);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  // Without blocking: a pipe planted at the path must not hang the check.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("repository content is not a regular file");
  VELMOR_ASSIGN(std::string parsed, oci::ParseDigest(digest));
  auto colon = parsed.find(':');
  std::string algo = parsed.substr(0, colon);
  base::HashAlgorithm a = algo == "sha512"   ? base::HashAlgorithm::kSha512
                          : algo == "sha384" ? base::HashAlgorithm::kSha384
                                             : base::HashAlgorithm::kSha256;
  base::Hasher h(a);
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", path, errno));
    }
    if (n == 0) break;
    total += n;
    if (total > verify_cpp::kVerificationLimit) return base::Fail("content exceeds verification limit");
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (base::HexEncode(h.Final()) != parsed.substr(colon + 1)) return base::Fail("digest mismatch");
  return base::Ok();
}

VerifyResult Repository::Verify(const base::Context& ctx, const Record& rec) const { return verifyInto(ctx, rec, -1); }

VerifyResult Repository::verifyInto(const base::Context& ctx, const Record& rec, int dest) const {
  VerifyResult out;
  auto loaded = record(rec.Digest);
  if (!loaded) {
    out.Corrupt.push_back(rec.Digest);
    return out;
  }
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
    if (digest == &loaded->LayerDigest || digest->empty()) continue;
    if (!verifyContent(kind, *digest)) others = false;
  }
  if (others) {
    if (validateStoredArtifactLayer(ctx, *loaded, dest)) return out;
    check("blobs", loaded->LayerDigest);
    if (out.ok()) out.Corrupt.push_back(rec.Digest);
    return out;
  }
  for (const auto& [kind, digest] : parts) check(kind, *digest);
  return out;
}

}  // namespace velmor::repository
