// What a managed package must prove before it is installed, and how its
// runtime comes out of it. The signature is Ed25519 over a short message
// that binds a fixed label, the version and the package's SHA-256, so a
// signed package cannot be served as another version; the key is the
// deployment's `installer-identity`, "ed25519:" and the base64 of 32 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::mdm {

inline constexpr std::string_view kPackageSignatureLabel = "velmor-mdm-package-v1";
// The extracted runtime may be this large.
inline constexpr int64_t kMaxRuntimeBytes = int64_t{128} << 20;

// label "\n" version "\n" lower-case hex SHA-256 "\n": the bytes signed.
std::string PackageSignedMessage(std::string_view version, std::string_view sha256_hex);

// Whether signature_b64 (standard base64 of 64 bytes, surrounding white
// space allowed) signs the package under the key of identity (the
// trimmed `installer-identity` line). Anything malformed is untrusted.
bool TrustedPackageSignature(std::string_view identity, std::string_view version, std::string_view sha256_hex,
                             std::string_view signature_b64);

// Extracts the package's only member, a regular file named "velmor", from
// the gzip tar open on package_fd (read from its start) into
// <incoming_dir>/velmor: created exclusively, never through a link, owned
// by root, mode 0755, at most kMaxRuntimeBytes. Any other member, or none,
// is refused; on failure nothing is left behind.
base::Status ExtractPackageRuntime(const base::Context& ctx, int package_fd, const std::string& incoming_dir);

}  // namespace velmor::mdm
