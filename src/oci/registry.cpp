// The registry client: requests with the authentication handshake, the
// push, and attached files.
#include "oci/registry.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "oci/auth.h"
#include "oci/digest.h"
#include "oci/network.h"
#include "oci/token_cache.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::oci {

namespace registry_detail {

// The public Docker registry's token service. The registry is keyed by
// the host its references are normalised to.
constexpr std::string_view kDockerRegistryHost = ocigrammar::kDockerHost;
// Compared with the scheme and host of a challenge's realm; the path of the realm plays no part.
constexpr std::string_view kDockerTokenOrigin = "https://auth.docker.io";
// The service a challenge must name, to the letter, for this authority to match.
constexpr std::string_view kDockerTokenService = "registry.docker.io";

// A redirect status that reaches a caller counts as a failure, like any other answer outside 200
// to 299.
bool success(int code) { return code >= 200 && code <= 299; }

// Reads ask for pull alone. Uploads ask for both rights in one token, as pushScope shows.
std::string pullScope(const Reference& ref) { return "repository:" + ref.Repository + ":pull"; }
std::string pushScope(const Reference& ref) { return "repository:" + ref.Repository + ":push,pull"; }

// A request body streamed from a blob source: every send opens a new
// reader, and no more than the source's size is ever sent.
class sourceBodyReader final : public http::BodyReader {
 public:
  // size is the length announced for the body, and left_ counts down what is still owed of it.
  sourceBodyReader(blobsource::ReaderPtr r, int64_t size) : r_(std::move(r)), left_(size) {}
  ~sourceBodyReader() override {
    // A read-only reader has nothing to lose on close; an owned source
    // needs it to count the reader as gone.
    (void)r_->Close();
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    // Zero bytes means the end of the body. It is reported from the count alone, so a source that
    // holds more than its declared size is not read any further.
    if (left_ <= 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    // A source may return nothing without an error or an end. A hundred such reads in a row are
    // tolerated, then the send fails instead of spinning forever.
    for (int empty = 0; empty < 100; ++empty) {
      blobsource::ReadResult got = r_->Read(buf.data(), want);
      // The count is checked before it is subtracted or cast: a negative one would become a huge
      // size_t, and one above want would claim bytes beyond the buffer.
      if (got.n < 0 || got.n > static_cast<int64_t>(want)) {
        return base::Failf("blob reader returned invalid byte count {}", got.n);
      }
      // Bytes that come together with an error or an end are handed on first. If more are still
      // owed, the next call asks the source again.
      if (got.n > 0) {
        left_ -= got.n;
        return static_cast<size_t>(got.n);
      }
      if (!got.err.empty()) return base::Fail(got.err);
      // The length was announced up front, so a source that ends early must fail the send rather
      // than leave a short body.
      if (got.eof) return base::Fail("blob source ended before its declared size");
    }
    return base::Fail(blobsource::ErrNoProgress());
  }

 private:
  blobsource::ReaderPtr r_;
  int64_t left_;
};

// Open captures the source by value and makes a new reader on each call. This is what lets
// doRequest send an upload a second time after a 401, when the first reader is already used up.
http::BodySource sourceBody(blobsource::SourcePtr src) {
  http::BodySource body;
  body.Length = static_cast<uint64_t>(src->Size());
  body.Open = [src]() -> base::Result<std::unique_ptr<http::BodyReader>> {
    VELMOR_ASSIGN(blobsource::ReaderPtr r, src->Open());
    return std::unique_ptr<http::BodyReader>(std::make_unique<sourceBodyReader>(std::move(r), src->Size()));
  };
  return body;
}

// A path of the request URL for debug lines.
std::string requestPath(const http::Request& req) {
  // The result is only logged, so a URL that does not parse gives an empty text and not an error.
  auto u = base::ParseURL(req.URL);
  return u ? u->EscapedPath() : std::string();
}

// Whether an artifact manifest attaches one file of mediaType to the image.
bool acceptedAttachment(const ArtifactManifest& m, std::string_view mediaType, std::string_view imageDigest) {
  // The blob count is tested before Blobs[0] is touched, and callers rely on it when they use
  // Blobs[0] afterwards. The subject must carry the very digest asked for, so a file attached to
  // another image is not taken for this one's.
  return m.MediaType == kArtifactManifestMediaType && m.ArtifactType == mediaType &&
         IsImageManifestMediaType(m.Subject.MediaType) && m.Subject.Digest == imageDigest && m.Blobs.size() == 1 &&
         m.Blobs[0].MediaType == mediaType;
}

}  // namespace registry_detail

using registry_detail::success;

std::shared_ptr<HTTPRegistry> NewHTTPRegistry() {
  auto r = std::make_shared<HTTPRegistry>();
  r->Client = NewHTTPClient();
  // A store without a home directory finds nothing: callers that want
  // credentials set their own.
  r->Credentials = std::make_shared<DockerCredentialStore>();
  // Held by the registry object and used by each doRequest on it, so a token fetched for one
  // request can serve later ones with the same key.
  r->TokenCache = NewBearerTokenCache();
  // The token service lives on another origin than the registry, so the same-origin test of
  // trustedTokenAuthority fails for it. Without this entry Docker credentials would be withheld
  // and only anonymous tokens requested.
  r->TokenAuthorities[std::string(registry_detail::kDockerRegistryHost)] =
      TokenAuthority{std::string(registry_detail::kDockerTokenOrigin), std::string(registry_detail::kDockerTokenService)};
  return r;
}

// Does nothing without a Debug function. Callers format their line beforehand either way.
void HTTPRegistry::debugf(const std::string& line) const {
  if (Debug) Debug(line + "\n");
}

// Without a configured Client each call builds a new one. doRequest therefore calls this once and
// uses that client for the request, the probe, the token and the second send.
std::shared_ptr<const http::Client> HTTPRegistry::client() const {
  if (Client) return Client;
  return NewHTTPClient();
}

base::Result<http::Request> HTTPRegistry::newRequest(std::string method, std::string_view path,
                                                     const Reference& ref) const {
  // Refused before any URL is built, so no request made here leaves in the clear for a remote
  // host.
  if (PlainHTTP && !isLoopbackHost(ref.Registry)) return base::Fail("plain HTTP registry is restricted to loopback hosts");
  http::Request req;
  req.Method = std::move(method);
  req.URL = fmt::format("{}://{}/v2/{}{}", scheme(), ref.Registry, ref.Repository, path);
  // Only the check matters and the parsed value is dropped; a malformed registry or path fails
  // here instead of at the send.
  VELMOR_TRY(base::ParseURL(req.URL));
  // One byte over the limit, so that a body of exactly the limit can be told from a longer one.
  req.MaxErrorBodyBytes = static_cast<size_t>(kErrorAnswerLimit) + 1;
  return req;
}

// ---------------------------------------------------------------- authentication

bool HTTPRegistry::trustedTokenAuthority(const Reference& ref, std::string_view realm, std::string_view service) const {
  // Decides whether the caller's credentials may go to a token endpoint. A realm that does not
  // parse gets none.
  auto u = base::ParseURL(realm);
  if (!u) return false;
  // First way: the realm is on the registry's own scheme, host and port, and the challenge names
  // either no service or the registry host itself.
  if (sameOrigin(scheme(), ref.Registry, u->Scheme, u->Host) && (service.empty() || service == ref.Registry)) {
    return true;
  }
  // Second way: an authority configured for this registry. An entry with an empty service is
  // ignored, since a challenge without a service would otherwise match it.
  auto it = TokenAuthorities.find(ref.Registry);
  if (it == TokenAuthorities.end() || it->second.Service.empty()) return false;
  std::string origin = base::TrimRight(it->second.Origin, "/");
  return service == it->second.Service && base::EqualFold(origin, u->Scheme + "://" + u->Host);
}

// Sends a request and, on a 401, obtains a bearer token and sends it once more. Statuses are not
// judged here: whatever answer comes last, even another 401, goes back to the caller. Errors are
// kept for transport, token and scope failures. req is taken by value because its headers are
// changed.
base::Result<http::Response> HTTPRegistry::doRequest(const base::Context& ctx, http::Request req,
                                                     const std::string& scope, const Reference& ref) {
  std::shared_ptr<const http::Client> c = client();
  // A plain HTTP realm is acceptable only when the registry itself is a
  // plain HTTP loopback one.
  const bool allowHTTP = PlainHTTP && isLoopbackHost(ref.Registry);

  // The challenge set by configuration, used ahead of the first send and as the last resort after
  // a 401 that explains nothing. It applies only to the registry whose host equals BearerService.
  auto configured = [&]() -> std::optional<BearerChallenge> {
    if (BearerRealm.empty() || BearerService.empty() || ref.Registry != BearerService) return std::nullopt;
    debugf(fmt::format("oci auth: using configured bearer challenge realm={} service={}", BearerRealm, BearerService));
    return BearerChallenge{BearerRealm, BearerService, ""};
  };
  std::optional<oci::Credentials> creds;
  if (Credentials) creds = CredentialsForContext(ctx, Credentials.get(), ref.Registry);
  // A header the caller has set wins. Credentials that carry a token are not sent as a user name
  // and password.
  if (creds && !req.Headers.Has("Authorization") && creds->Token.empty()) {
    ApplyAuthHeader(req, creds->Username, creds->Password, "");
  }
  // key is handed back so that the caller can later discard exactly the entry it used. It covers
  // the trusted flag and the credentials, which keeps anonymous tokens apart from those obtained
  // with a login.
  auto tokenFor = [&](const BearerChallenge& ch, bool trusted, std::string& key) -> base::Result<std::string> {
    key = bearerTokenCacheKey(ref.Registry, ch, trusted, scope, creds);
    // For a realm that failed the authority check the credentials are left out, and the token
    // requested is an anonymous one.
    std::optional<oci::Credentials> sent = trusted ? creds : std::nullopt;
    return fetchBearerToken(TokenCache.get(), ctx, key, [&](const base::Context& fctx) {
      return requestBearerToken(fctx, *c, ch, scope, sent, trusted, allowHTTP);
    });
  };

  // Stays empty unless a token is obtained before the first send, and so records whether there is
  // an entry to discard after a 401.
  std::string sendKey;
  // Skipped when a header is already present, for instance one set just above. It saves a round
  // trip by obtaining the token before the registry asks for it.
  if (creds && !req.Headers.Has("Authorization")) {
    // A scope that does not fit the repository only skips this shortcut; after a 401 the same
    // check is an error.
    if (auto ch = configured(); ch && validRepositoryScope(ref, scope)) {
      const bool trusted = trustedTokenAuthority(ref, ch->Realm, ch->Service);
      VELMOR_ASSIGN(std::string token, tokenFor(*ch, trusted, sendKey));
      req.Headers.Set("Authorization", "Bearer " + token);
    }
  }

  // req is copied and not moved, because the second send is built from it.
  VELMOR_ASSIGN(http::Response resp, c->Do(ctx, req));
  if (resp.StatusCode != 401) return resp;

  // The registry has refused this token. It must go before the next fetch, which may use the same
  // key and would otherwise get it back from the cache.
  if (TokenCache && !sendKey.empty()) TokenCache->invalidate(sendKey);
  std::optional<BearerChallenge> ch = parseBearerChallenge(resp.Headers.Get("WWW-Authenticate"));
  const std::string path = registry_detail::requestPath(req);
  if (!ch) {
    debugf(fmt::format("oci auth: {} {} returned 401 without bearer challenge", req.Method, path));
    // Some 401 answers carry no usable challenge. The registry root is asked next, then the
    // configuration; if neither has one, the first answer is returned unchanged. A transport
    // failure of the probe fails the whole request.
    VELMOR_ASSIGN(ch, rootBearerChallenge(ctx, *c, ref));
    if (!ch) ch = configured();
    if (!ch) return resp;
  }
  debugf(fmt::format("oci auth: {} {} challenge realm={} service={} scope={} requested_scope={}", req.Method, path,
                     ch->Realm, ch->Service, ch->Scope, scope));
  // Checked before a token is requested, so none is obtained for a repository other than the one
  // in ref.
  if (!validRepositoryScope(ref, scope)) return base::Fail("refusing bearer scope outside challenged repository");
  // Without credentials there is nothing to withhold, so the flag is false and the token request
  // is anonymous.
  const bool trusted = creds ? trustedTokenAuthority(ref, ch->Realm, ch->Service) : false;
  if (creds && !trusted) debugf("oci auth: requesting anonymous token from untrusted cross-origin realm");
  std::string key;
  VELMOR_ASSIGN(std::string token, tokenFor(*ch, trusted, key));

  // The copy is a plain value: a held body is sent again, a streamed one
  // is opened afresh from its source by the transport.
  http::Request copy = req;
  // Set replaces an earlier value, so a refused Basic or bearer header does not travel along.
  copy.Headers.Set("Authorization", "Bearer " + token);
  debugf(fmt::format("oci auth: retrying {} {} authorization_header={}", copy.Method, path,
                     copy.Headers.Has("Authorization") ? "true" : "false"));
  // There is no third send. A token that is refused at once is dropped from the cache so that
  // later requests do not pick it up.
  auto retried = c->Do(ctx, std::move(copy));
  if (retried && retried->StatusCode == 401 && TokenCache) TokenCache->invalidate(key);
  return retried;
}

// Asks the registry root for its challenge, without credentials. An empty optional means that
// there is none, which is no error; only a bad URL or a failed send is.
base::Result<std::optional<BearerChallenge>> HTTPRegistry::rootBearerChallenge(const base::Context& ctx,
                                                                              const http::Client& c,
                                                                              const Reference& ref) const {
  http::Request req;
  req.Method = "GET";
  req.URL = fmt::format("{}://{}/v2/", scheme(), ref.Registry);
  req.MaxErrorBodyBytes = static_cast<size_t>(kErrorAnswerLimit) + 1;
  VELMOR_TRY(base::ParseURL(req.URL));
  debugf("oci auth: probing /v2/ for bearer challenge");
  VELMOR_ASSIGN(http::Response resp, c.Do(ctx, std::move(req)));
  if (resp.StatusCode == 401) {
    if (auto ch = parseBearerChallenge(resp.Headers.Get("WWW-Authenticate"))) return ch;
    debugf("oci auth: challenge probe returned 401 without bearer challenge");
    return std::optional<BearerChallenge>();
  }
  // An answer other than 401, a 200 for example, says nothing about where tokens come from.
  debugf(fmt::format("oci auth: challenge probe returned {}", resp.Status));
  return std::optional<BearerChallenge>();
}

// ---------------------------------------------------------------- push

base::Result<std::string> HTTPRegistry::PushSources(const base::Context& parent, const Reference& ref,
                                                    const std::string& manifest,
                                                    const std::vector<SourceBlob>& blobs) {
  // One budget covers all the blobs and the manifest together, not each request on its own.
  auto [ctx, cancel] = withOperationDeadline(parent);
  // The macros below return early on failure, so the cancel call sits in a destructor that runs on
  // every way out.
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};
  // Blobs go first and the manifest last, so a failed upload never leaves a manifest naming blobs
  // that did not arrive. Blobs stored before the failure are not removed.
  for (const auto& blob : blobs) {
    VELMOR_ASSIGN(SourceBlob checked, NewSourceBlob(blob.Descriptor, blob.Source));
    // The source is verified before the registry is contacted for this blob, so bad content is
    // found before any of it is sent.
    VELMOR_TRY(blobsource::Verify(checked.Source));
    VELMOR_TRY(pushSourceBlob(ctx, ref, checked));
  }
  // The manifest goes under the digest when ref has one, and under its tag otherwise.
  return pushManifest(ctx, ref.ManifestReference(), kImageManifestMediaType, ref, manifest);
}

