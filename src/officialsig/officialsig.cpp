/*
 * Reads, checks and writes signature envelopes. ParseEnvelope turns JSON into an Envelope and
 * refuses one with missing parts; Verify then matches it against the caller's digest and a keyring
 * and checks the Ed25519 signature over the text SigningMessage builds. Signer and verifier must
 * build that text byte for byte alike, so a change to it invalidates existing signatures.
 * DefaultKeyring supplies the built-in key.
 */
#include "officialsig/officialsig.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "officialsig/officialsig_build_values.h"

namespace velmor::officialsig {

base::Status DecodeJSON(base::ObjectReader& r, Envelope& e) {
  r.Field("specVersion", e.SpecVersion);
  r.Field("subjectDigest", e.SubjectDigest);
  r.Field("keyID", e.KeyID);
  r.Field("signedAt", e.SignedAt);
  r.Field("signature", e.Signature);
  return r.Finish();
}

base::Result<Envelope> ParseEnvelope(std::string_view data) {
  Envelope e;
  if (auto st = base::Unmarshal(data, e); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "parse official signature: " + st.error().message()));
  }
  // Zero is the field's default, so an explicit 0 is reported as missing too.
  if (e.SpecVersion == 0) return base::Fail("missing specVersion");
  // signedAt is not required; an empty one is signed as an empty line.
  if (base::TrimSpace(e.SubjectDigest).empty() || base::TrimSpace(e.KeyID).empty() ||
      base::TrimSpace(e.Signature).empty()) {
    return base::Fail("official signature envelope incomplete");
  }
  return e;
}

std::string SigningMessage(std::string_view subjectDigest, std::string_view keyID, std::string_view signedAt) {
  std::string out = build::kSignatureLabel;
  out += '\n';
  out += base::TrimSpace(subjectDigest);
  out += '\n';
  out += base::TrimSpace(keyID);
  out += '\n';
  out += base::TrimSpace(signedAt);
  out += '\n';
  return out;
}

base::Status Verify(const Envelope& envelope, std::string_view subjectDigest, const Keyring& keyring) {
  if (envelope.SpecVersion != 1) return base::Failf("unsupported official signature specVersion {}", envelope.SpecVersion);
  // Only the caller's digest is trimmed. The envelope's is compared as it stands, so a trailing
  // space in it is a mismatch.
  const std::string digest = base::TrimSpace(subjectDigest);
  if (digest.empty()) return base::Fail("subject digest is required");
  if (envelope.SubjectDigest != digest) {
    return base::Failf("signature subject {} does not match artifact {}", base::Quote(envelope.SubjectDigest),
                       base::Quote(digest));
  }
  auto key = keyring.find(envelope.KeyID);
  // The length is checked before use, and a key that is not 32 bytes gets the same message as a
  // missing one.
  if (key == keyring.end() || key->second.size() != 32) {
    return base::Failf("unknown or invalid official key id {}", base::Quote(envelope.KeyID));
  }
  auto signature = base::Base64Decode(envelope.Signature, base::Base64Variant::kStd);
  if (!signature) {
    return base::Fail(
        base::Error::Wrapf(signature.error(), "invalid signature encoding: " + signature.error().message()));
  }
  // An Ed25519 signature is 64 bytes; shorter or longer data that decodes well stops here.
  if (signature->size() != 64) return base::Fail("invalid signature size");
  if (!base::Ed25519Verify(key->second, SigningMessage(envelope.SubjectDigest, envelope.KeyID, envelope.SignedAt),
                           *signature)) {
    return base::Fail("official signature verification failed");
  }
  return base::Ok();
}

std::string MarshalEnvelope(const Envelope& e) {
  base::JSON out = base::JSON::object();
  out["specVersion"] = e.SpecVersion;
  out["subjectDigest"] = e.SubjectDigest;
  out["keyID"] = e.KeyID;
  out["signedAt"] = e.SignedAt;
  out["signature"] = e.Signature;
  return base::Write(out);
}

namespace {

// The configure step has checked the built-in key, so a key that does
// not decode here cannot happen; it would be left out (no official
// signature verifies) rather than stop every command.
Keyring BuildKeyring() {
  Keyring ring;
  auto key = base::HexDecode(base::TrimSpace(build::kOfficialPublicKeyHex));
  if (key && key->size() == 32) ring.emplace(build::kOfficialKeyID, std::move(*key));
  return ring;
}

}  // namespace

const Keyring& DefaultKeyring() {
  // Built once, on the first call; concurrent first calls wait until it is ready.
  static const Keyring ring = BuildKeyring();
  return ring;
}

}  // namespace velmor::officialsig
