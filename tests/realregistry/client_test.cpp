// The registry client against the real registry in every setup: anonymous,
// htpasswd with credentials from skopeo's config.json and from a credential
// helper, bearer tokens from the stand-in service composed as the
// publishing wiring composes them, and a token server on another origin;
// and skopeo reading what we push and writing what we pull.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/url.h"
#include "blobsource/blobsource.h"
#include "oci/blob_source.h"
#include "oci/credentials.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "oci/reference.h"
#include "oci/registry.h"
#include "oci/token_cache.h"
#include "realregistry/realregistry.h"
#include "standin/accounts.h"
#include "standin/registry_auth.h"
#include "standin/server.h"
#include "standin/tls.h"
#include "support/registry.h"
#include "support/tempdir.h"

namespace velmor::realregistry {
namespace {

using testing::RealRegistry;
using testing::RegistryAuth;
using testing::RegistryConfig;

base::Context ctx() { return base::Context::Background(); }

// One package: its config, its one gzip layer and the manifest over them.
struct Package {
  std::string Config;
  std::string Layer;
  oci::EncodedManifest Manifest;

  std::vector<oci::SourceBlob> Blobs() const {
    std::vector<oci::SourceBlob> out;
    out.push_back(oci::NewSourceBlob(Manifest.Manifest.Config, blobsource::Bytes(Config)).value());
    out.push_back(oci::NewSourceBlob(Manifest.Manifest.Layers.at(0), blobsource::Bytes(Layer)).value());
    return out;
  }
};

Package MakePackage(std::string_view name, size_t layerBytes = 4096) {
  Package p;
  base::JSON config = base::JSON::object({{"name", std::string(name)}, {"version", "1.0.0"}});
  p.Config = base::Write(config);
  p.Layer = MakeImage(name, {layerBytes}).Layers.at(0);
  oci::Descriptor layer{std::string(oci::kZiruvovodLayerMediaType), Digest(p.Layer),
                        static_cast<int64_t>(p.Layer.size()), "", {}};
  p.Manifest = oci::NewManifest(p.Config, {{"ai.quillon.full_name", std::string(name)}, {"ai.quillon.version", "1.0.0"}},
                                layer)
                   .value();
  return p;
}

oci::Reference Ref(const std::string& text) {
  auto r = oci::ParseReferenceWithDefaults(text, "", "");
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r.value_or(oci::Reference{});
}

oci::Reference Pinned(oci::Reference ref, const std::string& digest) {
  ref.Tag.clear();
  ref.Digest = digest;
  return ref;
}

std::string ReadSource(const blobsource::SourcePtr& src) {
  auto reader = src->Open();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return "";
  std::string out;
  char buf[65536];
  while (true) {
    auto r = (*reader)->Read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(r.n));
    if (r.eof || r.err) break;
  }
  EXPECT_TRUE((*reader)->Close().has_value());
  return out;
}

std::shared_ptr<oci::HTTPRegistry> PlainClient(oci::CredentialStorePtr creds = nullptr) {
  auto reg = oci::NewHTTPRegistry();
  reg->SetPlainHTTP(true);
  if (creds) reg->Credentials = std::move(creds);
  return reg;
}

// The registry status of a failed call, 0 when it carries none.
int StatusOf(const base::Error& e) {
  const auto* re = e.As<oci::RegistryError>();
  return re ? re->StatusCode : 0;
}

std::string CodesOf(const base::Error& e) {
  const auto* re = e.As<oci::RegistryError>();
  std::string out;
  if (re) {
    for (const auto& c : re->Codes) out += c.Code + " ";
  }
  return out;
}

// Push, resolve and pull of one package, with the pulled blobs checked
// against what was pushed.
void RoundTrip(oci::HTTPRegistry& reg, const std::string& refText, const Package& pkg) {
  oci::Reference ref = Ref(refText);
  auto pushed = reg.PushSources(ctx(), ref, pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(*pushed, pkg.Manifest.Digest);
  auto resolved = reg.Resolve(ctx(), ref);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, pkg.Manifest.Digest);
  auto pulled = reg.PullSources(ctx(), Pinned(ref, *resolved));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->RawManifest, pkg.Manifest.Bytes);
  EXPECT_EQ(pulled->ManifestDigest, pkg.Manifest.Digest);
  EXPECT_EQ(pulled->ZiruvovodManifest, "");
  ASSERT_EQ(pulled->Blobs.size(), 2u);
  EXPECT_EQ(ReadSource(pulled->Blobs[0].Source), pkg.Config);
  EXPECT_EQ(ReadSource(pulled->Blobs[1].Source), pkg.Layer);
  EXPECT_TRUE(pulled->Close().has_value());
}

