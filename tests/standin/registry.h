// An in-process OCI registry for the tests of the registry client: what a
// real registry does (blobs, monolithic uploads, manifests by tag and
// digest) plus what the real one in the test setup cannot: the referrers
// listing (artifact type filter, Link header, 404/405), artifact
// manifests, the batch metadata endpoint "/v2/metadata", bearer and Basic
// authentication with its own token endpoint, and scripted answers for
// any request (503 runs, Retry-After, redirects, bad digest headers, short
// and long bodies, bad upload locations, odd error bodies and token
// answers). Every request is logged.
//
//   auto reg = standin::RegistryStandIn::Start({}).value();
//   reg->Script("GET", "/v2/a/b/manifests/v1", {standin::Reply::Status(503)});
//   ... point a client at reg->Host() with PlainHTTP ...
//   EXPECT_EQ(reg->Requests("/v2/a/b/manifests/v1").size(), 2u);
//
// With a certificate it serves HTTPS; a client whose transport resolves a
// made-up name to 127.0.0.1 then sees a remote HTTPS registry.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/server.h"

namespace httplib {
class Server;
}

namespace velmor::standin {

class RegistryStandIn {
 public:
  struct Options {
    // Serve HTTPS with these PEM files (tls.h).
    std::string CertFile;
    std::string KeyFile;
    // Upload locations as absolute URLs (else a path with a query).
    bool AbsoluteLocations = false;
  };

  static base::Result<std::unique_ptr<RegistryStandIn>> Start(Options opts);
  ~RegistryStandIn();
  RegistryStandIn(const RegistryStandIn&) = delete;
  RegistryStandIn& operator=(const RegistryStandIn&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>": the registry host of references.
  std::string Host() const;
  // "http(s)://127.0.0.1:<port>".
  std::string Origin() const;

  // ---- content

  // Stores a blob in a repository; its digest.
  std::string PutBlob(const std::string& repo, const std::string& data);
  // Stores a manifest under its digest and, when given, a tag; its digest.
  // An artifact manifest with a subject is listed by the referrers
  // endpoint of the subject.
  std::string PutManifest(const std::string& repo, const std::string& bytes, const std::string& mediaType,
                          const std::string& tag = {});
  bool HasBlob(const std::string& repo, const std::string& digest) const;
  // Manifest bytes by tag or digest; nullopt when absent.
  std::optional<std::string> Manifest(const std::string& repo, const std::string& reference) const;

  // ---- behaviour

  // The referrers listing answers this status (0: the listing itself).
  void SetReferrersStatus(int status);
  // The listing carries a Link header (a further page).
  void SetReferrersLink(bool on);
  // Requests under /v2/ need a token issued by realm (own "/token" when
  // empty; "/auth/registry" issues the same tokens), challenged with
  // service.
  void RequireBearer(std::string realm, std::string service);
  // Requests under /v2/ need these Basic credentials.
  void RequireBasic(std::string user, std::string password);
  // Tokens issued so far stop being accepted.
  void RevokeTokens();
  // Tokens the own "/token" endpoint gives out, and their expires_in.
  void SetTokenLifetime(int seconds);

  // Answers for the next requests to a path (query left out), one each in
  // order; they win over the registry's own behaviour.
  void Script(std::string method, std::string path, std::vector<Reply> replies);
  // Decides on any request first; nullopt lets it through.
  using Hook = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void SetHook(Hook h);

  // ---- log

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;
  // Requests with this method whose path starts with prefix.
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view prefix) const;
  void ClearRequests();

 private:
  struct Stored {
    std::string bytes;
    std::string mediaType;
  };
  struct Repo {
    std::map<std::string, std::string> blobs;       // digest -> bytes
    std::map<std::string, Stored> manifests;        // digest -> manifest
    std::map<std::string, std::string> tags;        // tag -> digest
    std::map<std::string, std::string> uploads;     // upload id -> ""
  };
  struct Scripted {
    std::string method;
    std::string path;
    std::vector<Reply> replies;
    size_t next = 0;
  };

  RegistryStandIn() = default;
  Reply dispatch(const RecordedRequest& req);
  Reply serveV2(const RecordedRequest& req);
  Reply serveToken(const RecordedRequest& req);
  Reply serveMetadata(const RecordedRequest& req);
  std::optional<Reply> checkAuth(const RecordedRequest& req, const std::string& repo);
  std::string storeManifestLocked(const std::string& repo, const std::string& bytes, const std::string& mediaType,
                                  const std::string& tag);
  const Stored* findManifestLocked(const std::string& repo, const std::string& reference) const;

  Options opts_;
  bool https_ = false;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  // subject digest -> (repo, artifact manifest digest)
  std::multimap<std::string, std::pair<std::string, std::string>> referrers_;
  int referrersStatus_ = 0;
  bool referrersLink_ = false;
  std::string bearerRealm_;
  std::string bearerService_;
  bool bearer_ = false;
  std::string basicUser_;
  std::string basicPassword_;
  bool basic_ = false;
  std::set<std::string> tokens_;
  int tokenLifetime_ = 300;
  int nextID_ = 0;
  std::vector<Scripted> scripts_;
  Hook hook_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velmor::standin