// Stores one blob in up to three steps: HEAD to see whether it is there, POST to open an upload,
// PUT to send the bytes to the location returned.
base::Status HTTPRegistry::pushSourceBlob(const base::Context& ctx, const Reference& ref, const SourceBlob& blob) {
  const Descriptor& d = blob.Descriptor;
  // The digest names a URL path: it must be a digest and nothing else.
  VELMOR_TRY(ParseDigest(d.Digest));
  VELMOR_ASSIGN(http::Request head, newRequest("HEAD", "/blobs/" + d.Digest, ref));
  VELMOR_ASSIGN(http::Response found, doRequest(ctx, std::move(head), registry_detail::pullScope(ref), ref));
  // The digest identifies the content, so a blob already present is the same one and needs no
  // upload.
  if (found.StatusCode == 200) return base::Ok();
  // 404 means the blob is missing. A 401 has already been through the handshake for pull alone,
  // and the upload below asks for the wider push scope, so it decides.
  if (found.StatusCode != 401 && found.StatusCode != 404) return base::Fail(registryError(found));

  VELMOR_ASSIGN(http::Request post, newRequest("POST", "/blobs/uploads/", ref));
  VELMOR_ASSIGN(http::Response started, doRequest(ctx, std::move(post), registry_detail::pushScope(ref), ref));
  if (!success(started.StatusCode)) return base::Fail(registryError(started));
  std::string location = started.Headers.Get("Location");
  if (location.empty()) return base::Fail("registry did not return upload location");
  // The location comes from the registry and may be relative. It is resolved and held to the
  // registry's origin before the content and the authorization header go there.
  VELMOR_ASSIGN(std::string url, validatedLocation(scheme(), ref.Registry, location));
  // The location may already have a query: ".../uploads/1?_state=x" gets "&digest=..." and
  // ".../uploads/1" gets "?digest=...".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "digest=" + d.Digest;

  // Built by hand because the URL is the registry's and not one of the form newRequest makes; the
  // error body limit has to be set again for the same reason.
  http::Request put;
  put.Method = "PUT";
  put.URL = std::move(url);
  put.Source = registry_detail::sourceBody(blob.Source);
  put.Headers.Set("Content-Type", d.MediaType);
  put.MaxErrorBodyBytes = static_cast<size_t>(kErrorAnswerLimit) + 1;
  VELMOR_ASSIGN(http::Response stored, doRequest(ctx, std::move(put), registry_detail::pushScope(ref), ref));
  if (!success(stored.StatusCode)) return base::Fail(registryError(stored));
  return base::Ok();
}