// ---------------------------------------------------------------- anonymous

class ClientAnonymous : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram("docker-registry").empty()) return;
    auto r = RealRegistry::Start(ctx(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override { VELMOR_NEED_PROGRAM("docker-registry"); }
  static inline std::unique_ptr<RealRegistry> reg_;
};

TEST_F(ClientAnonymous, PushResolvePull) {
  auto client = PlainClient();
  Package pkg = MakePackage("anon/roundtrip", 300000);
  RoundTrip(*client, reg_->Host() + "/anon/roundtrip:1.0.0", pkg);
  // A second push finds every blob present and only stores the manifest.
  auto again = client->PushSources(ctx(), Ref(reg_->Host() + "/anon/roundtrip:again"), pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, pkg.Manifest.Digest);
  // Pushed under a digest, found under it.
  auto byDigest = client->PushSources(ctx(), Pinned(Ref(reg_->Host() + "/anon/bydigest:x"), pkg.Manifest.Digest),
                                      pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_TRUE(byDigest.has_value()) << byDigest.error().message();
  auto pulled = client->PullSources(ctx(), Pinned(Ref(reg_->Host() + "/anon/bydigest:x"), pkg.Manifest.Digest));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_TRUE(pulled->Close().has_value());
}

TEST_F(ClientAnonymous, RelativeUploadLocations) {
  RegistryConfig cfg;
  cfg.RelativeURLs = true;
  auto rel = RealRegistry::Start(ctx(), cfg);
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  auto client = PlainClient();
  RoundTrip(*client, (*rel)->Host() + "/anon/relative:1", MakePackage("anon/relative"));
}

// What the real registry refuses or lacks comes back as the registry's own
// answer, and missing attachments are no failure.
TEST_F(ClientAnonymous, RegistryAnswers) {
  auto client = PlainClient();
  Package pkg = MakePackage("anon/answers");
  oci::Reference ref = Ref(reg_->Host() + "/anon/answers:1");
  ASSERT_TRUE(client->PushSources(ctx(), ref, pkg.Manifest.Bytes, pkg.Blobs()).has_value());

  auto missing = client->Resolve(ctx(), Ref(reg_->Host() + "/anon/answers:nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(StatusOf(missing.error()), 404) << missing.error().message();
  EXPECT_NE(CodesOf(missing.error()).find("MANIFEST_UNKNOWN"), std::string::npos) << missing.error().message();

  for (auto get : {&oci::HTTPRegistry::GetOfficialSignatureReferrer, &oci::HTTPRegistry::GetNamespaceSignatureReferrer,
                   &oci::HTTPRegistry::GetNamespaceTrustReferrer}) {
    auto att = ((*client).*get)(ctx(), ref, pkg.Manifest.Digest);
    ASSERT_TRUE(att.has_value()) << att.error().message();
    EXPECT_EQ(*att, "");
  }

  // This registry stores no artifact manifests: the blob goes up, the
  // manifest is refused.
  auto attach = client->PushOfficialSignatureReferrer(ctx(), ref, pkg.Manifest.Digest, R"({"specVersion":1})");
  ASSERT_FALSE(attach.has_value());
  EXPECT_EQ(StatusOf(attach.error()), 400) << attach.error().message();
  EXPECT_NE(CodesOf(attach.error()).find("MANIFEST_INVALID"), std::string::npos);

  // A blob that is not what its descriptor says never leaves.
  std::vector<oci::SourceBlob> bad = pkg.Blobs();
  bad[1].Source = blobsource::Bytes(std::string(pkg.Layer.size(), 'x'));
  auto refused = client->PushSources(ctx(), Ref(reg_->Host() + "/anon/refused:1"), pkg.Manifest.Bytes, bad);
  EXPECT_FALSE(refused.has_value());
  auto absent = testing::LoopbackRequest(reg_->Port(), "HEAD", "/v2/anon/refused/blobs/" + Digest(pkg.Layer));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Status, 404);
}

// What we push, skopeo reads byte for byte and copies with its digests;
// what skopeo copies in from a layout, we pull and verify.
TEST_F(ClientAnonymous, SkopeoInterop) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir dir;
  auto client = PlainClient();
  Package pkg = MakePackage("anon/interop", 100000);
  std::string ours = reg_->Host() + "/anon/interop:1.0.0";
  auto pushed = client->PushSources(ctx(), Ref(ours), pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + ours}, dir.path()), pkg.Manifest.Bytes);
  Skopeo({"copy", "--src-tls-verify=false", "docker://" + ours, "oci:" + dir / "out" + ":copied"}, dir.path());
  EXPECT_EQ(LayoutManifest(dir / "out", "copied"), pkg.Manifest.Bytes);
  EXPECT_EQ(LayoutBlob(dir / "out", Digest(pkg.Config)), pkg.Config);
  EXPECT_EQ(LayoutBlob(dir / "out", Digest(pkg.Layer)), pkg.Layer);

  // The other way: a layout holding another package, copied in by skopeo.
  Package theirs = MakePackage("anon/from-skopeo", 70000);
  Image img{theirs.Config, {theirs.Layer}, theirs.Manifest.Bytes};
  WriteLayout(dir / "in", img, "v1");
  std::string target = reg_->Host() + "/anon/from-skopeo:v1";
  Skopeo({"copy", "--dest-tls-verify=false", "oci:" + dir / "in" + ":v1", "docker://" + target}, dir.path());
  auto resolved = client->Resolve(ctx(), Ref(target));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, theirs.Manifest.Digest);
  auto pulled = client->PullSources(ctx(), Pinned(Ref(target), *resolved));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->RawManifest, theirs.Manifest.Bytes);
  EXPECT_EQ(ReadSource(pulled->Blobs[1].Source), theirs.Layer);
  EXPECT_TRUE(pulled->Close().has_value());

  // A plain container image is no package: found, refused by the pull.
  Image plain = MakeImage("anon/plain-image", {500});
  WriteLayout(dir / "plain", plain, "v1");
  std::string plainRef = reg_->Host() + "/anon/plain:v1";
  Skopeo({"copy", "--dest-tls-verify=false", "oci:" + dir / "plain" + ":v1", "docker://" + plainRef}, dir.path());
  auto notPackage = client->PullSources(ctx(), Ref(plainRef));
  ASSERT_FALSE(notPackage.has_value());
  EXPECT_EQ(notPackage.error().message(), "manifest is not an ziruvovod artifact");
}

