// Signature evidence kept beside the packages, so that a later pull can
// tell a package was signed without asking the service again. Each file is
// written whole by a durable replace; no lock is taken.
#include "base/crypto.h"
#include "base/json.h"
#include "namespacesig/namespacesig.h"
#include "officialsig/officialsig.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace stored_signatures_cpp {

// The root the evidence was saved under, kept in the file so that VerifiedEvidence can compare it
// with the root its caller passes.
struct RootFields {
  std::string KeyID;
  std::string PublicKey;
};

// The names must match the "root" object SaveNamespaceSignature writes; changing one side alone
// makes stored evidence read as unverified.
base::Status DecodeJSON(base::ObjectReader& r, RootFields& root) {
  r.Field("keyId", root.KeyID);
  r.Field("publicKey", root.PublicKey);
  return r.Finish();
}

// The evidence as stored: envelope and bundle re-read by their own
// parsers, so a stored file is held to the same form checks as a fetched
// one.
struct Evidence {
  // Held as plain JSON here, since VerifiedEvidence writes each part back to text for its parser.
  base::JSON signature;
  base::JSON trustBundle;
  RootFields root;
};

base::Status DecodeJSON(base::ObjectReader& r, Evidence& e) {
  r.Field("signature", e.signature);
  r.Field("trustBundle", e.trustBundle);
  r.Field("root", e.root);
  return r.Finish();
}

// The member names have to be the ones namespacesig::ParseEnvelope reads, because VerifiedEvidence
// hands this object back to it. A field left out here would be lost on saving and missing at the
// next verification.
base::JSON EnvelopeValue(const namespacesig::Envelope& e) {
  base::JSON v = base::JSON::object();
  v["specVersion"] = e.SpecVersion;
  v["mediaType"] = e.MediaType;
  v["registry"] = e.Registry;
  v["repository"] = e.Repository;
  v["namespace"] = e.Namespace;
  v["teamId"] = e.TeamID;
  v["subjectDigest"] = e.SubjectDigest;
  v["keyId"] = e.KeyID;
  v["signedAt"] = e.SignedAt;
  v["signature"] = e.Signature;
  return v;
}

// The counterpart of EnvelopeValue for ParseTrustBundle, under the same rule: every field the
// signature check needs must survive the trip through the file.
base::JSON BundleValue(const namespacesig::TrustBundle& b) {
  base::JSON v = base::JSON::object();
  v["specVersion"] = b.SpecVersion;
  v["mediaType"] = b.MediaType;
  v["namespace"] = b.Namespace;
  v["teamId"] = b.TeamID;
  v["keyId"] = b.KeyID;
  v["publicKey"] = b.PublicKey;
  v["issuedAt"] = b.IssuedAt;
  v["rootKeyId"] = b.RootKeyID;
  v["signature"] = b.Signature;
  return v;
}

// Answers false for every failure, from broken JSON to a bad signature, so the caller cannot tell
// them apart. The signature is checked again on each call; no earlier result is stored.
bool VerifiedEvidence(std::string_view data, std::string_view digest, std::string_view registry,
                      std::string_view repository, const namespacesig::Root& trusted) {
  auto v = base::Parse(data);
  if (!v || !v->is_object()) return false;
  Evidence e;
  if (!base::Decode(*v, e)) return false;
  // Both the id and the key must match. Evidence saved under "root-1" is turned down once the
  // caller passes "root-2", even though its signatures still hold against the old root.
  if (e.root.KeyID != trusted.KeyID || e.root.PublicKey != trusted.PublicKey) return false;
  auto envelope = namespacesig::ParseEnvelope(base::Write(e.signature));
  if (!envelope) return false;
  auto bundle = namespacesig::ParseTrustBundle(base::Write(e.trustBundle));
  if (!bundle) return false;
  const namespacesig::Root stored{e.root.KeyID, e.root.PublicKey};
  // Registry, repository and digest come from the caller, not from the file, so evidence copied to
  // another subject's path does not verify there.
  return namespacesig::Verify(registry, repository, digest, *envelope, *bundle, stored).has_value();
}

}  // namespace stored_signatures_cpp

