// A test signer over the openssl tool: Ed25519 keys from `openssl genpkey`,
// signatures from `openssl pkeyutl -sign -rawin`, and the signature
// documents the service would publish, with messages built here on their
// own so that they check the verifiers' construction. Failures fail the
// running test.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/tempdir.h"

namespace velmor::testing {

class TestSigner {
 public:
  // A fresh key.
  TestSigner();

  // 32 raw bytes, and their standard base64.
  const std::string& PublicKey() const { return public_key_; }
  std::string PublicKeyBase64() const;

  // The 64-byte pure Ed25519 signature of message.
  std::string Sign(std::string_view message) const;
  std::string SignBase64(std::string_view message) const;

 private:
  std::shared_ptr<TempDir> dir_;
  std::string key_path_;
  std::string public_key_;
};

// The fields of one namespace signature and its trust bundle.
struct NamespaceFields {
  std::string Registry = "registry.example.test";
  std::string Repository = "team/reviewer";
  std::string Namespace = "team";
  std::string TeamID = "team_123";
  std::string SubjectDigest;
  std::string KeyID = "ns-key-1";
  std::string SignedAt = "2026-12-01T10:00:00Z";
  std::string IssuedAt = "2026-11-01T09:00:00Z";
  std::string RootKeyID = "root-1";
};

// The trust bundle in which root delegates nsKey, signed by root over the
// trust message that starts with trustLabel.
std::string SignedTrustBundle(const TestSigner& root, const TestSigner& nsKey, const NamespaceFields& f,
                              std::string_view trustLabel);
// The namespace signature envelope, signed by nsKey over the message that
// starts with signatureLabel.
std::string SignedNamespaceEnvelope(const TestSigner& nsKey, const NamespaceFields& f,
                                    std::string_view signatureLabel);
// An official signature envelope (specVersion 1) signed by key; the label
// is the 29 characters without their line feed.
std::string SignedOfficialEnvelope(const TestSigner& key, std::string_view subjectDigest, std::string_view keyID,
                                   std::string_view signedAt, std::string_view officialLabel);

}  // namespace velmor::testing