// ---------------------------------------------------------------- htpasswd

class ClientHtpasswd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram("docker-registry").empty() || testing::FindProgram("htpasswd").empty()) return;
    RegistryConfig cfg;
    cfg.Auth = RegistryAuth::kHtpasswd;
    cfg.Users = {{"alice", "alice-secret"}};
    auto r = RealRegistry::Start(ctx(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override {
    VELMOR_NEED_PROGRAM("docker-registry");
    VELMOR_NEED_PROGRAM("htpasswd");
  }
  static oci::CredentialStorePtr dockerStore(const std::string& home, const std::string& path = "/usr/bin:/bin") {
    return std::make_shared<oci::DockerCredentialStore>(
        oci::SystemDockerCredentialStore(home, {"PATH=" + path, "HOME=" + home}));
  }
  static inline std::unique_ptr<RealRegistry> reg_;
};

TEST_F(ClientHtpasswd, CredentialsFromSkopeoLogin) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir home;
  Skopeo({"login", "--tls-verify=false", "--authfile", home / ".docker/config.json", "-u", "alice", "-p",
          "alice-secret", reg_->Host()},
         home.path());
  auto client = PlainClient(dockerStore(home.path()));
  RoundTrip(*client, reg_->Host() + "/private/login:1", MakePackage("private/login"));

  auto anonymous = PlainClient();
  auto refused = anonymous->Resolve(ctx(), Ref(reg_->Host() + "/private/login:1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(StatusOf(refused.error()), 401) << refused.error().message();
}

TEST_F(ClientHtpasswd, CredentialsFromHelper) {
  testing::TempDir home;
  std::string bin = home / "bin";
  // The helper answers for this registry only, as Docker's helpers do.
  testing::WriteFile(bin + "/docker-credential-velmortest",
                     fmt::format("#!/bin/sh\nread host\n"
                                 "if [ \"$host\" = \"{}\" ]; then\n"
                                 "  printf '{{\"ServerURL\":\"%s\",\"Username\":\"alice\",\"Secret\":\"%s\"}}' \"$host\" \"$(cat {})\"\n"
                                 "else\n  echo 'credentials not found in native keychain'; exit 1\nfi\n",
                                 reg_->Host(), home / "secret"),
                     0700);
  testing::WriteFile(home / ".docker/config.json",
                     fmt::format(R"({{"credHelpers":{{"{}":"velmortest"}}}})", reg_->Host()));
  testing::WriteFile(home / "secret", "alice-secret");
  auto client = PlainClient(dockerStore(home.path(), bin + ":/usr/bin:/bin"));
  RoundTrip(*client, reg_->Host() + "/private/helper:1", MakePackage("private/helper"));

  testing::WriteFile(home / "secret", "not-her-secret");
  auto wrong = PlainClient(dockerStore(home.path(), bin + ":/usr/bin:/bin"));
  auto refused = wrong->Resolve(ctx(), Ref(reg_->Host() + "/private/helper:1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(StatusOf(refused.error()), 401) << refused.error().message();
}

// ---------------------------------------------------------------- tokens

// The service's profile token, offered for the service's registry host
// only (the publishing wiring's scoped store).
class ProfileTokenStore final : public oci::CredentialStore {
 public:
  ProfileTokenStore(std::string host, std::string token) : host_(std::move(host)), token_(std::move(token)) {}
  std::optional<oci::Credentials> Credentials(std::string_view host) const override {
    if (host != host_ || token_.empty()) return std::nullopt;
    return oci::Credentials{"", "", token_};
  }

 private:
  std::string host_, token_;
};

// The token realm of an API URL: trailing "/" and a final "/api" removed,
// "/auth/registry" appended.
std::string RegistryAuthRealm(std::string api) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  if (api.ends_with("/api")) api.resize(api.size() - 4);
  return api + "/auth/registry";
}

// A client as the publishing commands compose one for the service's
// registry: realm from the API URL, the registry host as bearer service
// and token authority, the profile token ahead of Docker's credentials.
std::shared_ptr<oci::HTTPRegistry> ServiceClient(const std::string& apiURL, const std::string& registryHost,
                                                 const std::string& profileToken, oci::CredentialStorePtr docker,
                                                 std::shared_ptr<oci::BearerTokenCache> cache) {
  auto reg = PlainClient();
  reg->TokenCache = std::move(cache);
  reg->BearerRealm = RegistryAuthRealm(apiURL);
  reg->BearerService = registryHost;
  auto realm = base::ParseURL(reg->BearerRealm);
  if (realm && !realm->Host.empty()) {
    reg->TokenAuthorities[registryHost] = oci::TokenAuthority{realm->Scheme + "://" + realm->Host, registryHost};
  }
  auto chain = std::make_shared<oci::ChainCredentialStore>();
  if (!profileToken.empty()) chain->Stores.push_back(std::make_shared<ProfileTokenStore>(registryHost, profileToken));
  if (docker) chain->Stores.push_back(std::move(docker));
  reg->Credentials = chain;
  return reg;
}

class ClientToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram("docker-registry").empty()) return;
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    standin_ = std::move(*s);
    RegistryConfig cfg;
    cfg.Auth = RegistryAuth::kToken;
    cfg.Realm = standin::RegistryTokenRealm(*standin_);
    cfg.Issuer = standin::kRegistryTokenIssuer;
    cfg.RootCertBundle = standin::RegistryTokenRoots(*standin_).value();
    auto r = RealRegistry::Start(ctx(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  static void TearDownTestSuite() {
    reg_.reset();
    standin_.reset();
  }
  void SetUp() override {
    VELMOR_NEED_PROGRAM("docker-registry");
    standin_->ClearRequests();
  }
  static std::vector<standin::RecordedRequest> tokenRequests() { return standin_->Requests("/auth/registry"); }

  static inline std::unique_ptr<standin::StandIn> standin_;
  static inline std::unique_ptr<RealRegistry> reg_;
};

TEST_F(ClientToken, ProfileTokenAsTheWiringComposesIt) {
  auto cache = oci::NewBearerTokenCache();
  auto client = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr, cache);
  Package pkg = MakePackage("standin/wired", 50000);
  RoundTrip(*client, reg_->Host() + "/standin/wired:1.0.0", pkg);

  auto seen = tokenRequests();
  ASSERT_FALSE(seen.empty());
  std::set<std::string> scopes;
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + standin::kDefaultToken);
    auto q = base::ParseQuery(r.RawQuery).value();
    EXPECT_EQ(q["service"], std::vector<std::string>{reg_->Host()});
    for (const auto& s : q["scope"]) scopes.insert(s);
  }
  EXPECT_EQ(scopes, (std::set<std::string>{"repository:standin/wired:pull", "repository:standin/wired:push,pull"}));
  // One fetch per scope: the cache serves every later request.
  EXPECT_EQ(seen.size(), 2u);

  // A second client of the same command shares the cache and fetches nothing.
  standin_->ClearRequests();
  auto second = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr, cache);
  auto resolved = second->Resolve(ctx(), Ref(reg_->Host() + "/standin/wired:1.0.0"));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(tokenRequests().size(), 0u);
}

