// The registry client: the OCI distribution protocol as the publishing
// commands speak it. Resolving and pulling packages as verified sources
// over temporary files, pushing blobs and manifests, fetching and pushing
// attached files (referrers listing first, fallback tag second), batched
// metadata lookups; bearer tokens and registry errors on the way.
//
//   auto reg = oci::NewHTTPRegistry();
//   reg->Credentials = store;            // else no credentials are sent
//   reg->SetPlainHTTP(true);             // loopback registries only
//   VELMOR_ASSIGN(std::string digest, reg->Resolve(ctx, ref));
//   VELMOR_ASSIGN(oci::PulledSources pulled, reg->PullSources(ctx, pinned));
//   ... use pulled.Blobs ...; VELMOR_TRY(pulled.Close());
//
// Configure a client before its first request; after that it may be used
// from several threads. Failure answers come back as errors carrying a
// RegistryError payload (err.As<oci::RegistryError>()).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blobsource/blobsource.h"
#include "http/http.h"
#include "oci/auth.h"
#include "oci/blob_source.h"
#include "oci/credentials.h"
#include "oci/manifest.h"
#include "oci/reference.h"

namespace velmor::oci {

class BearerTokenCache;

// ---------------------------------------------------------------- limits

inline constexpr int64_t kManifestLimit = 4 << 20;       // manifests, artifact manifests, referrers answers
inline constexpr int64_t kSmallBlobLimit = 1 << 20;      // configs and attachment blobs
inline constexpr int64_t kLayerLimit = int64_t{256} << 20;  // package layers
inline constexpr int64_t kErrorAnswerLimit = 65536;      // bodies of failure answers
inline constexpr int64_t kTokenAnswerLimit = 1 << 20;    // token endpoint answers
inline constexpr int64_t kMetadataBatchLimit = 8 << 20;  // answers of the batch metadata endpoint

// ---------------------------------------------------------------- errors

struct RegistryErrorCode {
  std::string Code;
  std::string Message;
  std::string Detail;  // the raw JSON text of the entry's detail
};

// A failure answer of a registry. Every text in it is sanitised.
struct RegistryError {
  std::string Operation;   // "get", "put", ... or "request"
  std::string Registry;    // host and port of the request
  std::string Repository;
  int StatusCode = 0;
  std::string Status;      // "404 Not Found"
  std::string Detail;
  std::vector<RegistryErrorCode> Codes;

  // "OCI <operation> <registry>/<repository> failed: <status>: <detail>"
  std::string Error() const;
};

// ---------------------------------------------------------------- records

// A token endpoint on another origin that may see a registry's credentials
// when it is challenged with Service.
struct TokenAuthority {
  std::string Origin;   // scheme "://" host[:port]; a trailing "/" is ignored
  std::string Service;
};

// A pulled package: its manifest as received and its blobs over temporary
// files that the sources own. Close removes them.
struct PulledSources {
  oci::Reference Reference;
  std::string RawManifest;
  oci::Manifest Manifest;
  std::string ManifestDigest;
  // The attached ziruvovod.yaml (verified); empty when none is attached.
  std::string ZiruvovodManifest;
  std::string ZiruvovodManifestDigest;
  // The config blob, then the layer.
  std::vector<SourceBlob> Blobs;
  // The same sources as owners of their files.
  std::vector<blobsource::SourceCloserPtr> owned;

  // Closes every owned source (also after a failure) and joins the errors.
  // A source with an open reader refuses and keeps its file; a later
  // Close removes it.
  base::Status Close();
};

// What a metadata lookup found for one reference.
struct Metadata {
  std::string Ref;
  std::string Digest;
  // The attached ziruvovod.yaml text. When Unverified, it came from the
  // registry's batch endpoint without credentials and was checked against
  // nothing: show it at most, never import or trust it.
  std::string Manifest;
  std::string Error;
  bool Unverified = false;

  bool operator==(const Metadata&) const = default;
};

// The result of pushing an attached file.
struct PushedAttachment {
  std::string Digest;  // of the artifact manifest
  std::string Tag;     // the fallback tag it is stored under
};

// ---------------------------------------------------------------- the client

class HTTPRegistry {
 public:
  // Used for every request; null makes a fresh NewHTTPClient() per request.
  std::shared_ptr<const http::Client> Client;
  // Where credentials of a registry host are looked up; null sends none.
  CredentialStorePtr Credentials;
  // Plain HTTP instead of HTTPS; requests to hosts other than loopback
  // ones are then refused.
  bool PlainHTTP = false;
  // Receives the diagnostic lines of the authentication handshake (each
  // with its line feed); never credentials or tokens. Called from every
  // thread that uses the client.
  std::function<void(std::string_view)> Debug;
  // The token endpoint known before any challenge, for BearerService.
  std::string BearerRealm;
  std::string BearerService;
  // Registry host -> token endpoint trusted with that host's credentials.
  std::map<std::string, TokenAuthority> TokenAuthorities;
  std::shared_ptr<BearerTokenCache> TokenCache;

  HTTPRegistry() = default;
  HTTPRegistry(const HTTPRegistry&) = delete;
  HTTPRegistry& operator=(const HTTPRegistry&) = delete;

  void SetPlainHTTP(bool on) { PlainHTTP = on; }
  // "http" with PlainHTTP, else "https".
  std::string scheme() const { return PlainHTTP ? "http" : "https"; }

  // ---- pull

