// Content digests: the one the system makes, and the checks of the ones it
// is given.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::oci {

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of data.
std::string Digest(std::string_view data);

// The digest unchanged when it passes the digest rule, else
// "invalid or unsupported digest %q".
base::Result<std::string> ParseDigest(std::string_view digest);

// Success when data hashes to expected (SHA-256, SHA-384 or SHA-512, as
// it names). "invalid digest %q: <reason>" for a malformed expected
// digest, "digest mismatch for <expected>" when the bytes differ.
base::Status VerifyDigest(std::string_view data, std::string_view expected);

}  // namespace velmor::oci