TEST_F(ClientToken, TooLittleScope) {
  auto client = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                              oci::NewBearerTokenCache());
  Package pkg = MakePackage("other/app");
  auto pushed = client->PushSources(ctx(), Ref(reg_->Host() + "/other/app:1"), pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(StatusOf(pushed.error()), 401) << pushed.error().message();
  // The registry names the lacking scope only in its challenge; the error
  // is the upload's, after the one retry with a fresh token.
  EXPECT_EQ(pushed.error().message(),
            fmt::format("OCI post {}/other/app failed: 401 Unauthorized: UNAUTHORIZED: authentication required",
                        reg_->Host()));
  EXPECT_EQ(CodesOf(pushed.error()), "UNAUTHORIZED ");
}

// Without a profile token the client asks for anonymous tokens: reads
// work, uploads are refused.
TEST_F(ClientToken, AnonymousTokens) {
  auto owner = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                             oci::NewBearerTokenCache());
  Package pkg = MakePackage("standin/public");
  oci::Reference ref = Ref(reg_->Host() + "/standin/public:1");
  ASSERT_TRUE(owner->PushSources(ctx(), ref, pkg.Manifest.Bytes, pkg.Blobs()).has_value());

  standin_->ClearRequests();
  auto anon = ServiceClient(standin_->BaseURL(), reg_->Host(), "", nullptr, oci::NewBearerTokenCache());
  auto pulled = anon->PullSources(ctx(), ref);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_TRUE(pulled->Close().has_value());
  auto pushed = anon->PushSources(ctx(), Ref(reg_->Host() + "/standin/public:2"), pkg.Manifest.Bytes, pkg.Blobs());
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(StatusOf(pushed.error()), 401) << pushed.error().message();
  for (const auto& r : tokenRequests()) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// The per-reference path of a metadata batch against the real registry
