// The loopback registry in its three setups, checked with raw requests and
// skopeo only, so that a fault of the harness never hides behind one of
// the client: start and stop, the protocol the client relies on, the
// stand-in's registry tokens as the real registry judges them.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/url.h"
#include "base/json.h"
#include "realregistry/realregistry.h"
#include "standin/accounts.h"
#include "standin/registry_auth.h"
#include "standin/server.h"
#include "support/registry.h"
#include "support/tempdir.h"

namespace velmor::realregistry {
namespace {

using testing::LoopbackRequest;
using testing::RealRegistry;
using testing::RegistryAuth;
using testing::RegistryConfig;

base::Context bg() { return base::Context::Background(); }

TEST(RealRegistryHarness, StartsOnLoopbackAndStopsByPid) {
  VELMOR_NEED_PROGRAM("docker-registry");
  auto reg = RealRegistry::Start(bg(), {});
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  // Read while the server still runs, so that the check after Stop can ask the kernel about this
  // very process.
  pid_t pid = (*reg)->Pid();
  ASSERT_GT((*reg)->Port(), 0);
  EXPECT_EQ((*reg)->Host(), fmt::format("127.0.0.1:{}", (*reg)->Port()));
  auto v2 = LoopbackRequest((*reg)->Port(), "GET", "/v2/");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->Status, 200);
  EXPECT_EQ(v2->Header("Docker-Distribution-Api-Version"), "registry/2.0");
  // The storage lives in the test's own directory, not the package's.
  EXPECT_NE(testing::ReadFile((*reg)->ConfigFile()).find((*reg)->StorageDir()), std::string::npos);
  EXPECT_NE((*reg)->Log().find("listening on 127.0.0.1:"), std::string::npos);

  (*reg)->Stop();
  // Signal 0 delivers nothing and only asks whether the process exists. One that has exited but
  // was not waited for would still be found, so ESRCH shows that it has been reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The object must still know its port after Stop. With nothing listening there, the request
  // gives no answer at all, not an HTTP error status.
  EXPECT_FALSE(LoopbackRequest((*reg)->Port(), "GET", "/v2/").has_value());
}

// One registry with the default configuration is shared by the suite. What a test pushes stays for
// the next one, so the tests keep to repositories of their own, team/protocol and team/skopeo.
class AnonymousRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program reg_ stays null. SetUp names the same program, ahead of the test bodies
    // that dereference the pointer.
    if (testing::FindProgram("docker-registry").empty()) return;
    auto r = RealRegistry::Start(bg(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  // Without the reset the static pointer would hold the registry until the static destructors run
  // at program exit.
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override { VELMOR_NEED_PROGRAM("docker-registry"); }
  static inline std::unique_ptr<RealRegistry> reg_;
};

// What the client is written against: OCI manifests are found only with an
// Accept naming their type, uploads are POST then PUT ?digest= to an
// absolute Location, there is no referrers API and artifact manifests are
// refused.
TEST_F(AnonymousRegistry, ProtocolTheClientRelies) {
  // Two layers, of 1000 and 3 bytes before gzip. A failed assertion inside RawPushImage ends only
  // that helper, so the lookups below would still run and fail after it.
  Image img = MakeImage("protocol", {1000, 3});
  RawPushImage(reg_->Port(), "team/protocol", "v1", img);

  // The manifest was just pushed, so this 404 comes from the missing Accept and not from a missing
  // object; the typed request below finds the same manifest.
  auto plain = LoopbackRequest(reg_->Port(), "GET", "/v2/team/protocol/manifests/" + img.ManifestDigest());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Status, 404);
  auto typed = LoopbackRequest(reg_->Port(), "GET", "/v2/team/protocol/manifests/v1", {{"Accept", kOCIManifest}});
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->Status, 200);
  // Compared byte for byte, because the digest covers the exact serialisation: equal JSON written
  // with other spacing or key order would have another digest.
  EXPECT_EQ(typed->Body, img.Manifest);
  EXPECT_EQ(typed->Header("Docker-Content-Digest"), img.ManifestDigest());
  EXPECT_EQ(typed->Header("Content-Type"), kOCIManifest);

