/*
 * Keeps repositories in memory and answers registry requests over httplib. Each request is turned
 * into a RecordedRequest and passed to dispatch, which logs it and tries the scripted replies,
 * then the hook, then the token, metadata and /v2/ handlers. Tests change the same content and
 * switches through the public methods while httplib's threads serve, so mu_ guards all of that
 * state. The mutex is not recursive: methods ending in Locked expect the caller to hold it, while
 * checkAuth takes it itself and must run before a handler locks.
 */
#include "standin/registry.h"

#include <httplib.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace velmor::standin {
namespace registry_standin {

constexpr std::string_view kArtifactManifestType = "application/vnd.oci.artifact.manifest.v1+json";
constexpr std::string_view kAttachedManifestType = "application/vnd.ferrowick.manifest.v1+yaml";

std::string digestOf(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

Reply errorReply(int status, std::string_view code, std::string_view message) {
  base::JSON e = base::JSON::object();
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  base::JSON body = base::JSON::object();
  body["errors"] = base::JSON::array({e});
  return Reply::JSON(status, base::Write(body));
}

// "/v2/<name>/<kind>/<rest>" split at the first kind marker.
struct v2Path {
  std::string repo;
  std::string kind;  // "manifests", "blobs", "uploads", "referrers", or "" for the root
  std::string rest;
};

// For "/v2/a/b/manifests/v1" p is "a/b/manifests/v1", which gives repo "a/b", kind "manifests" and
// rest "v1". The root gives an empty kind, while nullopt means the path fits no endpoint.
std::optional<v2Path> splitV2(std::string_view path) {
  if (path == "/v2/" || path == "/v2") return v2Path{};
  if (!path.starts_with("/v2/")) return std::nullopt;
  std::string_view p = path.substr(4);
  // Markers are tried in this order, not by their position in the path. "/blobs/uploads/" has to
  // come before "/blobs/", or an upload path would be taken for a blob whose digest is
  // "uploads/...". A marker at position 0 would leave the repository name empty and is skipped.
  for (std::string_view marker : {"/blobs/uploads/", "/manifests/", "/referrers/", "/blobs/"}) {
    size_t at = p.find(marker);
    if (at == std::string_view::npos || at == 0) continue;
    std::string kind(marker.substr(1, marker.size() - 2));
    if (kind == "blobs/uploads") kind = "uploads";
    return v2Path{std::string(p.substr(0, at)), kind, std::string(p.substr(at + marker.size()))};
  }
  return std::nullopt;
}

}  // namespace registry_standin

namespace rs = registry_standin;

base::Result<std::unique_ptr<RegistryStandIn>> RegistryStandIn::Start(Options opts) {
  std::unique_ptr<RegistryStandIn> s(new RegistryStandIn());
  s->opts_ = std::move(opts);
  s->https_ = !s->opts_.CertFile.empty();
  if (s->https_) {
    s->server_ = std::make_unique<httplib::SSLServer>(s->opts_.CertFile.c_str(), s->opts_.KeyFile.c_str());
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  if (!s->server_->is_valid()) return base::Fail("registry stand-in: cannot set up the server");
  // Bounds how long an idle kept-alive connection occupies one of the server's worker threads.
  s->server_->set_keep_alive_timeout(1);
  s->server_->set_tcp_nodelay(true);
  s->server_->set_payload_max_length(size_t{300} << 20);
  // The handler and the thread keep this plain pointer. It stays good when the unique_ptr moves to
  // the caller, since the object itself does not move, and the destructor joins the thread before
  // the members go.
  RegistryStandIn* self = s.get();
  // As in the service stand-in, no route is registered: every request
  // reaches the error handler as a 404 with its body read.
  s->server_->set_error_handler(httplib::Server::HandlerWithResponse([self](const httplib::Request& hreq,
                                                                            httplib::Response& hres) {
    // Errors that httplib raises itself, such as a body over the payload limit, keep their own
    // status and are neither logged nor dispatched.
    if (hres.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    RecordedRequest req;
    req.Method = hreq.method;
    req.Body = hreq.body;
    req.Path = hreq.path;
    for (const auto& [k, v] : hreq.headers) req.Headers.emplace_back(k, v);
    for (const auto& [k, v] : hreq.params) req.Query.emplace(k, v);
    std::string_view target = hreq.target;
    // Cut from the undecoded target, so percent escapes survive here, while Path and Query come
    // from httplib's parsed fields.
    if (auto q = target.find('?'); q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));

    Reply reply = self->dispatch(req);
    hres.status = reply.StatusCode;
    for (const auto& [k, v] : reply.Headers) hres.set_header(k, v);
    if (reply.Drop) {
      // Announces one byte more than will be sent, so the client sees the body break off: 5 bytes
      // are promised as 6, an empty body as 2. The provider returns false after its first write,
      // which makes httplib give up the response. It runs after this handler has returned and
      // therefore owns a copy of the body.
      size_t promised = std::max<size_t>(reply.Body.size(), 1) + 1;
      std::string partial = reply.Body;
      hres.set_content_provider(promised, reply.ContentType.empty() ? "application/octet-stream" : reply.ContentType,
                                [partial](size_t offset, size_t, httplib::DataSink& sink) {
                                  if (offset == 0 && !partial.empty()) sink.write(partial.data(), partial.size());
                                  return false;
                                });
    } else if (!reply.Body.empty() || !reply.ContentType.empty()) {
      hres.set_content(reply.Body, reply.ContentType.empty() ? "application/octet-stream" : reply.ContentType);
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  s->port_ = s->server_->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return base::Fail("registry stand-in: cannot bind a loopback port");
  s->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // Waits up to about a second, 500 times 2 ms, for the thread to start listening, so that a
  // caller normally gets a server that is already running.
  for (int i = 0; i < 500 && !s->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s;
}

RegistryStandIn::~RegistryStandIn() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string RegistryStandIn::Host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string RegistryStandIn::Origin() const { return fmt::format("{}://{}", https_ ? "https" : "http", Host()); }

// ---------------------------------------------------------------- content

std::string RegistryStandIn::PutBlob(const std::string& repo, const std::string& data) {
  std::string d = rs::digestOf(data);
  std::lock_guard lk(mu_);
  repos_[repo].blobs[d] = data;
  return d;
}

std::string RegistryStandIn::PutManifest(const std::string& repo, const std::string& bytes,
                                         const std::string& mediaType, const std::string& tag) {
  // The lock is taken here and not in storeManifestLocked because serveV2 calls that one with mu_
  // already held.
  std::lock_guard lk(mu_);
  return storeManifestLocked(repo, bytes, mediaType, tag);
}

std::string RegistryStandIn::storeManifestLocked(const std::string& repo, const std::string& bytes,
                                                 const std::string& mediaType, const std::string& tag) {
  std::string d = rs::digestOf(bytes);
  Repo& r = repos_[repo];
  // Has to be read before the manifest is stored. referrers_ is a multimap, so indexing the same
  // bytes again would list the artifact twice. The test is per repository: the same artifact in
  // two repositories has two entries, and readers filter them by repository.
  bool fresh = !r.manifests.contains(d);
  r.manifests[d] = Stored{bytes, mediaType};
  // Putting a tag again moves it; the manifest it named before stays reachable by digest.
  if (!tag.empty()) r.tags[tag] = d;
  if (fresh) {
    // Bytes that are not a JSON object are stored all the same, just not indexed. The subject
    // itself need not exist yet, as only its digest is used as the key.
    if (auto doc = base::Parse(bytes); doc && doc->is_object()) {
      auto subject = doc->find("subject");
      if (subject != doc->end() && subject->is_object() && subject->contains("digest") &&
          (*subject)["digest"].is_string()) {
        referrers_.emplace((*subject)["digest"].get<std::string>(), std::make_pair(repo, d));
      }
    }
  }
  return d;
}

// Anything not starting with "sha256:" is looked up as a tag. The result points into repos_, so it
// may be used only while mu_ is held; Manifest copies the bytes out for that reason.
const RegistryStandIn::Stored* RegistryStandIn::findManifestLocked(const std::string& repo,
                                                                   const std::string& reference) const {
  auto r = repos_.find(repo);
  if (r == repos_.end()) return nullptr;
  std::string d = reference;
  if (!reference.starts_with("sha256:")) {
    auto t = r->second.tags.find(reference);
    if (t == r->second.tags.end()) return nullptr;
    d = t->second;
  }
  auto m = r->second.manifests.find(d);
  return m == r->second.manifests.end() ? nullptr : &m->second;
}

bool RegistryStandIn::HasBlob(const std::string& repo, const std::string& digest) const {
  std::lock_guard lk(mu_);
  auto r = repos_.find(repo);
  return r != repos_.end() && r->second.blobs.contains(digest);
}

std::optional<std::string> RegistryStandIn::Manifest(const std::string& repo, const std::string& reference) const {
  std::lock_guard lk(mu_);
  const Stored* m = findManifestLocked(repo, reference);
  if (m == nullptr) return std::nullopt;
  return m->bytes;
}

// ---------------------------------------------------------------- behaviour

void RegistryStandIn::SetReferrersStatus(int status) {
  std::lock_guard lk(mu_);
  referrersStatus_ = status;
}

void RegistryStandIn::SetReferrersLink(bool on) {
  std::lock_guard lk(mu_);
  referrersLink_ = on;
}

void RegistryStandIn::RequireBearer(std::string realm, std::string service) {
  std::lock_guard lk(mu_);
  bearer_ = true;
  bearerRealm_ = std::move(realm);
  bearerService_ = std::move(service);
}

void RegistryStandIn::RequireBasic(std::string user, std::string password) {
  std::lock_guard lk(mu_);
  basic_ = true;
  basicUser_ = std::move(user);
  basicPassword_ = std::move(password);
}

void RegistryStandIn::RevokeTokens() {
  std::lock_guard lk(mu_);
  tokens_.clear();
}

void RegistryStandIn::SetTokenLifetime(int seconds) {
  std::lock_guard lk(mu_);
  tokenLifetime_ = seconds;
}

// The path must equal the request's path exactly. Scripts for the same method and path queue up:
// with two replies in the first and one in the second, the third request gets the second script's
// reply and the fourth falls through to the hook.
void RegistryStandIn::Script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  scripts_.push_back(Scripted{std::move(method), std::move(path), std::move(replies), 0});
}

void RegistryStandIn::SetHook(Hook h) {
  std::lock_guard lk(mu_);
  hook_ = std::move(h);
}

std::vector<RecordedRequest> RegistryStandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<RecordedRequest> RegistryStandIn::Requests(std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> RegistryStandIn::Requests(std::string_view method, std::string_view prefix) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Method == method && r.Path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void RegistryStandIn::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// ---------------------------------------------------------------- serving

Reply RegistryStandIn::dispatch(const RecordedRequest& req) {
  Hook hook;
  {
    std::lock_guard lk(mu_);
    // Logged before anything can answer, so scripted and hooked requests show up in Requests too.
    requests_.push_back(req);
    for (auto& s : scripts_) {
      // A scripted reply returns at once, ahead of the hook and of any authentication check.
      if (s.method == req.Method && s.path == req.Path && s.next < s.replies.size()) return s.replies[s.next++];
    }
    hook = hook_;
  }
  // Called on a copy with mu_ released, so a hook may itself use Requests, PutBlob or the setters
  // without a deadlock.
  if (hook) {
    if (auto r = hook(req)) return *r;
  }
  if (req.Path == "/token" || req.Path == "/auth/registry") return serveToken(req);
  // Must be tested before serveV2, where the path has no kind marker and would end as 404.
  if (req.Path == "/v2/metadata") return serveMetadata(req);
  return serveV2(req);
}

// Returns nullopt to let the request through, otherwise the 401 to send. When both schemes are
// switched on, only bearer counts. Any issued token opens every repository: the scope in the
// challenge is not compared with anything, and a token stays accepted until RevokeTokens, whatever
// its expires_in said.
std::optional<Reply> RegistryStandIn::checkAuth(const RecordedRequest& req, const std::string& repo) {
  std::lock_guard lk(mu_);
  if (bearer_) {
    std::string token = req.BearerToken();
    if (!token.empty() && tokens_.contains(token)) return std::nullopt;
    // Origin can be called under the lock because it reads only https_ and port_, which are set
    // before the server thread starts.
    std::string realm = bearerRealm_.empty() ? Origin() + "/token" : bearerRealm_;
    std::string challenge = fmt::format("Bearer realm=\"{}\",service=\"{}\"", realm, bearerService_);
    if (!repo.empty()) challenge += fmt::format(",scope=\"repository:{}:pull\"", repo);
    return rs::errorReply(401, "UNAUTHORIZED", "authentication required").WithHeader("WWW-Authenticate", challenge);
  }
  if (basic_) {
    std::string want = "Basic " + base::Base64Encode(basicUser_ + ":" + basicPassword_, base::Base64Variant::kStd);
    if (req.Header("Authorization") == want) return std::nullopt;
    return rs::errorReply(401, "UNAUTHORIZED", "authentication required")
        .WithHeader("WWW-Authenticate", "Basic realm=\"registry\"");
  }
  return std::nullopt;
}

Reply RegistryStandIn::serveToken(const RecordedRequest&) {
  std::lock_guard lk(mu_);
  // The counter is shared with upload ids, so "tok-1" may be followed by "upload-2". Numbers never
  // repeat within one instance, which keeps a revoked token from being issued again.
  std::string token = fmt::format("tok-{}", ++nextID_);
  tokens_.insert(token);
  return Reply::JSON(200, fmt::format("{{\"token\":\"{}\",\"expires_in\":{}}}", token, tokenLifetime_));
}

Reply RegistryStandIn::serveMetadata(const RecordedRequest& req) {
  if (auto denied = checkAuth(req, "")) return *denied;
  // Parsed from the raw query because ref may be repeated; each value gets its own item. With no
  // ref, or a query that does not parse, the answer is 200 with an empty list.
  auto query = base::ParseQuery(req.RawQuery);
  base::JSON items = base::JSON::array();
  std::lock_guard lk(mu_);
  if (query && query->contains("ref")) {
    for (const auto& ref : query->at("ref")) {
      std::string repo, reference;
      // "@" is tried first because a digest has a colon of its own: "a/b@sha256:12" gives "a/b"
      // and "sha256:12", while "a/b:v1" gives "a/b" and "v1". A ref with neither leaves both parts
      // empty and ends as "not found", since an empty tag is never stored.
      if (auto at = ref.find('@'); at != std::string::npos) {
        repo = ref.substr(0, at);
        reference = ref.substr(at + 1);
      } else if (auto colon = ref.rfind(':'); colon != std::string::npos) {
        repo = ref.substr(0, colon);
        reference = ref.substr(colon + 1);
      }
      base::JSON item = base::JSON::object();
      item["ref"] = ref;
      const Stored* m = findManifestLocked(repo, reference);
      if (m == nullptr) {
        item["error"] = "not found";
        items.push_back(item);
        continue;
      }
      const std::string digest = rs::digestOf(m->bytes);
      item["digest"] = digest;
      // Looks for artifacts of the attached type that name this manifest as subject in the same
      // repository, and puts the bytes of their first blob into the item. Equal keys keep
      // insertion order, so when several match, the one stored last wins. An item without a match
      // simply has no "manifest" field.
      auto range = referrers_.equal_range(digest);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first != repo) continue;
        const Stored* art = findManifestLocked(repo, it->second.second);
        auto doc = art ? base::Parse(art->bytes) : base::Result<base::JSON>(base::Fail("none"));
        if (!doc || !doc->is_object() || doc->value("artifactType", "") != rs::kAttachedManifestType) continue;
        const auto& blobs = (*doc)["blobs"];
        if (!blobs.is_array() || blobs.empty()) continue;
        auto& blobMap = repos_[repo].blobs;
        auto b = blobMap.find(blobs[0].value("digest", ""));
        if (b != blobMap.end()) item["manifest"] = b->second;
      }
      items.push_back(item);
    }
  }
  base::JSON body = base::JSON::object();
  body["items"] = items;
  return Reply::JSON(200, base::Write(body));
}

Reply RegistryStandIn::serveV2(const RecordedRequest& req) {
  auto p = rs::splitV2(req.Path);
  if (!p) return rs::errorReply(404, "NAME_UNKNOWN", "no such path");
  // An unknown path was refused with 404 before this point, without a challenge. The root has an
  // empty repository name, so its challenge carries no scope.
  if (auto denied = checkAuth(req, p->repo)) return *denied;
  const bool head = req.Method == "HEAD";
  if (p->kind.empty()) return Reply::JSON(200, "{}");

  std::lock_guard lk(mu_);
  // Creates an empty entry for a name not seen before, so even a first read goes on to the normal
  // lookup and its specific 404.
  Repo& repo = repos_[p->repo];
  if (p->kind == "blobs" && (req.Method == "GET" || head)) {
    auto b = repo.blobs.find(p->rest);
    if (b == repo.blobs.end()) return rs::errorReply(404, "BLOB_UNKNOWN", "blob unknown to registry");
    // httplib sends the length and no body to a HEAD.
    Reply r = Reply::JSON(200, b->second);
    r.ContentType = "application/octet-stream";
    return r.WithHeader("Docker-Content-Digest", b->first);
  }
  if (p->kind == "uploads" && req.Method == "POST" && p->rest.empty()) {
    std::string id = fmt::format("upload-{}", ++nextID_);
    repo.uploads[id] = "";
    // The location already has a query, so a client must add its digest with "&", not "?". The
    // _state value is not read back.
    std::string loc = fmt::format("/v2/{}/blobs/uploads/{}?_state={}", p->repo, id, id);
    if (opts_.AbsoluteLocations) loc = Origin() + loc;
    Reply r = Reply::Status(202);
    return r.WithHeader("Location", loc).WithHeader("Docker-Upload-UUID", id);
  }
  // The whole blob arrives in this one body. The upload entry is erased only after the digest has
  // matched, so a PUT refused with 400 can be repeated on the same upload id, while a second PUT
  // after success gets 404.
  if (p->kind == "uploads" && req.Method == "PUT") {
    if (!repo.uploads.contains(p->rest)) return rs::errorReply(404, "BLOB_UPLOAD_UNKNOWN", "upload unknown");
    auto want = req.Query.find("digest");
    if (want == req.Query.end()) return rs::errorReply(400, "DIGEST_INVALID", "digest missing");
    std::string got = rs::digestOf(req.Body);
    if (got != want->second) return rs::errorReply(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
    repo.uploads.erase(p->rest);
    repo.blobs[got] = req.Body;
    Reply r = Reply::Status(201);
    return r.WithHeader("Location", fmt::format("/v2/{}/blobs/{}", p->repo, got)).WithHeader("Docker-Content-Digest", got);
  }
  if (p->kind == "manifests" && (req.Method == "GET" || head)) {
    const Stored* m = findManifestLocked(p->repo, p->rest);
    if (m == nullptr) return rs::errorReply(404, "MANIFEST_UNKNOWN", "manifest unknown");
    Reply r = Reply::JSON(200, m->bytes);
    r.ContentType = m->mediaType;
    return r.WithHeader("Docker-Content-Digest", rs::digestOf(m->bytes));
  }
  if (p->kind == "manifests" && req.Method == "PUT") {
    // An empty tag means a push by digest, where the body must hash to the name in the path. A
    // path with nothing after "/manifests/" lands there too and gets 400. A push by tag takes any
    // body.
    std::string tag = p->rest.starts_with("sha256:") ? std::string() : p->rest;
    if (tag.empty() && rs::digestOf(req.Body) != p->rest) {
      return rs::errorReply(400, "DIGEST_INVALID", "manifest digest did not match");
    }
    // The Content-Type of the push is kept and sent back as the type on later GETs.
    std::string d = storeManifestLocked(p->repo, req.Body, req.Header("Content-Type"), tag);
    Reply r = Reply::Status(201);
    return r.WithHeader("Location", fmt::format("/v2/{}/manifests/{}", p->repo, d)).WithHeader("Docker-Content-Digest", d);
  }
  if (p->kind == "referrers" && req.Method == "GET") {
    // Any status but 0 replaces the listing, even for a subject that has referrers. With 0, an
    // unknown subject gets 200 and an empty list, not 404.
    if (referrersStatus_ != 0) return rs::errorReply(referrersStatus_, "UNSUPPORTED", "referrers unsupported");
    auto filter = req.Query.find("artifactType");
    base::JSON list = base::JSON::array();
    auto range = referrers_.equal_range(p->rest);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.first != p->repo) continue;
      const Stored* art = findManifestLocked(p->repo, it->second.second);
      if (art == nullptr) continue;
      auto doc = base::Parse(art->bytes);
      std::string type = doc && doc->is_object() ? doc->value("artifactType", "") : "";
      // Without a filter each referrer is listed; with one, the type must match exactly. An
      // artifact that is not a JSON object counts as having an empty type.
      if (filter != req.Query.end() && filter->second != type) continue;
      base::JSON d = base::JSON::object();
      d["mediaType"] = art->mediaType.empty() ? std::string(rs::kArtifactManifestType) : art->mediaType;
      d["digest"] = it->second.second;
      d["size"] = art->bytes.size();
      if (!type.empty()) d["artifactType"] = type;
      list.push_back(d);
    }
    base::JSON body = base::JSON::object();
    body["schemaVersion"] = 2;
    body["mediaType"] = "application/vnd.oci.image.index.v1+json";
    body["manifests"] = list;
    Reply r = Reply::JSON(200, base::Write(body));
    r.ContentType = "application/vnd.oci.image.index.v1+json";
    // Points back at this same listing. The n parameter is not read, so a client that follows the
    // link gets the referrers again, with the same Link while the switch is on.
    if (referrersLink_) r.Headers.emplace_back("Link", fmt::format("</v2/{}/referrers/{}?n=1>; rel=\"next\"", p->repo, p->rest));
    return r;
  }
  // Reached by known paths with a method not handled above, such as DELETE on a manifest or PATCH
  // on an upload.
  return rs::errorReply(405, "UNSUPPORTED", "operation unsupported");
}

}  // namespace velmor::standin