base::Result<std::string> HTTPRegistry::pushManifest(const base::Context& ctx, const std::string& manifestRef,
                                                     std::string_view mediaType, const Reference& ref,
                                                     const std::string& bytes) {
  // The fallback result: the digest of the bytes sent, returned when the registry does not name
  // one.
  const std::string local = Digest(bytes);
  VELMOR_ASSIGN(http::Request req, newRequest("PUT", "/manifests/" + manifestRef, ref));
  req.Body = bytes;
  req.Headers.Set("Content-Type", std::string(mediaType));
  req.Headers.Set("Content-Length", std::to_string(bytes.size()));
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), registry_detail::pushScope(ref), ref));
  if (!success(resp.StatusCode)) return base::Fail(registryError(resp));
  std::string header = resp.Headers.Get("Docker-Content-Digest");
  if (header.empty()) return local;
  // A digest named by the registry is checked against the bytes that were sent, and it is returned
  // only when they match. The upload has been accepted by then, so a mismatch is reported but not
  // undone.
  if (auto st = VerifyDigest(bytes, header); !st) {
    return base::Fail(base::Error::Wrapf(
        st.error(), fmt::format("registry manifest digest {} does not match uploaded content: {}",
                                sanitizeErrorText(header), st.error().message())));
  }
  return header;
}