  auto blob = LoopbackRequest(reg_->Port(), "GET", "/v2/team/protocol/blobs/" + Digest(img.Layers[0]));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->Body, img.Layers[0]);

  // Opens an upload only to look at its Location. No PUT follows, so no blob is stored.
  auto upload = LoopbackRequest(reg_->Port(), "POST", "/v2/team/protocol/blobs/uploads/");
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->Status, 202);
  EXPECT_TRUE(upload->Header("Location").starts_with(reg_->URL() + "/v2/team/protocol/blobs/uploads/"))
      << upload->Header("Location");

  auto referrers = LoopbackRequest(reg_->Port(), "GET", "/v2/team/protocol/referrers/" + img.ManifestDigest());
  ASSERT_TRUE(referrers.has_value());
  EXPECT_EQ(referrers->Status, 404);

  // An artifact manifest with an empty blob list. The error code in the body tells this refusal
  // from a 400 with another cause.
  base::JSON artifact = base::JSON::object();
  artifact["mediaType"] = "application/vnd.oci.artifact.manifest.v1+json";
  artifact["artifactType"] = "application/vnd.velmor.test";
  artifact["blobs"] = base::JSON::array();
  auto put = LoopbackRequest(reg_->Port(), "PUT", "/v2/team/protocol/manifests/artifact",
                             {{"Content-Type", "application/vnd.oci.artifact.manifest.v1+json"}}, base::Write(artifact));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Status, 400);
  EXPECT_NE(put->Body.find("MANIFEST_INVALID"), std::string::npos) << put->Body;
}

// Needs a server of its own, as the form of Location is set by the configuration given at start.
// The value must begin with the path, so an absolute URL fails the check. RawPushBlob copes with
// both forms.
TEST(RealRegistryHarness, RelativeLocations) {
  VELMOR_NEED_PROGRAM("docker-registry");
  RegistryConfig cfg;
  cfg.RelativeURLs = true;
  auto reg = RealRegistry::Start(bg(), cfg);
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  auto upload = LoopbackRequest((*reg)->Port(), "POST", "/v2/team/rel/blobs/uploads/");
  ASSERT_TRUE(upload.has_value());
  EXPECT_TRUE(upload->Header("Location").starts_with("/v2/team/rel/blobs/uploads/")) << upload->Header("Location");
}

// skopeo writes and reads what the registry holds: an OCI layout copied in
// keeps its manifest bytes, and copied out keeps every digest.
TEST_F(AnonymousRegistry, SkopeoCopiesBothWays) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir dir;
  Image img = MakeImage("skopeo-both-ways", {4096, 77});
  WriteLayout(dir / "in", img, "v1");
  std::string ref = "docker://" + reg_->Host() + "/team/skopeo:v1";
  // In the source argument / binds tighter than +, so the pieces join as oci:, the path of in,
  // then :v1. The TLS options are there because the loopback registry speaks plain HTTP.
  Skopeo({"copy", "--dest-tls-verify=false", "oci:" + dir / "in" + ":v1", ref}, dir.path());
  // With --raw skopeo prints the manifest as stored, so equality shows that neither the copy nor
  // the registry wrote it anew.
  EXPECT_EQ(Skopeo({"inspect", "--raw", "--tls-verify=false", ref}, dir.path()), img.Manifest);

  // Goes to a fresh directory under another tag, so what is read back cannot be something
  // WriteLayout left behind.
  Skopeo({"copy", "--src-tls-verify=false", ref, "oci:" + dir / "out" + ":copied"}, dir.path());
  EXPECT_EQ(LayoutManifest(dir / "out", "copied"), img.Manifest);
  EXPECT_EQ(LayoutBlob(dir / "out", Digest(img.Config)), img.Config);
  for (const auto& l : img.Layers) EXPECT_EQ(LayoutBlob(dir / "out", Digest(l)), l);
}

class HtpasswdRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both programs are needed; if either is missing reg_ stays null, and SetUp names the same
    // two.
    if (testing::FindProgram("docker-registry").empty() || testing::FindProgram("htpasswd").empty()) return;
    RegistryConfig cfg;
    cfg.Auth = RegistryAuth::kHtpasswd;
    // The second password holds a colon and a space. In Basic credentials only the first colon
    // ends the user name, so the later one must reach the registry as part of the password.
    cfg.Users = {{"alice", "alice-secret"}, {"bob", "b:ob secret"}};
    auto r = RealRegistry::Start(bg(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override {
    VELMOR_NEED_PROGRAM("docker-registry");
    VELMOR_NEED_PROGRAM("htpasswd");
  }
  static inline std::unique_ptr<RealRegistry> reg_;
};

TEST_F(HtpasswdRegistry, BasicCredentials) {
  // One row for each Authorization value, with the status GET /v2/ must give. The last row carries
  // a valid password under the wrong scheme and is still refused.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"", 401},
      {Basic("alice", "alice-secret"), 200},
      {Basic("bob", "b:ob secret"), 200},
      {Basic("alice", "wrong"), 401},
      {"Bearer alice-secret", 401},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty string stands for no header at all, which is not the same request as one with an
    // empty header.
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto ans = LoopbackRequest(reg_->Port(), "GET", "/v2/", h);
    ASSERT_TRUE(ans.has_value());
    EXPECT_EQ(ans->Status, c.status) << c.auth;
    // A client learns the scheme from this header, so it is expected on refused credentials as
    // well as on absent ones.
    if (c.status == 401) {
      EXPECT_EQ(ans->Header("WWW-Authenticate"), "Basic realm=\"velmor-test\"");
    }
  }
}

// `skopeo login --authfile` writes the Docker config.json the client reads
// its credentials from.
TEST_F(HtpasswdRegistry, SkopeoLoginWritesDockerConfig) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir dir;
  std::string authfile = dir / "docker/config.json";
  // Uses SkopeoRun because a non-zero exit is wanted here, and Skopeo would report it as a test
  // failure. The refused login goes first, so the entry checked below comes from the good one.
  auto bad = SkopeoRun({"login", "--tls-verify=false", "--authfile", authfile, "-u", "alice", "--password-stdin",
                        reg_->Host()},
                       dir.path(), "wrong\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->exit_code, 0);
  Skopeo({"login", "--tls-verify=false", "--authfile", authfile, "-u", "alice", "-p", "alice-secret", reg_->Host()},
         dir.path());
  auto config = base::Parse(testing::ReadFile(authfile));
  ASSERT_TRUE(config.has_value());
  // The entry is keyed by host with port and holds user:password in standard base64, the same text
  // a Basic header carries after its scheme.
  EXPECT_EQ((*config)["auths"][reg_->Host()]["auth"],
            base::Base64Encode("alice:alice-secret", base::Base64Variant::kStd));

  Image img = MakeImage("htpasswd-skopeo", {300});
  WriteLayout(dir / "in", img, "v1");
  std::string ref = "docker://" + reg_->Host() + "/team/private:v1";
  // Runs with the same home but without --authfile. The login file lies in docker/ below that
  // home, which is not a place skopeo searches by default, so this copy has no credentials.
  auto anonymous = SkopeoRun({"copy", "--dest-tls-verify=false", "oci:" + dir / "in" + ":v1", ref}, dir.path());
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_NE(anonymous->exit_code, 0);
  // The same copy with the login file goes through, so the refusal above was for the missing
  // credentials and not for a bad layout or reference. Reading back needs the file too.
  Skopeo({"copy", "--authfile", authfile, "--dest-tls-verify=false", "oci:" + dir / "in" + ":v1", ref}, dir.path());
  EXPECT_EQ(Skopeo({"inspect", "--raw", "--tls-verify=false", "--authfile", authfile, ref}, dir.path()), img.Manifest);
}

