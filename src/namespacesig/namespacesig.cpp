/*
 * Checks namespace signatures along a chain of two keys: a root key signs a trust bundle that
 * carries a namespace key, and that key signs an envelope naming one artifact by registry,
 * repository and digest. ParseEnvelope and ParseTrustBundle unmarshal JSON through the DecodeJSON
 * overloads and check the form only, not the signatures. Verify repeats the form checks, matches
 * the fields against the artifact and each other, then verifies the bundle before it uses the
 * bundle's key on the envelope. Both signed messages are rebuilt from the decoded fields, not
 * taken from the JSON text.
 */
#include "namespacesig/namespacesig.h"

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "namespacesig/namespacesig_build_values.h"

namespace velmor::namespacesig {

base::Status DecodeJSON(base::ObjectReader& r, Envelope& e) {
  r.Field("specVersion", e.SpecVersion);
  r.Field("mediaType", e.MediaType);
  r.Field("registry", e.Registry);
  r.Field("repository", e.Repository);
  r.Field("namespace", e.Namespace);
  r.Field("teamId", e.TeamID);
  r.Field("subjectDigest", e.SubjectDigest);
  r.Field("keyId", e.KeyID);
  r.Field("signedAt", e.SignedAt);
  r.Field("signature", e.Signature);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, TrustBundle& b) {
  r.Field("specVersion", b.SpecVersion);
  r.Field("mediaType", b.MediaType);
  r.Field("namespace", b.Namespace);
  r.Field("teamId", b.TeamID);
  r.Field("keyId", b.KeyID);
  r.Field("publicKey", b.PublicKey);
  r.Field("issuedAt", b.IssuedAt);
  r.Field("rootKeyId", b.RootKeyID);
  r.Field("signature", b.Signature);
  return r.Finish();
}

namespace {

const RE2& NamespaceComponentPattern() {
  // Static, so the pattern is compiled once. Each separator needs a lower-case letter or digit on
  // both sides: "my-team.app" matches, "-a" and "a--b" do not.
  static const RE2 re(R"([a-z0-9]+(?:[._-][a-z0-9]+)*)");
  return re;
}
const RE2& SubjectDigestPattern() {
  static const RE2 re(R"(sha256:[0-9a-f]{64})");
  return re;
}

bool NotBlank(std::string_view s) { return !base::TrimSpace(s).empty(); }

bool ValidNamespace(std::string_view s) { return RE2::FullMatch(s, NamespaceComponentPattern()); }

// Takes a lower-case host, with a port if need be, but no path, query, fragment or user part.
// Surrounding blanks pass here, yet Verify compares the field as it stands with a trimmed name, so
// they fail there.
bool ValidRegistry(std::string_view s) {
  const std::string t = base::TrimSpace(s);
  return !t.empty() && t == base::ToLower(t) && t.find_first_of("/?#@") == std::string::npos;
}

bool ValidRepository(std::string_view repository, std::string_view ns) {
  // The slash belongs to the prefix: for the namespace "acme", "acme/tools" passes and
  // "acme2/tools" does not.
  if (!repository.starts_with(std::string(ns) + "/")) return false;
  const std::vector<std::string> parts = base::Split(repository, "/");
  if (parts.size() < 2) return false;
  for (const auto& p : parts) {
    if (!ValidNamespace(p)) return false;
  }
  return true;
}

base::Result<std::string> DecodePublicKey(std::string_view text) {
  auto key = base::Base64Decode(text, base::Base64Variant::kStd);
  if (!key || key->size() != 32) return base::Fail("expected a 32-byte base64 Ed25519 key");
  return std::move(*key);
}

base::Result<std::string> DecodeSignature(std::string_view text) {
  auto sig = base::Base64Decode(text, base::Base64Variant::kStd);
  if (!sig || sig->size() != 64) return base::Fail("expected a 64-byte base64 Ed25519 signature");
  return std::move(*sig);
}

// Looks at the form only. The signature field is not examined here; Verify decodes it and checks
// its length.
base::Status ValidateEnvelope(const Envelope& e) {
  if (e.SpecVersion != 1 || e.MediaType != kEnvelopeMediaType) return base::Fail("unsupported namespace signature format");
  if (!ValidRegistry(e.Registry) || !ValidRepository(e.Repository, e.Namespace) || !ValidNamespace(e.Namespace) ||
      !NotBlank(e.TeamID) || !NotBlank(e.KeyID) || !NotBlank(e.SignedAt)) {
    return base::Fail("incomplete namespace signature");
  }
  if (!RE2::FullMatch(e.SubjectDigest, SubjectDigestPattern())) {
    return base::Fail("invalid namespace signature subject digest");
  }
  return base::Ok();
}

base::Status ValidateTrustBundle(const TrustBundle& b) {
  if (b.SpecVersion != 1 || b.MediaType != kTrustBundleMediaType) return base::Fail("unsupported namespace trust format");
  if (!ValidNamespace(b.Namespace) || !NotBlank(b.TeamID) || !NotBlank(b.KeyID) || !NotBlank(b.IssuedAt) ||
      !NotBlank(b.RootKeyID)) {
    return base::Fail("incomplete namespace trust bundle");
  }
  // Decoded only to refuse a malformed key early; the bytes are dropped, and Verify decodes the
  // key again when it needs it.
  if (auto key = DecodePublicKey(b.PublicKey); !key) {
    return base::Wrapped(key.error(), "invalid namespace public key");
  }
  return base::Ok();
}

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    // Puts a newline between lines and none at the end. The test is on what has been written so
    // far, so the first line must not be empty or its separator would be missing.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// The exact bytes the root key signs. Signer and verifier must agree on the fields and their
// order, so changing either makes existing signatures fail. The signature is left out, as it
// cannot cover itself.
std::string TrustMessage(const TrustBundle& b) {
  return Lines({build::kTrustLabel, b.Namespace, b.TeamID, b.KeyID, b.PublicKey, b.IssuedAt, b.RootKeyID});
}

std::string SignatureMessage(const Envelope& e) {
  return Lines(
      {build::kSignatureLabel, e.Registry, e.Repository, e.Namespace, e.TeamID, e.SubjectDigest, e.KeyID, e.SignedAt});
}

base::Result<Envelope> ParseEnvelope(std::string_view data) {
  Envelope e;
  if (auto st = base::Unmarshal(data, e); !st) return base::Wrapped(st.error(), "decode namespace signature");
  VELMOR_TRY(ValidateEnvelope(e));
  return e;
}

base::Result<TrustBundle> ParseTrustBundle(std::string_view data) {
  TrustBundle b;
  if (auto st = base::Unmarshal(data, b); !st) {
    return base::Wrapped(st.error(), "decode namespace trust bundle");
  }
  VELMOR_TRY(ValidateTrustBundle(b));
  return b;
}

base::Status Verify(std::string_view registry, std::string_view repository, std::string_view subjectDigest,
                    const Envelope& envelope, const TrustBundle& bundle, const Root& root) {
  VELMOR_TRY(ValidateEnvelope(envelope));
  VELMOR_TRY(ValidateTrustBundle(bundle));
  // The caller's values are trimmed and lowered, but the envelope's are compared as they stand: a
  // caller's " GHCR.io " matches an envelope's "ghcr.io", not the reverse.
  const std::string wantRegistry = base::ToLower(base::TrimSpace(registry));
  const std::string wantRepository = base::ToLower(base::TrimSpace(repository));
  const std::string wantDigest = base::ToLower(base::TrimSpace(subjectDigest));
  if (envelope.Registry != wantRegistry || envelope.Repository != wantRepository) {
    return base::Failf("signature source {}/{} does not match artifact {}/{}", envelope.Registry, envelope.Repository,
                       wantRegistry, wantRepository);
  }
  if (envelope.SubjectDigest != wantDigest) {
    return base::Failf("signature subject {} does not match artifact {}", base::Quote(envelope.SubjectDigest),
                       base::Quote(wantDigest));
  }
  // Ties the envelope to this bundle, so that the key used on the envelope below is the one its
  // keyId names.
  if (envelope.Namespace != bundle.Namespace || envelope.TeamID != bundle.TeamID || envelope.KeyID != bundle.KeyID) {
    return base::Fail("namespace signature and trust bundle identity do not match");
  }
  if (bundle.RootKeyID != base::TrimSpace(root.KeyID)) {
    return base::Failf("trust bundle root {} does not match fetched root {}", base::Quote(bundle.RootKeyID),
                       base::Quote(root.KeyID));
  }
  auto rootKey = DecodePublicKey(root.PublicKey);
  if (!rootKey) return base::Wrapped(rootKey.error(), "invalid namespace root public key");
  auto bundleSig = DecodeSignature(bundle.Signature);
  if (!bundleSig) return base::Wrapped(bundleSig.error(), "invalid trust bundle signature");
  // Has to come before the bundle's public key is used: until the root's signature holds, anyone
  // could have put that key there.
  if (!base::Ed25519Verify(*rootKey, TrustMessage(bundle), *bundleSig)) {
    return base::Fail("namespace trust delegation verification failed");
  }
  auto namespaceKey = DecodePublicKey(bundle.PublicKey);
  if (!namespaceKey) return base::Wrapped(namespaceKey.error(), "invalid namespace public key");
  auto envelopeSig = DecodeSignature(envelope.Signature);
  if (!envelopeSig) return base::Wrapped(envelopeSig.error(), "invalid namespace signature");
  if (!base::Ed25519Verify(*namespaceKey, SignatureMessage(envelope), *envelopeSig)) {
    return base::Fail("namespace signature verification failed");
  }
  return base::Ok();
}

}  // namespace velmor::namespacesig
