// Namespace signatures: the envelope that binds an artifact to a team's
// namespace key, the trust bundle in which the service's root delegates
// that key, and the verification of the chain root -> namespace key ->
// artifact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::namespacesig {

inline constexpr std::string_view kEnvelopeMediaType = "application/vnd.ferrowick.namespace-signature.v1+json";
inline constexpr std::string_view kTrustBundleMediaType = "application/vnd.ferrowick.namespace-trust.v1+json";

struct Envelope {
  int64_t SpecVersion = 0;
  std::string MediaType;
  std::string Registry;
  std::string Repository;
  std::string Namespace;
  std::string TeamID;
  std::string SubjectDigest;
  std::string KeyID;
  std::string SignedAt;
  std::string Signature;
  bool operator==(const Envelope&) const = default;
};

struct TrustBundle {
  int64_t SpecVersion = 0;
  std::string MediaType;
  std::string Namespace;
  std::string TeamID;
  std::string KeyID;
  std::string PublicKey;
  std::string IssuedAt;
  std::string RootKeyID;
  std::string Signature;
  bool operator==(const TrustBundle&) const = default;
};

// The service's namespace-signing root, as fetched for each verification.
struct Root {
  std::string KeyID;
  std::string PublicKey;  // standard base64 of 32 bytes
};

// Lenient reads (unknown keys ignored, names matched without regard to
// case), then the form checks.
base::Result<Envelope> ParseEnvelope(std::string_view data);
base::Result<TrustBundle> ParseTrustBundle(std::string_view data);

// Verifies root -> bundle -> envelope for the artifact the caller holds.
base::Status Verify(std::string_view registry, std::string_view repository, std::string_view subjectDigest,
                    const Envelope& envelope, const TrustBundle& bundle, const Root& root);

// The signed messages: the domain label, then the covered fields as they
// stand, one per line, no final line feed.
std::string TrustMessage(const TrustBundle& bundle);
std::string SignatureMessage(const Envelope& envelope);

}  // namespace velmor::namespacesig