// ---------------------------------------------------------------- attached files

base::Result<HTTPRegistry::Attachment> HTTPRegistry::getAttachedReferrerBlob(const base::Context& ctx,
                                                                             const std::string& imageDigest,
                                                                             std::string_view mediaType,
                                                                             std::string_view kind,
                                                                             const Reference& ref) {
  // The digest becomes part of a URL path, so anything else is refused before a request is built.
  VELMOR_TRY(ParseDigest(imageDigest));
  // Media types contain "/" and can contain "+", which a query would read as a space; hence the
  // escaping.
  VELMOR_ASSIGN(http::Request req, newRequest("GET",
                                              "/referrers/" + imageDigest + "?artifactType=" +
                                                  base::QueryEscape(mediaType),
                                              ref));
  // One byte over the limit, so that the size check below can see an oversized listing.
  req.MaxBodyBytes = static_cast<size_t>(kManifestLimit) + 1;
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), registry_detail::pullScope(ref), ref));
  // A registry that does not offer the referrers listing answers like this, and the tag is tried
  // instead.
  if (resp.StatusCode == 404 || resp.StatusCode == 405) {
    return getAttachedReferrerFallback(ctx, imageDigest, mediaType, kind, ref);
  }
  if (!success(resp.StatusCode)) return base::Fail(registryError(resp));
  // A paged listing is not followed: the fallback tag finds the file.
  if (!base::TrimSpace(resp.Headers.Get("Link")).empty()) {
    return getAttachedReferrerFallback(ctx, imageDigest, mediaType, kind, ref);
  }
  if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kManifestLimit)) {
    return base::Failf("referrers response exceeds {} byte limit", kManifestLimit);
  }
  VELMOR_ASSIGN(ReferrersResponse listing, DecodeReferrersResponse(resp.Body));
  for (const auto& d : listing.Manifests) {
    // The artifactType in the query is only a request. A registry may ignore it and list
    // everything, so the type is compared again.
    if (d.ArtifactType != mediaType) continue;
    // A manifest that cannot be fetched or decoded ends the search with its error; only one that
    // decodes but does not fit is passed over.
    VELMOR_ASSIGN(std::string bytes, getArtifactManifest(ctx, d.Digest, ref));
    VELMOR_ASSIGN(ArtifactManifest m, DecodeArtifactManifest(bytes));
    if (!registry_detail::acceptedAttachment(m, mediaType, imageDigest)) continue;
    VELMOR_ASSIGN(std::string data, getBlob(ctx, ref, m.Blobs[0]));
    // The first entry that fits wins, in the order of the listing.
    return Attachment{std::move(data), m.Blobs[0].Digest};
  }
  return getAttachedReferrerFallback(ctx, imageDigest, mediaType, kind, ref);
}