  // The manifest digest a reference names. The manifest is kept for one
  // later read of the same digest, so resolving and pulling costs one
  // manifest request.
  base::Result<std::string> Resolve(const base::Context& ctx, const oci::Reference& ref);
  // The manifest, config and layer, each verified, the blobs in temporary
  // files, and the attached ziruvovod.yaml. On failure nothing is left.
  base::Result<PulledSources> PullSources(const base::Context& ctx, const oci::Reference& ref);

  // ---- push

  // Uploads every blob the registry lacks (each checked against its
  // descriptor and digest first), then the image manifest under the
  // reference's digest or tag. The digest the registry names it by.
  base::Result<std::string> PushSources(const base::Context& ctx, const oci::Reference& ref,
                                        const std::string& manifest, const std::vector<SourceBlob>& blobs);

  // ---- attached files; empty bytes mean none is attached

  base::Result<std::string> GetOfficialSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                         const std::string& imageDigest);
  base::Result<std::string> GetNamespaceSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                          const std::string& imageDigest);
  base::Result<std::string> GetNamespaceTrustReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                      const std::string& imageDigest);

  base::Result<PushedAttachment> PushAttachedReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                      const std::string& imageDigest, std::string_view mediaType,
                                                      std::string_view title, std::string_view kind,
                                                      const std::string& data);
  base::Result<PushedAttachment> PushZiruvovodManifestReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                               const std::string& imageDigest,
                                                               const std::string& data);
  base::Result<PushedAttachment> PushOfficialSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                               const std::string& imageDigest,
                                                               const std::string& data);

  // ---- metadata

  // Digest and attached ziruvovod.yaml of many references, keyed by
  // locator; never fails as a whole (a failed lookup carries Error).
  std::map<std::string, Metadata> MetadataBatch(const base::Context& ctx, const std::vector<oci::Reference>& refs);

  // ---- the layers below, shared by the operations (and their tests)

  // A request for "<scheme>://<registry>/v2/<repository><path>";
  // "plain HTTP registry is restricted to loopback hosts" for a plain
  // HTTP client and a host that is not loopback.
  base::Result<http::Request> newRequest(std::string method, std::string_view path, const oci::Reference& ref) const;
  // Sends one logical request with credentials and the bearer handshake.
  // A failure status is an answer, not an error.
  base::Result<http::Response> doRequest(const base::Context& ctx, http::Request req, const std::string& scope,
                                         const oci::Reference& ref);

  base::Result<std::pair<std::string, std::string>> getManifest(const base::Context& ctx, const oci::Reference& ref);
  base::Result<std::string> getArtifactManifest(const base::Context& ctx, const std::string& digest,
                                                const oci::Reference& ref);
  base::Result<std::string> getBlob(const base::Context& ctx, const oci::Reference& ref, const Descriptor& desc);
  base::Result<blobsource::SourceCloserPtr> getBlobSource(const base::Context& ctx, const oci::Reference& ref,
                                                          const Descriptor& desc);
  void rememberManifest(const oci::Reference& ref, const std::string& bytes, const std::string& digest);
  std::optional<std::pair<std::string, std::string>> cachedManifest(const oci::Reference& ref);

  base::Status pushSourceBlob(const base::Context& ctx, const oci::Reference& ref, const SourceBlob& blob);
  base::Result<std::string> pushManifest(const base::Context& ctx, const std::string& manifestRef,
                                         std::string_view mediaType, const oci::Reference& ref,
                                         const std::string& bytes);

  // The attached file of mediaType/kind: bytes and the blob's digest.
  struct Attachment {
    std::string Bytes;
    std::string BlobDigest;
  };
  base::Result<Attachment> getAttachedReferrerBlob(const base::Context& ctx, const std::string& imageDigest,
                                                   std::string_view mediaType, std::string_view kind,
                                                   const oci::Reference& ref);
  base::Result<Attachment> getAttachedReferrerFallback(const base::Context& ctx, const std::string& imageDigest,
                                                       std::string_view mediaType, std::string_view kind,
                                                       const oci::Reference& ref);
  base::Result<Attachment> getZiruvovodManifestReferrer(const base::Context& ctx, const std::string& imageDigest,
                                                        const oci::Reference& ref);

  std::map<std::string, Metadata> metadataFallbackBatch(const base::Context& ctx,
                                                        const std::vector<oci::Reference>& refs);

  // The challenge of the registry's root ("/v2/"), asked without
  // credentials; nullopt when it has none.
  base::Result<std::optional<BearerChallenge>> rootBearerChallenge(const base::Context& ctx, const http::Client& c,
                                                                   const oci::Reference& ref) const;
  // Whether the token endpoint of a challenge may see the registry's
  // credentials.
  bool trustedTokenAuthority(const oci::Reference& ref, std::string_view realm, std::string_view service) const;

  // Number of manifests held by the cache (tests).
  size_t cachedManifestCount() const;

 private:
  void debugf(const std::string& line) const;
  std::shared_ptr<const http::Client> client() const;

  mutable std::mutex manifestMu_;
  std::map<std::string, std::pair<std::string, std::string>> manifestCache_;
  std::deque<std::string> manifestOrder_;
};

// A client with NewHTTPClient(), a Docker credential store that finds
// nothing, a new token cache and the public Docker registry's token
// authority.
std::shared_ptr<HTTPRegistry> NewHTTPRegistry();

// The registry's HTTP client: the network transport without content
// decoding, the retry layer, 120 s per request, the redirect policy
// safeRedirect. opts is for tests (their CA, their resolve list).
std::shared_ptr<http::Client> NewHTTPClient(http::TransportOptions opts = {});

}  // namespace velmor::oci
