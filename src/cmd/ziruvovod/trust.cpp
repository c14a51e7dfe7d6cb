/*
 * Finds a signature that vouches for a package, verifies it and stores it under the package's
 * digest. The official signature is tried first; the namespace signature is tried only when the
 * official one is absent or cannot be checked. Errors are of two kinds: those carrying
 * errSignatureRejected mean that a check ran and failed, the others that no check was possible,
 * and callers tell them apart with Is. Stored signatures can be verified again without the
 * registry, though the namespace kind still asks the service for its current root. Fetching needs
 * deps.Repository and req.keyring to be set.
 */
#include "cmd/ziruvovod/trust.h"

#include <fmt/format.h>

#include "application/publishing.h"
#include "base/crypto.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/root.h"
#include "ferrowick/client.h"
#include "ferrowick/signing_root.h"
#include "namespacesig/namespacesig.h"
#include "publishing/remote_refs.h"

namespace velmor::cmd {

const base::Error& errSignatureRejected() {
  // One shared object serves every caller, so a wrapped error can be recognised by Is instead of
  // by its text.
  static const base::Error e = base::Error::Sentinel("signature rejected");
  return e;
}

namespace trust_cpp {

// A failed check of a signature that could be checked: the text stays the
// check's own.
base::Error Rejected(const base::Error& cause) {
  // Both errors are wrapped, so Is finds the mark, while the message is the cause's alone.
  return base::Error::Wrapf({errSignatureRejected(), cause}, cause.message());
}

void Progress(const TrustRequest& req, std::string_view line) {
  if (req.progress == nullptr) return;
  // A lost progress line is no reason to fail a pull.
  (void)base::WriteAll(*req.progress, line);
}

// The profile's token, or why namespace trust cannot be asked for.
base::Result<std::string> LoginToken(const application::Dependencies& deps, const TrustRequest& req) {
  if (!deps.Auth) return base::Fail("namespace trust requires an authenticated profile");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, req.apiURL, req.profile, deps.RegistryHost));
  // A stored token of nothing but blanks counts as no login.
  if (!stored.found || base::TrimSpace(stored.auth.Token).empty()) {
    return base::Fail("namespace trust requires an authenticated profile");
  }
  return stored.auth.Token;
}

base::Result<namespacesig::Root> TrustRoot(const base::Context& ctx, const TrustRequest& req,
                                           const std::string& token) {
  VELMOR_ASSIGN(ferrowick::SigningRoot root,
                ferrowick::NamespaceTrustRoot(ferrowick::NewClientWithBaseURL(req.apiURL), ctx, token));
  return namespacesig::Root{.KeyID = root.KeyID, .PublicKey = root.PublicKey};
}

base::Status Official(const base::Context& ctx, application::OCIRegistry& registry,
                      const application::Dependencies& deps, const TrustRequest& req) {
  VELMOR_ASSIGN(std::string data, registry.GetOfficialSignatureReferrer(ctx, req.ref, req.digest));
  if (data.empty()) return base::Fail("no official signature referrer");
  VELMOR_ASSIGN(officialsig::Envelope envelope, officialsig::ParseEnvelope(data));
  // A format or key this program does not know is not a failed check: a
  // newer signer may use them.
  if (envelope.SpecVersion != 1) {
    return base::Failf("unsupported official signature specVersion {}", envelope.SpecVersion);
  }
  // The key is looked up before Verify is called. Left to Verify, an unknown key would be marked
  // as rejected and refuse the pull where a warning is due.
  auto key = req.keyring->find(envelope.KeyID);
  if (key == req.keyring->end() || key->second.size() != 32) {
    return base::Failf("unknown or invalid official key id {}", base::Quote(envelope.KeyID));
  }
  if (auto st = officialsig::Verify(envelope, req.digest, *req.keyring); !st) return base::Fail(Rejected(st.error()));
  // Saved only after verification, and written out from the parsed envelope, so the registry's own
  // spacing is not kept.
  VELMOR_TRY(deps.Repository->SaveOfficialSignature(req.digest, officialsig::MarshalEnvelope(envelope)));
  Progress(req, "Official signature verified and stored.\n");
  return base::Ok();
}