// The registry behind the stand-in's token endpoint, configured as the
// service's own: its challenge names the stand-in's realm and its own
// host as the service.
class TokenRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::FindProgram("docker-registry").empty()) return;
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    standin_ = std::move(*s);
    auto roots = standin::RegistryTokenRoots(*standin_);
    ASSERT_TRUE(roots.has_value()) << roots.error().message();
    RegistryConfig cfg;
    cfg.Auth = RegistryAuth::kToken;
    cfg.Realm = standin::RegistryTokenRealm(*standin_);
    cfg.Issuer = standin::kRegistryTokenIssuer;
    cfg.RootCertBundle = *roots;
    auto r = RealRegistry::Start(bg(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }
  // Stops in the reverse order of the start, so the registry does not outlive the realm it points
  // to.
  static void TearDownTestSuite() {
    reg_.reset();
    standin_.reset();
  }
  void SetUp() override { VELMOR_NEED_PROGRAM("docker-registry"); }

  // A token from the stand-in for scope, with an Authorization value or none.
  static std::string token(const std::string& scope, const std::string& auth, int* status = nullptr) {
    Headers h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    // Both values are escaped because they hold characters with a meaning in URLs: the service has
    // a colon before its port, and a scope such as repository:standin/app:push,pull has colons, a
    // slash and a comma.
    auto ans = LoopbackRequest(standin_->Port(), "GET",
                               "/auth/registry?service=" + base::QueryEscape(reg_->Host()) +
                                   "&scope=" + base::QueryEscape(scope),
                               h);
    // EXPECT with a return of its own, since a gtest ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(ans.has_value());
    if (!ans) return "";
    // Set before the check for 200, so a caller that expects a refusal gets the code along with
    // the empty string. Without an answer it keeps its old value.
    if (status) *status = ans->Status;
    if (ans->Status != 200) return "";
    auto j = base::Parse(ans->Body);
    EXPECT_TRUE(j.has_value());
    return j ? j->value("token", "") : "";
  }

  static inline std::unique_ptr<standin::StandIn> standin_;
  static inline std::unique_ptr<RealRegistry> reg_;
};

TEST_F(TokenRegistry, ChallengeNamesTheServiceRealm) {
  auto ans = LoopbackRequest(reg_->Port(), "GET", "/v2/");
  ASSERT_TRUE(ans.has_value());
  EXPECT_EQ(ans->Status, 401);
  // The service is the host with its port, the same value TokenForm expects in the aud claim.
  EXPECT_EQ(ans->Header("WWW-Authenticate"),
            fmt::format("Bearer realm=\"{}\",service=\"{}\"", standin::RegistryTokenRealm(*standin_), reg_->Host()));
}

// The token's form as the registry needs it: x5c holds the bundle's
// certificate, the signature is raw r||s, the claims name the service.
TEST_F(TokenRegistry, TokenForm) {
  std::string jwt = token("repository:standin/app:push,pull", std::string("Bearer ") + standin::kDefaultToken);
  // If there is no dot, d1 is npos and d1 + 1 wraps to 0, so the second search finds nothing
  // either. The one assertion on d2 thus also covers an empty token.
  size_t d1 = jwt.find('.');
  size_t d2 = jwt.find('.', d1 + 1);
  ASSERT_NE(d2, std::string::npos);
  auto header = base::Parse(base::Base64Decode(jwt.substr(0, d1), base::Base64Variant::kRawURL).value());
  // The claims lie between the dots: in aa.bbb.cc d1 is 2 and d2 is 6, which gives substr(3, 3).
  auto claims = base::Parse(base::Base64Decode(jwt.substr(d1 + 1, d2 - d1 - 1), base::Base64Variant::kRawURL).value());
  auto sig = base::Base64Decode(jwt.substr(d2 + 1), base::Base64Variant::kRawURL);
  ASSERT_TRUE(header && claims && sig);
  EXPECT_EQ((*header)["alg"], "ES256");
  // ES256 in a JWT is r and s at 32 bytes each. A DER signature would carry extra framing and vary
  // in length.
  EXPECT_EQ(sig->size(), 64u);
  std::string pem = standin::RegistryTokenRoots(*standin_).value();
  std::string body;
  // Drops the BEGIN and END lines and joins the rest, which leaves the certificate's base64
  // without line breaks, the form x5c uses. The last line may lack its newline.
  for (std::string_view rest = pem; !rest.empty();) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    if (!line.starts_with("-----")) body.append(line);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  // Holds only while the bundle has a single certificate; the loop would run two together into one
  // string.
  EXPECT_EQ((*header)["x5c"], base::JSON::array({body}));
  EXPECT_EQ((*claims)["iss"], standin::kRegistryTokenIssuer);
  EXPECT_EQ((*claims)["aud"], reg_->Host());
  EXPECT_EQ((*claims)["sub"], "acct_standin_default");
  for (const char* k : {"exp", "nbf", "iat", "jti"}) EXPECT_TRUE(claims->contains(k)) << k;
  // JSON arrays compare in order. The scope asked for push,pull, yet the token must list pull
  // before push.
  EXPECT_EQ((*claims)["access"], base::JSON::parse(R"([{"type":"repository","name":"standin/app","actions":["pull","push"]}])"));
}

