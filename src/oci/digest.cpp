/*
 * Makes and checks content digests in text form. ParseDigest and VerifyDigest both leave the
 * syntax to ocigrammar::CheckDigest, so a text refused by one is refused by the other.
 */
#include "oci/digest.h"

#include "base/crypto.h"
#include "base/text.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::oci {

std::string Digest(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

base::Result<std::string> ParseDigest(std::string_view digest) {
  if (!ocigrammar::CheckDigest(digest)) return base::Failf("invalid or unsupported digest {}", base::Quote(digest));
  return std::string(digest);
}

base::Status VerifyDigest(std::string_view data, std::string_view expected) {
  auto algorithm = ocigrammar::CheckDigest(expected);
  if (!algorithm) {
    return base::Fail(base::Error::Wrapf(
        algorithm.error(), fmt::format("invalid digest {}: {}", base::Quote(expected), algorithm.error().message())));
  }
  // The algorithm comes from the check above; the comparison is of the exact text, prefix
  // included.
  if (ocigrammar::DigestOf(*algorithm, data) != expected) return base::Failf("digest mismatch for {}", expected);
  return base::Ok();
}

}  // namespace velmor::oci