// Looks for the attachment under a tag derived from the image digest and the kind, the same tag
// PushAttachedReferrer writes. An empty Attachment without an error means that nothing is
// attached.
base::Result<HTTPRegistry::Attachment> HTTPRegistry::getAttachedReferrerFallback(const base::Context& ctx,
                                                                                 const std::string& imageDigest,
                                                                                 std::string_view mediaType,
                                                                                 std::string_view kind,
                                                                                 const Reference& ref) {
  VELMOR_ASSIGN(std::string tag, AttachedArtifactTag(imageDigest, kind));
  VELMOR_ASSIGN(http::Request req, newRequest("GET", "/manifests/" + tag, ref));
  req.Headers.Set("Accept", std::string(kArtifactManifestMediaType));
  req.MaxBodyBytes = static_cast<size_t>(kManifestLimit) + 1;
  VELMOR_ASSIGN(http::Response resp, doRequest(ctx, std::move(req), registry_detail::pullScope(ref), ref));
  if (resp.StatusCode == 404) return Attachment{};
  if (!success(resp.StatusCode)) return base::Fail(registryError(resp));
  if (resp.BodyTruncated || resp.Body.size() > static_cast<size_t>(kManifestLimit)) {
    return base::Failf("artifact manifest exceeds {} byte limit", kManifestLimit);
  }
  // The header is optional. When it is there, the body must match it before it is decoded.
  if (std::string header = resp.Headers.Get("Docker-Content-Digest"); !header.empty()) {
    if (auto st = VerifyDigest(resp.Body, header); !st) {
      return base::Fail(base::Error::Wrapf(
          st.error(), fmt::format("artifact manifest digest header {} does not match content: {}",
                                  sanitizeErrorText(header), st.error().message())));
    }
  }
  VELMOR_ASSIGN(ArtifactManifest m, DecodeArtifactManifest(resp.Body));
  // In a listing a misfit is skipped, but this tag stands for one particular attachment, so a
  // misfit here is an error.
  if (!registry_detail::acceptedAttachment(m, mediaType, imageDigest)) {
    if (kind == kZiruvovodManifestKind) return base::Fail("invalid ziruvovod manifest fallback artifact");
    return base::Failf("invalid {} fallback artifact", kind);
  }
  VELMOR_ASSIGN(std::string data, getBlob(ctx, ref, m.Blobs[0]));
  return Attachment{std::move(data), m.Blobs[0].Digest};
}