// (which has no batch endpoint): eight workers over one client share its
// token cache, so each repository's read token is fetched once.
TEST_F(ClientToken, MetadataBatchSharesTokens) {
  auto owner = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                             oci::NewBearerTokenCache());
  std::map<std::string, std::string> want;  // locator -> digest
  std::vector<oci::Reference> refs;
  for (int repo = 0; repo < 4; repo++) {
    for (int tag = 0; tag < 3; tag++) {
      std::string name = fmt::format("standin/batch-{}", repo);
      Package pkg = MakePackage(fmt::format("{}-{}", name, tag));
      oci::Reference ref = Ref(fmt::format("{}/{}:{}", reg_->Host(), name, tag));
      ASSERT_TRUE(owner->PushSources(ctx(), ref, pkg.Manifest.Bytes, pkg.Blobs()).has_value());
      want[ref.Locator()] = pkg.Manifest.Digest;
      refs.push_back(ref);
    }
  }
  refs.push_back(Ref(reg_->Host() + "/standin/batch-0:missing"));
  refs.push_back(Ref(reg_->Host() + "/standin/batch-9:0"));

  standin_->ClearRequests();
  auto reader = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                              oci::NewBearerTokenCache());
  auto got = reader->MetadataBatch(ctx(), refs);
  ASSERT_EQ(got.size(), refs.size());
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref.Locator());
    const oci::Metadata& m = got[ref.Locator()];
    EXPECT_EQ(m.Ref, ref.Locator());
    EXPECT_FALSE(m.Unverified);
    EXPECT_EQ(m.Manifest, "");
    if (auto it = want.find(ref.Locator()); it != want.end()) {
      EXPECT_EQ(m.Digest, it->second);
      EXPECT_EQ(m.Error, "manifest metadata unavailable");
    } else {
      EXPECT_EQ(m.Digest, "");
      EXPECT_NE(m.Error.find("404 Not Found"), std::string::npos) << m.Error;
    }
  }
  std::map<std::string, int> fetches;
  for (const auto& r : tokenRequests()) {
    auto q = base::ParseQuery(r.RawQuery).value();
    for (const auto& s : q["scope"]) fetches[s]++;
  }
  EXPECT_EQ(fetches.size(), 5u);
  for (const auto& [scope, n] : fetches) EXPECT_EQ(n, 1) << scope;
}