// What each caller may do, as the real registry enforces it: the profile
// token pushes into its namespace only; anonymous callers pull; a
// credential that is no login gets no token at all.
TEST_F(TokenRegistry, ScopesAsTheRegistryEnforcesThem) {
  const std::string profile = std::string("Bearer ") + standin::kDefaultToken;
  Image img = MakeImage("token-scopes", {512});
  std::string own = token("repository:standin/app:push,pull", profile);
  ASSERT_FALSE(own.empty());
  // Puts v1 in place for the table below, whose 200 pulls of standin/app depend on it.
  RawPushImage(reg_->Port(), "standin/app", "v1", img, {{"Authorization", "Bearer " + own}});

  // In the first row the push is refused with 401 but the pull gives 404: the token does allow
  // reading other/app, where nothing was ever pushed.
  struct Case {
    std::string name;
    std::string repo;
    std::string auth;
    int pushStatus;
    int pullStatus;
  } cases[] = {
      {"profile token in another namespace", "other/app", profile, 401, 404},
      {"anonymous", "standin/app", "", 401, 200},
      {"profile token as Basic password", "standin/app", Basic("anyone", standin::kDefaultToken), 202, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tok = token("repository:" + c.repo + ":push,pull", c.auth);
    // A caller without push rights still gets a token, only one that grants less, so the refusal
    // has to come from the registry.
    ASSERT_FALSE(tok.empty());
    Headers auth{{"Authorization", "Bearer " + tok}};
    auto push = LoopbackRequest(reg_->Port(), "POST", "/v2/" + c.repo + "/blobs/uploads/", auth);
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->Status, c.pushStatus);
    // insufficient_scope says that the token was accepted as genuine but does not cover the
    // action. A token that failed verification would not prove the scope rule.
    if (c.pushStatus == 401) {
      EXPECT_NE(push->Header("WWW-Authenticate").find("insufficient_scope"), std::string::npos);
    }
    // Added after the push, for the GET alone; without it the manifest would give 404 even to a
    // caller allowed to pull.
    auth.emplace_back("Accept", kOCIManifest);
    auto pull = LoopbackRequest(reg_->Port(), "GET", "/v2/" + c.repo + "/manifests/v1", auth);
    ASSERT_TRUE(pull.has_value());
    EXPECT_EQ(pull->Status, c.pullStatus);
  }

  // Here the endpoint itself must refuse. A bad credential is not treated as an anonymous caller,
  // who would get a token for pull.
  int status = 0;
  EXPECT_EQ(token("repository:standin/app:pull", "Bearer not-a-login", &status), "");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(token("repository:standin/app:pull", Basic("x", "not-a-login"), &status), "");
  EXPECT_EQ(status, 401);
}

// skopeo's own bearer handshake against the stand-in's endpoint: Basic
// credentials carrying the profile token, both ways.
TEST_F(TokenRegistry, SkopeoThroughTheTokenEndpoint) {
  VELMOR_NEED_PROGRAM("skopeo");
  testing::TempDir dir;
  Image img = MakeImage("token-skopeo", {2048});
  WriteLayout(dir / "in", img, "v1");
  // The token travels as the password, as in the Basic row of the table above, where the user name
  // is likewise an arbitrary one.
  std::string creds = std::string("cli:") + standin::kDefaultToken;
  std::string ref = "docker://" + reg_->Host() + "/standin/skopeo:v1";
  Skopeo({"copy", "--dest-tls-verify=false", "--dest-creds", creds, "oci:" + dir / "in" + ":v1", ref}, dir.path());
  // No credentials are passed on the way out, so this copy relies on the token an anonymous caller
  // gets for pulling.
  Skopeo({"copy", "--src-tls-verify=false", ref, "oci:" + dir / "out" + ":v1"}, dir.path());
  EXPECT_EQ(LayoutManifest(dir / "out", "v1"), img.Manifest);
}

}  // namespace
}  // namespace velmor::realregistry