// Runs on the caller's context without opening a budget of its own, and keeps the blob's digest
// next to the bytes.
base::Result<HTTPRegistry::Attachment> HTTPRegistry::getZiruvovodManifestReferrer(const base::Context& ctx,
                                                                                  const std::string& imageDigest,
                                                                                  const Reference& ref) {
  return getAttachedReferrerBlob(ctx, imageDigest, kZiruvovodManifestMediaType, kZiruvovodManifestKind, ref);
}

namespace registry_detail {

// Runs f with a context that has the operation budget and cancels it afterwards. The result of f
// is complete before the destructor cancels. f must use the context it is given, since the parent
// may have no deadline.
template <class F>
auto underOperationDeadline(const base::Context& parent, F&& f) {
  auto [ctx, cancel] = withOperationDeadline(parent);
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};
  return f(ctx);
}

}  // namespace registry_detail

// An empty string without an error means that the image has no such signature. The listing, the
// manifest and the blob share one budget.
base::Result<std::string> HTTPRegistry::GetOfficialSignatureReferrer(const base::Context& ctx, const Reference& ref,
                                                                     const std::string& imageDigest) {
  return registry_detail::underOperationDeadline(ctx, [&](const base::Context& c) -> base::Result<std::string> {
    VELMOR_ASSIGN(Attachment a,
                  getAttachedReferrerBlob(c, imageDigest, kOfficialSignatureMediaType, kOfficialSignatureKind, ref));
    return std::move(a.Bytes);
  });
}