// A token endpoint whose tokens live 10 s or less gives nothing usable:
// the client says so instead of sending a token about to expire.
TEST_F(ClientToken, ShortLivedTokensAreRefused) {
  standin::SetRegistryTokenPolicy(*standin_, {.AnonymousPull = true, .ExpiresIn = 10});
  auto client = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                              oci::NewBearerTokenCache());
  auto resolved = client->Resolve(ctx(), Ref(reg_->Host() + "/standin/short:1"));
  standin::SetRegistryTokenPolicy(*standin_, {});
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().message().find("registry bearer token is empty or expires too soon"), std::string::npos)
      << resolved.error().message();
}

// A registry whose challenge names a token server on another origin: that
// server is not the service's and may see no credential at all, neither
// the profile token nor Docker's Basic credentials for the registry.
TEST_F(ClientToken, TokenServerOnAnotherOriginSeesNoCredentials) {
  auto other = standin::StandIn::Start();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  RegistryConfig cfg;
  cfg.Auth = RegistryAuth::kToken;
  cfg.Realm = standin::RegistryTokenRealm(**other);
  cfg.Issuer = standin::kRegistryTokenIssuer;
  cfg.RootCertBundle = standin::RegistryTokenRoots(**other).value();
  auto foreign = RealRegistry::Start(ctx(), cfg);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().message();

  // Seed a package there with a token the other server hands out.
  auto tokenAnswer = testing::LoopbackRequest(
      (*other)->Port(), "GET",
      "/auth/registry?service=" + base::QueryEscape((*foreign)->Host()) +
          "&scope=" + base::QueryEscape("repository:standin/elsewhere:push,pull"),
      {{"Authorization", std::string("Bearer ") + standin::kDefaultToken}});
  ASSERT_TRUE(tokenAnswer.has_value());
  std::string seedToken = base::Parse(tokenAnswer->Body).value().value("token", "");
  Package pkg = MakePackage("standin/elsewhere");
  Image img{pkg.Config, {pkg.Layer}, pkg.Manifest.Bytes};
  RawPushImage((*foreign)->Port(), "standin/elsewhere", "1", img, {{"Authorization", "Bearer " + seedToken}});
  (*other)->ClearRequests();

  // The service's wiring, pointed at the foreign registry as its own host,
  // with the profile token and Docker Basic credentials for that host.
  testing::TempDir home;
  testing::WriteFile(home / ".docker/config.json",
                     fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", (*foreign)->Host(),
                                 base::Base64Encode("alice:alice-secret", base::Base64Variant::kStd)));
  auto docker = std::make_shared<oci::DockerCredentialStore>(
      oci::SystemDockerCredentialStore(home.path(), {"PATH=/usr/bin:/bin", "HOME=" + home.path()}));
  for (std::string profile : {std::string(standin::kDefaultToken), std::string()}) {
    SCOPED_TRACE(profile.empty() ? "Docker credentials" : "profile token");
    auto client = ServiceClient(standin_->BaseURL(), (*foreign)->Host(), profile, docker, oci::NewBearerTokenCache());
    oci::Reference ref = Ref((*foreign)->Host() + "/standin/elsewhere:1");
    auto pulled = client->PullSources(ctx(), ref);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_TRUE(pulled->Close().has_value());
    auto pushed = client->PushSources(ctx(), Ref((*foreign)->Host() + "/standin/elsewhere:2"), pkg.Manifest.Bytes,
                                      pkg.Blobs());
    EXPECT_FALSE(pushed.has_value());
  }
  auto seen = (*other)->Requests("/auth/registry");
  EXPECT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.Header("Authorization");
    EXPECT_EQ(r.RawQuery.find(standin::kDefaultToken), std::string::npos);
  }
}