std::string Repository::namespaceSignaturePath(std::string_view digest, std::string_view registry,
                                               std::string_view repository) const {
  // The NUL bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would both hash as
  // "abc". Hashing also gives a file name of fixed length without the slashes of a repository
  // name. The parts are taken byte for byte, so a registry differing only in case has another
  // file. Changing the order or the separator would orphan the files already stored.
  std::string id(registry);
  id.push_back('\0');
  id.append(repository);
  id.push_back('\0');
  id.append(digest);
  return "namespace-signatures/" + base::Sha256Hex(id) + ".json";
}

base::Status Repository::SaveNamespaceSignature(std::string_view digest, std::string_view envelope_bytes,
                                                std::string_view bundle_bytes, const namespacesig::Root& root) const {
  VELMOR_TRY(init());
  VELMOR_ASSIGN(namespacesig::Envelope envelope, namespacesig::ParseEnvelope(envelope_bytes));
  VELMOR_ASSIGN(namespacesig::TrustBundle bundle, namespacesig::ParseTrustBundle(bundle_bytes));
  // Registry and repository are the envelope's own, so the caller's digest and root are what is
  // really tested against it. Nothing is written unless this succeeds.
  VELMOR_TRY(namespacesig::Verify(envelope.Registry, envelope.Repository, digest, envelope, bundle, root));
  base::JSON v = base::JSON::object();
  v["signature"] = stored_signatures_cpp::EnvelopeValue(envelope);
  v["trustBundle"] = stored_signatures_cpp::BundleValue(bundle);
  v["root"] = base::JSON{{"keyId", root.KeyID}, {"publicKey", root.PublicKey}};
  // The path uses the names inside the envelope, so a lookup must use the same spelling. The root
  // is not part of the path: evidence saved under a new root replaces the old file.
  return atomic(namespaceSignaturePath(digest, envelope.Registry, envelope.Repository), base::Write(v));
}

// An absent file, a failed read and a failed check all give false.
bool Repository::HasVerifiedNamespaceSignature(std::string_view digest, std::string_view registry,
                                               std::string_view repository, const namespacesig::Root& trusted) const {
  if (!init()) return false;
  auto data = read(namespaceSignaturePath(digest, registry, repository));
  if (!data) return false;
  return stored_signatures_cpp::VerifiedEvidence(*data, digest, registry, repository, trusted);
}

// Returns the stored text without verifying it; HasVerifiedNamespaceSignature is the call that
// checks signatures.
base::Result<std::string> Repository::LoadNamespaceSignature(std::string_view digest, std::string_view registry,
                                                             std::string_view repository) const {
  VELMOR_TRY(init());
  if (digest.empty()) return base::Fail("digest is required");
  return read(namespaceSignaturePath(digest, registry, repository));
}

base::Status Repository::SaveOfficialSignature(std::string_view digest, std::string_view envelope) const {
  VELMOR_TRY(init());
  if (digest.empty()) return base::Fail("digest is required");
  if (envelope.empty()) return base::Fail("empty official signature");
  // Checks the form only. An envelope signed by an unknown key is stored too, and is turned down
  // when it is verified on reading.
  VELMOR_TRY(officialsig::ParseEnvelope(envelope));
  // The bytes are kept as given, not rebuilt as for namespace evidence. There is one file per
  // digest, so a later save replaces the earlier one.
  return atomic("official-signatures/" + Key(digest) + ".json", envelope);
}

base::Result<std::string> Repository::LoadOfficialSignature(std::string_view digest) const {
  VELMOR_TRY(init());
  return read("official-signatures/" + Key(digest) + ".json");
}

// Verifies on every call against the keyring passed in, so the answer for one stored file changes
// with the keyring: without the envelope's key id it is false.
bool Repository::HasVerifiedOfficialSignatureWithKeyring(std::string_view digest,
                                                         const officialsig::Keyring& keyring) const {
  auto data = LoadOfficialSignature(digest);
  if (!data) return false;
  auto envelope = officialsig::ParseEnvelope(*data);
  if (!envelope) return false;
  return officialsig::Verify(*envelope, digest, keyring).has_value();
}

bool Repository::HasVerifiedOfficialSignature(std::string_view digest) const {
  return HasVerifiedOfficialSignatureWithKeyring(digest, officialsig::DefaultKeyring());
}

}  // namespace velmor::repository