base::Status Namespace(const base::Context& ctx, application::OCIRegistry& registry,
                       const application::Dependencies& deps, const TrustRequest& req) {
  if (!publishing::IsHostedNamespaceRegistry(req.ref.Registry, req.defaultRegistryHost)) {
    return base::Failf("namespace trust is not available from external registry {}", req.ref.Registry);
  }
  // The login is checked before the referrers are fetched, so a logged-out pull makes no needless
  // requests to the registry.
  VELMOR_ASSIGN(std::string token, LoginToken(deps, req));
  VELMOR_ASSIGN(std::string signature, registry.GetNamespaceSignatureReferrer(ctx, req.ref, req.digest));
  VELMOR_ASSIGN(std::string bundle, registry.GetNamespaceTrustReferrer(ctx, req.ref, req.digest));
  if (signature.empty() || bundle.empty()) return base::Fail("namespace signature referrers are missing");
  VELMOR_ASSIGN(namespacesig::Envelope envelope, namespacesig::ParseEnvelope(signature));
  VELMOR_ASSIGN(namespacesig::TrustBundle trust, namespacesig::ParseTrustBundle(bundle));
  VELMOR_ASSIGN(namespacesig::Root root, TrustRoot(ctx, req, token));
  // A bundle under another root than the service names today cannot be
  // checked; everything else about it can.
  if (trust.RootKeyID != base::TrimSpace(root.KeyID)) {
    return base::Failf("trust bundle root {} does not match fetched root {}", base::Quote(trust.RootKeyID),
                       base::Quote(root.KeyID));
  }
  // An unusable root is the service's fault, not the signature's.
  if (auto key = base::Base64Decode(root.PublicKey, base::Base64Variant::kStd); !key || key->size() != 32) {
    return base::Fail("invalid namespace root public key: expected a 32-byte base64 Ed25519 key");
  }
  // Whatever still fails here is the signature's own fault, since missing data and an unknown or
  // unusable root have returned above. That is why only this error is marked as rejected.
  if (auto st = namespacesig::Verify(req.ref.Registry, req.ref.Repository, req.digest, envelope, trust, root); !st) {
    return base::Fail(Rejected(st.error()));
  }
  VELMOR_TRY(deps.Repository->SaveNamespaceSignature(req.digest, signature, bundle, root));
  Progress(req, "Team namespace signature verified and stored.\n");
  return base::Ok();
}

}  // namespace trust_cpp

base::Status fetchAndStoreArtifactTrust(const base::Context& ctx, application::OCIRegistry& registry,
                                        const application::Dependencies& deps, const TrustRequest& req) {
  auto official = trust_cpp::Official(ctx, registry, deps, req);
  if (official) return base::Ok();
  // A rejected official signature ends the search. Going on would let a valid namespace signature
  // cover up a forged official one.
  if (official.error().Is(errSignatureRejected())) {
    return base::Fail(base::Error::Wrap(official.error(), "official"));
  }
  auto ns = trust_cpp::Namespace(ctx, registry, deps, req);
  if (ns) return base::Ok();
  const std::string text = fmt::format("official: {}; namespace: {}", official.error().message(), ns.error().message());
  // Both causes stay wrapped, so a rejected namespace signature is still found by Is in the joined
  // error.
  return base::Fail(base::Error::Wrapf({official.error(), ns.error()}, text));
}

bool hasVerifiedTrust(const base::Context& ctx, const application::Dependencies& deps, const TrustRequest& req) {
  // The official check comes first because it needs neither a login nor the service.
  if (deps.Repository->HasVerifiedOfficialSignature(req.digest)) return true;
  if (!publishing::IsHostedNamespaceRegistry(req.ref.Registry, req.defaultRegistryHost)) return false;
  auto token = trust_cpp::LoginToken(deps, req);
  // Without a token or a root the answer is false, meaning not shown to be verified, and not that
  // the signature is bad.
  if (!token) return false;
  auto root = trust_cpp::TrustRoot(ctx, req, *token);
  if (!root) return false;
  return deps.Repository->HasVerifiedNamespaceSignature(req.digest, req.ref.Registry, req.ref.Repository, *root);
}

}  // namespace velmor::cmd
