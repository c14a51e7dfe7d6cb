// Official signatures: an envelope made with the service's official key
// over an artifact's digest, verified against a keyring; the program is
// built with the trusted key in DefaultKeyring.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::officialsig {

inline constexpr std::string_view kMediaType = "application/vnd.ferrowick.official-signature.v1+json";

struct Envelope {
  int64_t SpecVersion = 0;
  std::string SubjectDigest;
  std::string KeyID;
  std::string SignedAt;
  std::string Signature;
  bool operator==(const Envelope&) const = default;
};

// Key id -> 32-byte Ed25519 public key; keys of any other length count as
// absent.
using Keyring = std::map<std::string, std::string, std::less<>>;

// A lenient read, then "missing specVersion" and "official signature
// envelope incomplete". Every non-zero specVersion parses.
base::Result<Envelope> ParseEnvelope(std::string_view data);

// Verifies the envelope for the digest the caller holds.
base::Status Verify(const Envelope& envelope, std::string_view subjectDigest, const Keyring& keyring);

// The label line, then the trimmed digest, key id and signed-at text, each
// followed by a line feed.
std::string SigningMessage(std::string_view subjectDigest, std::string_view keyID, std::string_view signedAt);

// The five keys in order, compact; the form the repository stores.
std::string MarshalEnvelope(const Envelope& envelope);

// The built-in keyring, built on first use from the values the program
// was configured with.
const Keyring& DefaultKeyring();

}  // namespace velmor::officialsig