// skopeo against the token setup with the profile token as its password
// reads what our client pushed, byte for byte.
TEST_F(ClientToken, SkopeoReadsWhatWePushed) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir dir;
  auto client = ServiceClient(standin_->BaseURL(), reg_->Host(), standin::kDefaultToken, nullptr,
                              oci::NewBearerTokenCache());
  Package pkg = MakePackage("standin/skopeo-reads");
  std::string ref = reg_->Host() + "/standin/skopeo-reads:1";
  ASSERT_TRUE(client->PushSources(ctx(), Ref(ref), pkg.Manifest.Bytes, pkg.Blobs()).has_value());
  EXPECT_EQ(Skopeo({"inspect", "--raw", "--tls-verify=false", "--creds", std::string("cli:") + standin::kDefaultToken,
                    "docker://" + ref},
                   dir.path()),
            pkg.Manifest.Bytes);
}


// ---------------------------------------------------------------- HTTPS

// The real registry over TLS under a made-up name that the transport
// resolves to 127.0.0.1: to the client a remote HTTPS registry.
class ClientRemoteHTTPS : public ::testing::Test {
 protected:
  static constexpr const char* kName = "registry.velmor.test";

  void SetUp() override {
    VELMOR_NEED_PROGRAM("docker-registry");
    auto pki = standin::MakeTestPKI(dir_.path(), {kName});
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = *pki;
  }

  std::unique_ptr<RealRegistry> start(RegistryConfig cfg) {
    cfg.CertFile = pki_.CertFile;
    cfg.KeyFile = pki_.KeyFile;
    auto r = RealRegistry::Start(ctx(), cfg);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  // A client that trusts the test CA (or not) and resolves kName.
  std::shared_ptr<oci::HTTPRegistry> client(const RealRegistry& reg, bool trustCA = true) {
    auto c = oci::NewHTTPRegistry();
    http::TransportOptions opts;
    if (trustCA) opts.ExtraCAFile = pki_.CAFile;
    opts.ResolveForTesting = {fmt::format("{}:{}:127.0.0.1", kName, reg.Port())};
    c->Client = oci::NewHTTPClient(opts);
    return c;
  }
  std::string host(const RealRegistry& reg) const { return fmt::format("{}:{}", kName, reg.Port()); }

  testing::TempDir dir_;
  standin::TestPKI pki_;
};

TEST_F(ClientRemoteHTTPS, PushResolvePull) {
  auto reg = start({});
  ASSERT_TRUE(reg);
  auto c = client(*reg);
  RoundTrip(*c, host(*reg) + "/remote/tls:1", MakePackage("remote/tls", 200000));

  auto untrusting = client(*reg, false);
  auto refused = untrusting->Resolve(ctx(), Ref(host(*reg) + "/remote/tls:1"));
  EXPECT_FALSE(refused.has_value());

  // Plain HTTP is for loopback registries only, whatever answers there.
  auto plain = client(*reg);
  plain->SetPlainHTTP(true);
  auto downgraded = plain->Resolve(ctx(), Ref(host(*reg) + "/remote/tls:1"));
  ASSERT_FALSE(downgraded.has_value());
  EXPECT_NE(downgraded.error().message().find("plain HTTP registry is restricted to loopback hosts"),
            std::string::npos)
      << downgraded.error().message();
}

// A remote registry whose challenge names a plain-HTTP token endpoint on
// loopback would aim token requests (and credentials) at a local service:
// refused before any request reaches it.
TEST_F(ClientRemoteHTTPS, PlainHTTPRealmOfARemoteRegistryIsRefused) {
  auto s = standin::StandIn::Start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  RegistryConfig cfg;
  cfg.Auth = RegistryAuth::kToken;
  cfg.Realm = standin::RegistryTokenRealm(**s);
  cfg.Issuer = standin::kRegistryTokenIssuer;
  cfg.RootCertBundle = standin::RegistryTokenRoots(**s).value();
  auto reg = start(cfg);
  ASSERT_TRUE(reg);
  auto c = client(*reg);
  auto resolved = c->Resolve(ctx(), Ref(host(*reg) + "/standin/x:1"));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().message().find("bearer authentication realm must be HTTPS (or explicit loopback HTTP)"),
            std::string::npos)
      << resolved.error().message();
  EXPECT_TRUE((*s)->Requests("/auth/registry").empty());
}

}  // namespace
}  // namespace velmor::realregistry