// Takes the same path with the namespace signature's media type and kind; a missing attachment is
// an empty string here too.
base::Result<std::string> HTTPRegistry::GetNamespaceSignatureReferrer(const base::Context& ctx, const Reference& ref,
                                                                      const std::string& imageDigest) {
  return registry_detail::underOperationDeadline(ctx, [&](const base::Context& c) -> base::Result<std::string> {
    VELMOR_ASSIGN(Attachment a, getAttachedReferrerBlob(c, imageDigest, kNamespaceSignatureMediaType,
                                                        kNamespaceSignatureKind, ref));
    return std::move(a.Bytes);
  });
}

// As with the signatures, only the bytes are returned, and an empty string stands for a missing
// attachment.
base::Result<std::string> HTTPRegistry::GetNamespaceTrustReferrer(const base::Context& ctx, const Reference& ref,
                                                                  const std::string& imageDigest) {
  return registry_detail::underOperationDeadline(ctx, [&](const base::Context& c) -> base::Result<std::string> {
    VELMOR_ASSIGN(Attachment a,
                  getAttachedReferrerBlob(c, imageDigest, kNamespaceTrustMediaType, kNamespaceTrustKind, ref));
    return std::move(a.Bytes);
  });
}

// Attaches data to an image: first its blob, then an artifact manifest naming both, all within one
// budget. The digest returned is the manifest's and not the blob's.
base::Result<PushedAttachment> HTTPRegistry::PushAttachedReferrer(const base::Context& ctx, const Reference& ref,
                                                                  const std::string& imageDigest,
                                                                  std::string_view mediaType, std::string_view title,
                                                                  std::string_view kind, const std::string& data) {
  return registry_detail::underOperationDeadline(ctx, [&](const base::Context& c) -> base::Result<PushedAttachment> {
    // Readers report a missing attachment as empty bytes, so an empty one could not be told from
    // none.
    if (data.empty()) return base::Failf("empty {} attachment", title);
    // Digest and size are computed from the data itself, so the descriptor cannot disagree with
    // the content.
    Descriptor d{.MediaType = std::string(mediaType), .Digest = Digest(data), .Size = static_cast<int64_t>(data.size())};
    VELMOR_ASSIGN(SourceBlob blob, NewSourceBlob(d, blobsource::Bytes(data)));
    VELMOR_TRY(pushSourceBlob(c, ref, blob));
    VELMOR_ASSIGN(EncodedArtifactManifest art, NewAttachedArtifact(imageDigest, mediaType, title, data));
    // Pushing under this tag lets getAttachedReferrerFallback find the file on registries without
    // a referrers listing. A second push for the same image and kind targets the same tag.
    VELMOR_ASSIGN(std::string tag, AttachedArtifactTag(imageDigest, kind));
    VELMOR_ASSIGN(std::string digest, pushManifest(c, tag, kArtifactManifestMediaType, ref, art.Bytes));
    return PushedAttachment{std::move(digest), std::move(tag)};
  });
}

// The media type and kind must be those getZiruvovodManifestReferrer asks for; a different kind
// would lead to another tag.
base::Result<PushedAttachment> HTTPRegistry::PushZiruvovodManifestReferrer(const base::Context& ctx,
                                                                           const Reference& ref,
                                                                           const std::string& imageDigest,
                                                                           const std::string& data) {
  return PushAttachedReferrer(ctx, ref, imageDigest, kZiruvovodManifestMediaType, kZiruvovodManifestTitle,
                              kZiruvovodManifestKind, data);
}

// Uses the media type and kind that GetOfficialSignatureReferrer looks up, so the two must change
// together.
base::Result<PushedAttachment> HTTPRegistry::PushOfficialSignatureReferrer(const base::Context& ctx,
                                                                           const Reference& ref,
                                                                           const std::string& imageDigest,
                                                                           const std::string& data) {
  return PushAttachedReferrer(ctx, ref, imageDigest, kOfficialSignatureMediaType, kOfficialSignatureTitle,
                              kOfficialSignatureKind, data);
}

}  // namespace velmor::oci
