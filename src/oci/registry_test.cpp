// The registry client against the in-process registry stand-in.
#include "oci/registry.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "oci/digest.h"
#include "oci/network.h"
#include "oci/token_cache.h"
#include "standin/registry.h"
#include "standin/tls.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::oci {
namespace registry_test {

using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::RegistryStandIn;
using standin::Reply;

const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// If the random source fails, a string of n 'r' characters stands in, so the size a test asked for
// holds either way.
std::string randomBytes(size_t n) {
  auto b = base::RandomBytes(n);
  return b ? *b : std::string(n, 'r');
}

struct Package {
  std::string config;
  std::string layer;
  EncodedManifest manifest;
  std::vector<SourceBlob> blobs;
};

// The descriptor is computed from the real layer bytes, so a fresh package is consistent; tests
// that need a mismatch alter it afterwards. The name is pasted into the config JSON without
// escaping, so it must not contain quotes or backslashes.
Package makePackage(std::string layer, std::string name = "demo") {
  Package p;
  p.config = R"({"name":")" + name + R"("})";
  p.layer = std::move(layer);
  Descriptor layerDesc{.MediaType = std::string(kZiruvovodLayerMediaType),
                       .Digest = Digest(p.layer),
                       .Size = static_cast<int64_t>(p.layer.size())};
  p.manifest = *NewManifest(p.config, {{"ai.quillon.name", name}}, layerDesc);
  p.blobs = {SourceBlob{p.manifest.Manifest.Config, blobsource::Bytes(p.config)},
             SourceBlob{layerDesc, blobsource::Bytes(p.layer)}};
  return p;
}

// Credentials for every host.
class fixedStore final : public CredentialStore {
 public:
  // The host passed to the lookup is ignored. When a request arrives without an Authorization
  // header, it is therefore the client that held the credentials back, not the store that had
  // none.
  explicit fixedStore(oci::Credentials c) : c_(std::move(c)) {}
  std::optional<oci::Credentials> Credentials(std::string_view) const override { return c_; }

 private:
  oci::Credentials c_;
};

// Joins the methods with single spaces, such as "HEAD POST PUT", so one string comparison checks
// both the number and the order of requests. No requests give an empty string.
std::string methods(const std::vector<RecordedRequest>& reqs) {
  std::string out;
  for (const auto& r : reqs) out += (out.empty() ? "" : " ") + r.Method;
  return out;
}

// Builds on the JSON reply for status and body, then replaces the content type, which lets the
// same helper serve layers and plain-text errors.
Reply body(int status, std::string b, std::string type = "application/json") {
  Reply r = Reply::JSON(status, std::move(b));
  r.ContentType = std::move(type);
  return r;
}

std::string seedInto(RegistryStandIn& reg, const Package& p, const std::string& tag = "v1",
                     const std::string& repo = "team/pkg") {
  reg.PutBlob(repo, p.config);
  reg.PutBlob(repo, p.layer);
  return reg.PutManifest(repo, p.manifest.Bytes, std::string(kImageManifestMediaType), tag);
}

class Registry : public ::testing::Test {
 protected:
  // TMPDIR has to point at the test's own directory before the first pull, because blobFiles
  // counts the blob files there and would otherwise miss them.
  void SetUp() override {
    env.Set("TMPDIR", tmp.path().c_str());
    reg = start({});
    client = newClient();
  }

  // Reports a failed start with EXPECT and returns null, since the ASSERT macros can only be used
  // in functions that return void.
  std::unique_ptr<RegistryStandIn> start(RegistryStandIn::Options opts) {
    auto s = RegistryStandIn::Start(std::move(opts));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // A plain-HTTP client whose retry waits are recorded, not slept.
  std::shared_ptr<HTTPRegistry> newClient(http::TransportOptions opts = {}, bool plain = true) {
    // Replaces the HTTP client that NewHTTPRegistry set up with one whose parts the test controls.
    // The callbacks capture the fixture, so a client made here must not be used after the test has
    // ended.
    auto c = NewHTTPRegistry();
    c->PlainHTTP = plain;
    // Sizes and digests are checked against the body exactly as sent, so the transport is told not
    // to decode content.
    opts.DecodeContent = false;
    auto rt = std::make_shared<retryTransport>(http::NewNetworkTransport(opts));
    // The duration is recorded first, then the hook runs, and only then is the context checked.
    // That order lets a test cancel from inside onWait and see this same wait fail, which ends the
    // retry loop.
    rt->wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
      waits.push_back(d);
      if (onWait) onWait();
      return ctx.Err().empty() ? base::Ok() : base::Status(base::Fail(ctx.Err()));
    };
    // The redirect rule has to be passed again here because the whole client object is replaced;
    // without it the redirect tests would not exercise safeRedirect.
    c->Client = std::make_shared<http::Client>(rt, http::ClientOptions{.Timeout = 120s, .Redirect = safeRedirect});
    // Clients made by one fixture all append to the same string, and it is not cleared during a
    // test, so a search in it covers everything logged so far.
    c->Debug = [this](std::string_view line) { debug += line; };
    return c;
  }

  // Sets the tag and leaves the digest empty; pinned does the reverse. The two select different
  // manifest paths on the server.
  Reference ref(std::string tag = "v1", std::string repo = "team/pkg") {
    return Reference{reg->Host(), std::move(repo), std::move(tag), ""};
  }
  Reference pinned(const std::string& digest, std::string repo = "team/pkg") {
    return Reference{reg->Host(), std::move(repo), "", digest};
  }

  // Seeds the stand-in directly.
  std::string seed(const Package& p, const std::string& tag = "v1", const std::string& repo = "team/pkg") {
    return seedInto(*reg, p, tag, repo);
  }

  // Counts by file name prefix, so other entries in the directory do not matter. A directory that
  // cannot be opened counts as zero, and closedir is then skipped because it needs a valid handle.
  int blobFiles() const {
    int n = 0;
    DIR* d = ::opendir(tmp.path().c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
      if (std::string_view(e->d_name).starts_with("ziruvovod-blob-")) ++n;
    }
    if (d) ::closedir(d);
    return n;
  }

  // Members are destroyed in reverse order, so the environment override goes before the directory
  // it names.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::unique_ptr<RegistryStandIn> reg;
  std::shared_ptr<HTTPRegistry> client;
  std::vector<std::chrono::nanoseconds> waits;
  // Runs inside each recorded wait when set; it is empty by default, hence the check before the
  // call.
  std::function<void()> onWait;
  std::string debug;
};

// ---------------------------------------------------------------- push and pull

TEST_F(Registry, PushThenResolveAndPullCostsOneManifestRequestAndLeavesNothingBehind) {
  Package p = makePackage(randomBytes(3 << 20));
  auto pushed = client->PushSources(bg(), ref(), p.manifest.Bytes, p.blobs);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(*pushed, p.manifest.Digest);
  // For each blob, a HEAD finds it missing, a POST opens the upload and a PUT sends the bytes:
  // first the config, then the layer. The last PUT is the manifest, sent only once the blobs it
  // names are stored.
  EXPECT_EQ(methods(reg->Requests()), "HEAD POST PUT HEAD POST PUT PUT");
  EXPECT_EQ(reg->Manifest("team/pkg", "v1"), p.manifest.Bytes);
  EXPECT_TRUE(reg->HasBlob("team/pkg", Digest(p.layer)));

  // Everything present: HEADs and the manifest only.
  reg->ClearRequests();
  ASSERT_TRUE(client->PushSources(bg(), ref(), p.manifest.Bytes, p.blobs).has_value());
  EXPECT_EQ(methods(reg->Requests()), "HEAD HEAD PUT");

  reg->ClearRequests();
  // Resolve fetches the manifest by tag and keeps the bytes under their digest. The pinned pull
  // that follows takes them from there, which is why the tag path shows one request and the digest
  // path none.
  auto digest = client->Resolve(bg(), ref());
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(*digest, p.manifest.Digest);
  auto pulled = client->PullSources(bg(), pinned(*digest));
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(reg->Requests("/v2/team/pkg/manifests/v1").size(), 1u);
  EXPECT_TRUE(reg->Requests("/v2/team/pkg/manifests/" + *digest).empty());
  EXPECT_EQ(pulled->RawManifest, p.manifest.Bytes);
  EXPECT_EQ(pulled->ManifestDigest, p.manifest.Digest);
  EXPECT_EQ(pulled->Manifest, p.manifest.Manifest);
  // Nothing was attached to this image, and a pull treats that as normal: both fields stay empty
  // and no error is raised.
  EXPECT_TRUE(pulled->ZiruvovodManifest.empty());
  EXPECT_TRUE(pulled->ZiruvovodManifestDigest.empty());
  ASSERT_EQ(pulled->Blobs.size(), 2u);
  EXPECT_EQ(pulled->Blobs[1].Descriptor, p.manifest.Manifest.Layers[0]);
  EXPECT_TRUE(blobsource::Verify(pulled->Blobs[0].Source).has_value());
  EXPECT_TRUE(blobsource::Verify(pulled->Blobs[1].Source).has_value());
  // One temporary file for the config and one for the layer.
  EXPECT_EQ(blobFiles(), 2);

  // An open reader keeps its file until it is closed.
  auto reader = pulled->Blobs[1].Source->Open();
  ASSERT_TRUE(reader.has_value());
  // Close reports the busy layer but still releases what it can: the config's file is gone and one
  // file remains. Once the reader is closed, calling Close again finishes the job, so a failed
  // Close can be repeated.
  auto busy = pulled->Close();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "blob source has active readers");
  EXPECT_EQ(blobFiles(), 1);
  ASSERT_TRUE((*reader)->Close().has_value());
  EXPECT_TRUE(pulled->Close().has_value());
  EXPECT_EQ(blobFiles(), 0);

  // The cached manifest served one read only.
  auto again = client->PullSources(bg(), pinned(*digest));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(reg->Requests("/v2/team/pkg/manifests/" + *digest).size(), 1u);
  EXPECT_TRUE(again->Close().has_value());
}

// Each package has a different layer and so a different digest, giving nine distinct entries for a
// cache of eight.
TEST_F(Registry, ManifestCacheHoldsEightEntriesEachForOneRead) {
  std::vector<std::string> digests;
  for (int i = 0; i < 9; ++i) {
    Package p = makePackage("layer" + std::to_string(i));
    seed(p, "t" + std::to_string(i));
    auto d = client->Resolve(bg(), ref("t" + std::to_string(i)));
    ASSERT_TRUE(d.has_value());
    digests.push_back(*d);
  }
  // Resolving t8 a second time must refresh its entry, not add another. Nine digests went in, so
  // only the oldest, t0, has been pushed out; had the repeat counted as a tenth, t1 would be
  // missing too.
  ASSERT_TRUE(client->Resolve(bg(), ref("t8")).has_value());
  EXPECT_EQ(client->cachedManifestCount(), 8u);
  EXPECT_FALSE(client->cachedManifest(pinned(digests[0])));
  // The first lookup removes the entry and the second, with the same reference, finds nothing.
  // Swapping these two lines would break the test.
  EXPECT_TRUE(client->cachedManifest(pinned(digests[1])));
  EXPECT_FALSE(client->cachedManifest(pinned(digests[1])));
}

// Covers the ways a 200 answer can still carry the wrong layer. The config is downloaded first, so
// each failure also has to clean up a file that was already complete.
TEST_F(Registry, LayerBodiesThatDoNotMatchFailAndLeaveNoTemporaryFile) {
  Package p = makePackage(randomBytes(200000));
  const std::string digest = seed(p);
  const std::string layerPath = "/v2/team/pkg/blobs/" + Digest(p.layer);
  std::string wrong = p.layer;
  // Flips one bit and keeps the length, so the size checks pass and only the digest can reveal the
  // change.
  wrong[1000] ^= 1;
  struct Case {
    Reply reply;
    std::string err;
  };
  // Sends 1000 of the 200000 bytes and is marked to drop the connection. The wording of that error
  // is not pinned down, so the case has an empty expected message and only the failure and the
  // cleanup are checked.
  Reply dropped = body(200, p.layer.substr(0, 1000), "application/octet-stream");
  dropped.Drop = true;
  // With a 200000 byte layer, the first case reports got 199999, want 200000. The second is one
  // byte too long and is reported as exceeding the declared size, a different message from the
  // short body.
  const Case cases[] = {
      {body(200, p.layer.substr(0, p.layer.size() - 1), "application/octet-stream"),
       fmt::format("blob {} size mismatch: got {}, want {}", Digest(p.layer), p.layer.size() - 1, p.layer.size())},
      {body(200, p.layer + "x", "application/octet-stream"),
       fmt::format("blob {} exceeds declared size {}", Digest(p.layer), p.layer.size())},
      {body(200, wrong, "application/octet-stream"), fmt::format("blob {} digest mismatch", Digest(p.layer))},
      {dropped, ""},
  };
  // A busy answer before the body is dropped before anything is written.
  reg->Script("GET", layerPath, {body(503, "busy", "text/plain")});
  auto retried = client->PullSources(bg(), pinned(digest));
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // The scripted 503 and then the real blob. The verified content shows that none of the "busy"
  // text ended up in the file.
  EXPECT_EQ(reg->Requests(layerPath).size(), 2u);
  EXPECT_TRUE(blobsource::Verify(retried->Blobs[1].Source).has_value());
  EXPECT_TRUE(retried->Close().has_value());

  for (const auto& c : cases) {
    reg->Script("GET", layerPath, {c.reply});
    auto pulled = client->PullSources(bg(), pinned(digest));
    ASSERT_FALSE(pulled.has_value()) << c.err;
    if (!c.err.empty()) {
      EXPECT_EQ(pulled.error().message(), c.err);
    }
    // The config was already in its file: that one is gone as well.
    EXPECT_EQ(blobFiles(), 0) << c.err;
  }

  // A declared size over the layer limit fails before any blob request.
  Descriptor huge = p.manifest.Manifest.Layers[0];
  // One byte over the limit, 268435457 against 268435456. Only the size changes, so the digest,
  // and with it layerPath, is still the path the client would have asked for.
  huge.Size = kLayerLimit + 1;
  auto bigManifest = *NewManifest(p.config, {}, huge);
  const std::string bigDigest = reg->PutManifest("team/pkg", bigManifest.Bytes, std::string(kImageManifestMediaType));
  reg->ClearRequests();
  auto big = client->PullSources(bg(), pinned(bigDigest));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), fmt::format("blob {} exceeds 268435456 byte limit", huge.Digest));
  EXPECT_TRUE(reg->Requests(layerPath).empty());
  EXPECT_EQ(blobFiles(), 0);
}

TEST_F(Registry, ManifestAnswersAreCheckedBeforeAnythingIsTrusted) {
  Package p = makePackage("layer");
  const std::string digest = seed(p);
  const std::string tagPath = "/v2/team/pkg/manifests/v1";
  const std::string other = Digest("other");

  // Scripts one answer for the tag and resolves it. An empty err means success is expected and the
  // digest is returned; otherwise the message must match and an empty string comes back, which
  // those callers ignore.
  auto expectResolve = [&](Reply r, const std::string& err) {
    reg->Script("GET", tagPath, {std::move(r)});
    auto got = client->Resolve(bg(), ref());
    if (err.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result. The same holds for the other checks written this way.
      EXPECT_TRUE(got.has_value()) << got.error().message();
      return got ? *got : std::string();
    }
    EXPECT_FALSE(got.has_value()) << err;
    if (!got) {
      EXPECT_EQ(got.error().message(), err);
    }
    return std::string();
  };
  EXPECT_EQ(expectResolve(body(200, p.manifest.Bytes), ""), digest);  // no digest header: SHA-256 of the bytes
  expectResolve(body(200, p.manifest.Bytes).WithHeader("Docker-Content-Digest", other),
                fmt::format("manifest digest header {} does not match content: digest mismatch for {}", other, other));

  // Exactly at the limit is read; one byte more is not.
  std::string exact = R"({"schemaVersion":2,"pad":")";
  // The opening text is 26 characters and the closing quote and brace take 2, so 4194304 - 26 - 2
  // = 4194276 filler characters bring the document to exactly the limit.
  exact += std::string(kManifestLimit - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kManifestLimit));
  EXPECT_EQ(expectResolve(body(200, exact), ""), Digest(exact));
  // A trailing space keeps the JSON valid, so nothing but the size check can reject this body.
  expectResolve(body(200, exact + " "), "manifest exceeds 4194304 byte limit");

  // The reply is a valid manifest without a digest header, but not the one asked for. The client
  // has to hash the body and compare it with the digest in the reference.
  reg->Script("GET", "/v2/team/pkg/manifests/" + other, {body(200, p.manifest.Bytes)});
  auto wrong = client->PullSources(bg(), pinned(other));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            fmt::format("requested manifest digest {} does not match content: digest mismatch for {}", other, other));

  struct Case {
    std::string manifest;
    std::string err;
  };
  // An image index is turned away by its media type. The other two, an old schema version and a
  // config of an unknown type, share one message because both fail the check for the artifact's
  // shape.
  const Case cases[] = {
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})",
       "unsupported manifest media type application/vnd.oci.image.index.v1+json"},
      {R"({"schemaVersion":1,"artifactType":"application/vnd.ferrowick.ziruvovod.manifest.v1+json"})",
       "manifest is not an ziruvovod artifact"},
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"x","digest":"sha256:00"}})",
       "manifest is not an ziruvovod artifact"},
  };
  for (const auto& c : cases) {
    // Stored without a tag, so the manifest is reachable only through the digest returned here.
    const std::string d = reg->PutManifest("team/pkg", c.manifest, "application/json");
    auto got = client->PullSources(bg(), pinned(d));
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The layout allows one config and one layer. Repeating the valid layer keeps every descriptor
  // correct, so the count alone causes the refusal.
  Manifest two = p.manifest.Manifest;
  two.Layers.push_back(two.Layers[0]);
  const std::string twoDigest = reg->PutManifest("team/pkg", EncodeManifest(two), std::string(kImageManifestMediaType));
  EXPECT_EQ(client->PullSources(bg(), pinned(twoDigest)).error().message(),
            "unsupported ziruvovod artifact config/layer layout");
  // A manifest without a media type is an image manifest.
  Manifest bare = p.manifest.Manifest;
  bare.MediaType.clear();
  const std::string bareDigest = reg->PutManifest("team/pkg", EncodeManifest(bare), "application/json");
  auto ok = client->PullSources(bg(), pinned(bareDigest));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->Close().has_value());

  // A failure answer becomes a RegistryError.
  auto missing = client->Resolve(bg(), ref("nope"));
  ASSERT_FALSE(missing.has_value());
  // The error keeps its type, so callers can read the operation, repository and codes from fields.
  // The code and text after the status in the message come from the registry's JSON body.
  const auto* re = missing.error().As<RegistryError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Operation, "get");
  EXPECT_EQ(re->Repository, "team/pkg");
  ASSERT_EQ(re->Codes.size(), 1u);
  EXPECT_EQ(missing.error().message(),
            fmt::format("OCI get {}/team/pkg failed: 404 Not Found: MANIFEST_UNKNOWN: manifest unknown", reg->Host()));
}

// ---------------------------------------------------------------- retries and redirects

TEST_F(Registry, ReadsAreRetriedOnOverloadAndWritesAreNot) {
  Package p = makePackage("layer");
  seed(p);
  const std::string tagPath = "/v2/team/pkg/manifests/v1";
  // The first reply names its own delay and the second does not, so the waits show both sources:
  // exactly 3 s from Retry-After, then the client's own backoff, checked as a range of 200 to 300
  // ms.
  reg->Script("GET", tagPath, {Reply::Status(503).WithHeader("Retry-After", "3"), Reply::Status(429)});
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 3s);
  EXPECT_GE(waits[1], 200ms);
  EXPECT_LE(waits[1], 300ms);
  EXPECT_EQ(reg->Requests(tagPath).size(), 3u);

  reg->ClearRequests();
  waits.clear();
  // Three overloaded answers use up the attempts: three requests with two waits between them. The
  // error describes the last answer, which is why only the third reply has a body to look for.
  reg->Script("GET", tagPath, {Reply::Status(503), Reply::Status(502), body(503, "still busy", "text/plain")});
  auto busy = client->Resolve(bg(), ref());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().As<RegistryError>()->StatusCode, 503);
  EXPECT_EQ(busy.error().As<RegistryError>()->Detail, "still busy");
  EXPECT_EQ(reg->Requests(tagPath).size(), 3u);
  EXPECT_EQ(waits.size(), 2u);

  reg->ClearRequests();
  // The blobs were seeded, so the push needs no uploads and goes straight to the manifest PUT.
  // That is sent once and its 503 is returned to the caller.
  reg->Script("PUT", tagPath, {Reply::Status(503)});
  auto put = client->PushSources(bg(), ref(), p.manifest.Bytes, p.blobs);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().As<RegistryError>()->Operation, "put");
  EXPECT_EQ(reg->Requests("PUT", tagPath).size(), 1u);

  // The caller's cancellation ends the wait and the call.
  reg->ClearRequests();
  // The hook cancels the context during the first wait, after the first 503. The wait then returns
  // the cancellation, and the second scripted 503 is not asked for.
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  onWait = cancel;
  reg->Script("GET", tagPath, {Reply::Status(503), Reply::Status(503)});
  auto cancelled = client->Resolve(ctx, ref());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled()));
  EXPECT_EQ(reg->Requests(tagPath).size(), 1u);
}

TEST_F(Registry, OverloadAnswersAreRetriedAndServerFaultsAreNot) {
  seed(makePackage("layer"));
  const std::string tagPath = "/v2/team/pkg/manifests/v1";
  const struct {
    int status;
    bool retried;
  } cases[] = {{429, true}, {502, true}, {503, true}, {504, true}, {500, false}, {501, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    reg->ClearRequests();
    waits.clear();
    reg->Script("GET", tagPath, {Reply::Status(c.status)});
    auto got = client->Resolve(bg(), ref());
    if (c.retried) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(reg->Requests(tagPath).size(), 2u);
      EXPECT_EQ(waits.size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      const auto* failure = got.error().As<RegistryError>();
      ASSERT_NE(failure, nullptr) << got.error().message();
      EXPECT_EQ(failure->StatusCode, c.status);
      EXPECT_EQ(reg->Requests(tagPath).size(), 1u);
      EXPECT_TRUE(waits.empty());
    }
  }
}

TEST_F(Registry, RedirectsNeverGoRemoteInTheClearAndDropCredentialsAcrossOrigins) {
  Package p = makePackage("layer");
  seed(p);
  const std::string tagPath = "/v2/team/pkg/manifests/v1";
  // The target is plain HTTP on a name that is not loopback, so the client refuses it before
  // following. The single recorded request is the one that received the redirect.
  reg->Script("GET", tagPath, {Reply::Redirect(fmt::format("http://registry.test:{}{}", reg->Port(), tagPath), 307)});
  auto remote = client->Resolve(bg(), ref());
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(remote.error().Is(ErrPlainHTTPRedirect())) << remote.error().message();
  EXPECT_EQ(reg->Requests(tagPath).size(), 1u);

  client->Credentials = std::make_shared<fixedStore>(oci::Credentials{"user", "pw", ""});
  reg->ClearRequests();
  // The same server under another host name is another origin. Both requests therefore land in one
  // log, where the first carries the Authorization header and the redirected one does not.
  reg->Script("GET", tagPath, {Reply::Redirect(fmt::format("http://localhost:{}{}", reg->Port(), tagPath), 307)});
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  auto seen = reg->Requests(tagPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].HasHeader("Authorization"));
  EXPECT_FALSE(seen[1].HasHeader("Authorization"));
}

TEST_F(Registry, PlainHTTPReachesLoopbackHostsOnly) {
  Package p = makePackage("layer");
  seed(p);
  auto local = client->Resolve(bg(), Reference{fmt::format("localhost:{}", reg->Port()), "team/pkg", "v1", ""});
  EXPECT_TRUE(local.has_value()) << local.error().message();
  // A private network address is refused just like a public name: only loopback counts as local.
  // The check comes from the reference itself, so none of these hosts has to exist.
  for (std::string host : {"registry.test:5000", "10.1.2.3", "example.com"}) {
    auto got = client->Resolve(bg(), Reference{host, "team/pkg", "v1", ""});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "plain HTTP registry is restricted to loopback hosts");
  }
}

// ---------------------------------------------------------------- authentication

TEST_F(Registry, BearerChallengesAreAnsweredOnceAndTokensReused) {
  Package p = makePackage("layer");
  seed(p);
  reg->RequireBearer("", "reg-service");
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  auto tokens = reg->Requests("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].HasHeader("Authorization"));
  EXPECT_EQ(tokens[0].Query.at("scope"), "repository:team/pkg:pull");
  EXPECT_EQ(tokens[0].Query.at("service"), "reg-service");
  auto seen = reg->Requests("/v2/team/pkg/manifests/v1");
  // Each call is challenged and then retried with a token, so two calls make four manifest
  // requests. Only the first call had to visit the token endpoint.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].BearerToken(), "tok-1");
  EXPECT_NE(debug.find("oci auth: GET /v2/team/pkg/manifests/v1 challenge realm=" + reg->Origin() +
                       "/token service=reg-service scope=repository:team/pkg:pull requested_scope=repository:team/pkg:pull\n"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("oci auth: retrying GET /v2/team/pkg/manifests/v1 authorization_header=true\n"), std::string::npos);
  // Issued tokens begin with "tok-", so this shows that the debug log reports the use of a token
  // without revealing it.
  EXPECT_EQ(debug.find("tok-"), std::string::npos);

  // A token the registry no longer takes: the retry's 401 is the answer
  // and the token is dropped, so the next call fetches another.
  reg->RevokeTokens();
  // From here the token endpoint hands out a token the registry did not issue, so each new one is
  // rejected as well. Requests answered by the hook are still recorded, which the token counts
  // below rely on.
  reg->SetHook([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.Path == "/token") return body(200, R"({"token":"stale","expires_in":300})");
    return std::nullopt;
  });
  auto denied = client->Resolve(bg(), ref());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().As<RegistryError>()->StatusCode, 401);
  EXPECT_EQ(reg->Requests("/token").size(), 1u);  // the cached token was tried, then dropped
  // With the old token dropped, this call fetches "stale", gets a 401 and drops that too. The next
  // call must fetch again, so the count goes from 1 to 2 to 3.
  EXPECT_FALSE(client->Resolve(bg(), ref()).has_value());
  EXPECT_EQ(reg->Requests("/token").size(), 2u);
  EXPECT_FALSE(client->Resolve(bg(), ref()).has_value());
  EXPECT_EQ(reg->Requests("/token").size(), 3u);
}

TEST_F(Registry, CredentialsGoOnlyToTrustedTokenEndpoints) {
  Package p = makePackage("layer");
  seed(p);
  client->Credentials = std::make_shared<fixedStore>(oci::Credentials{"user", "pw", ""});
  // The exact header expected at the token endpoint, so the checks below compare the credentials
  // themselves and not merely whether a header is there.
  const std::string basic = "Basic " + base::Base64Encode("user:pw", base::Base64Variant::kStd);

  // Same origin, no service named elsewhere: trusted.
  reg->RequireBearer("", reg->Host());
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  ASSERT_EQ(reg->Requests("/token").size(), 1u);
  EXPECT_EQ(reg->Requests("/token")[0].Header("Authorization"), basic);

  // A token server on another origin never sees them.
  auto other = start({});
  reg->RequireBearer(other->Origin() + "/token", reg->Host());
  reg->RevokeTokens();
  // A new client starts without the token cached by the first one; with that token, the request to
  // the other server might not be made at all.
  auto fresh = newClient();
  fresh->Credentials = client->Credentials;
  auto r = fresh->Resolve(bg(), ref());
  ASSERT_EQ(other->Requests("/token").size(), 1u);
  EXPECT_FALSE(other->Requests("/token")[0].HasHeader("Authorization"));
  EXPECT_NE(debug.find("oci auth: requesting anonymous token from untrusted cross-origin realm\n"), std::string::npos);
  // (The other origin's token is not one this registry issued.)
  EXPECT_FALSE(r.has_value());

  // Named as the registry's token authority, it does.
  fresh = newClient();
  fresh->Credentials = client->Credentials;
  // The entry is keyed by the registry's host and names both the other server's origin and the
  // service. The challenge has to agree with it before credentials are sent across origins.
  fresh->TokenAuthorities[reg->Host()] = TokenAuthority{other->Origin() + "/", reg->Host()};
  (void)fresh->Resolve(bg(), ref());  // the token is foreign to the registry; only the request matters
  // The count includes the anonymous request made earlier, so the request with credentials is the
  // one at index 1.
  ASSERT_EQ(other->Requests("/token").size(), 2u);
  EXPECT_EQ(other->Requests("/token")[1].Header("Authorization"), basic);
}

TEST_F(Registry, ConfiguredChallengeFetchesTheTokenBeforeTheFirstRequest) {
  Package p = makePackage("layer");
  seed(p);
  reg->RequireBearer("", reg->Host());
  client->Credentials = std::make_shared<fixedStore>(oci::Credentials{"", "", "profile-token"});
  // With realm and service configured there is no need to be challenged first. The manifest is
  // asked for once, already with a token, where an unconfigured client would need a 401 and a
  // retry.
  client->BearerRealm = reg->Origin() + "/token";
  client->BearerService = reg->Host();
  ASSERT_TRUE(client->Resolve(bg(), ref()).has_value());
  auto seen = reg->Requests("/v2/team/pkg/manifests/v1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BearerToken(), "tok-1");
  ASSERT_EQ(reg->Requests("/token").size(), 1u);
  // A stored token is not sent to the registry directly. It goes as a bearer token to the token
  // endpoint, which trades it for the "tok-1" used on the manifest request.
  EXPECT_EQ(reg->Requests("/token")[0].BearerToken(), "profile-token");
  EXPECT_NE(debug.find("oci auth: using configured bearer challenge realm="), std::string::npos);

  // A stored token that would break the header line is never sent.
  auto evil = newClient();
  // The line break would end the Authorization header and turn the rest into a header of its own.
  // The client must refuse before contacting even the token endpoint, and its error must not
  // repeat the value.
  evil->Credentials = std::make_shared<fixedStore>(oci::Credentials{"", "", "tok\r\nX-Evil: 1"});
  evil->BearerRealm = client->BearerRealm;
  evil->BearerService = client->BearerService;
  reg->ClearRequests();
  auto refused = evil->Resolve(bg(), ref());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().find("X-Evil"), std::string::npos);
  EXPECT_TRUE(reg->Requests().empty());
}

TEST_F(Registry, OddTokenAnswersAndChallengesFailCleanly) {
  Package p = makePackage("layer");
  seed(p);
  reg->RequireBearer("", "svc");
  const std::string secretish = "tok\r\nX-Evil: 1";
  struct Case {
    Reply reply;
    std::string err;
  };
  // In the first case the JSON escapes become a real line break once parsed. The 403 body has its
  // line break folded to a space in the message, and the last body is 1048577 bytes, one over the
  // limit.
  const Case cases[] = {
      {body(200, R"({"token":"tok\r\nX-Evil: 1"})"), "token response carried a malformed bearer token"},
      {body(200, R"({"token":""})"), "token response did not include a bearer token"},
      {body(200, R"({"token":"t","expires_in":5})"), "registry bearer token is empty or expires too soon"},
      {body(403, "no\r\nway"), fmt::format("token request failed: 403 Forbidden: {}/token: no way", reg->Origin())},
      {body(200, std::string((1 << 20) + 1, ' ')), "token response exceeds 1048576 byte limit"},
  };
  for (const auto& c : cases) {
    reg->Script("GET", "/token", {c.reply});
    auto got = client->Resolve(bg(), ref());
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }

  // A 401 that names no bearer challenge, with none at the root either and
  // none configured, is reported as it came.
  auto basicOnly = start({});
  // The package is present, so the failure can only come from authentication and not from a
  // missing manifest.
  seedInto(*basicOnly, p);
  basicOnly->RequireBasic("u", "p");
  auto got = client->Resolve(bg(), Reference{basicOnly->Host(), "team/pkg", "v1", ""});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().As<RegistryError>()->Status, "401 Unauthorized");
  // After the 401 on the manifest the client asks the registry root once for a bearer challenge.
  // Finding none there either, it gives the caller the 401.
  EXPECT_EQ(basicOnly->Requests("/v2/").size(), 1u);
  EXPECT_NE(debug.find("oci auth: challenge probe returned 401 without bearer challenge\n"), std::string::npos);
}

TEST_F(Registry, ARemoteRegistryCannotAimTokenRequestsAtThisMachine) {
  testing::TempDir pkiDir;
  auto pki = standin::MakeTestPKI(pkiDir.path(), {"registry.test"});
  ASSERT_TRUE(pki.has_value());
  auto remote = start({.CertFile = pki->CertFile, .KeyFile = pki->KeyFile});
  const std::string host = fmt::format("registry.test:{}", remote->Port());
  // The host name resolves to this machine only inside the transport, and the test authority makes
  // its certificate valid. To the client's own checks the registry is therefore a remote HTTPS
  // host.
  auto c = newClient({.ExtraCAFile = pki->CAFile, .ResolveForTesting = {host + ":127.0.0.1"}}, false);
  Package p = makePackage(randomBytes(100000));

  // As a remote HTTPS registry it works as any other.
  Reference r{host, "team/pkg", "v1", ""};
  auto pushed = c->PushSources(bg(), r, p.manifest.Bytes, p.blobs);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  auto pulled = c->PullSources(bg(), r);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_TRUE(pulled->Close().has_value());

  // Its challenge naming a plain HTTP realm on loopback is refused.
  remote->RequireBearer(reg->Origin() + "/token", "svc");
  auto got = c->Resolve(bg(), r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "bearer authentication realm must be HTTPS (or explicit loopback HTTP)");
  EXPECT_TRUE(reg->Requests("/token").empty());
}

// ---------------------------------------------------------------- push

TEST_F(Registry, UploadLocationsAreCheckedBeforeAnyContentIsSent) {
  Package p = makePackage("layer-bytes");
  const std::string uploads = "/v2/team/pkg/blobs/uploads/";
  struct Case {
    Reply post;
    std::string err;
  };
  // The plain HTTP location is also on another origin, yet it is reported as insecure, so the
  // check for clear text comes first. In the last case the fragment alone makes the location
  // invalid.
  const Case cases[] = {
      {Reply::Status(202), "registry did not return upload location"},
      {Reply::Status(202).WithHeader("Location", "https://elsewhere.example/up"),
       "registry returned cross-origin upload location"},
      {Reply::Status(202).WithHeader("Location", "http://elsewhere.example/up"),
       "registry returned insecure upload location"},
      {Reply::Status(202).WithHeader("Location", "/up#x"), "registry returned invalid upload location"},
  };
  for (const auto& c : cases) {
    reg->ClearRequests();
    reg->Script("POST", uploads, {c.post});
    auto got = client->PushSources(bg(), ref(), p.manifest.Bytes, p.blobs);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
    // The path is matched as a prefix, so "/" covers every PUT. None of the cases stores a blob,
    // so each new push reaches the POST again.
    EXPECT_TRUE(reg->Requests("PUT", "/").empty());
  }

  // Absolute locations on the registry work, the digest joining the query.
  auto absolute = start({.AbsoluteLocations = true});
  Reference r{absolute->Host(), "team/pkg", "v1", ""};
  ASSERT_TRUE(client->PushSources(bg(), r, p.manifest.Bytes, p.blobs).has_value());
  auto puts = absolute->Requests("PUT", uploads);
  ASSERT_EQ(puts.size(), 2u);
  // The upload location carries a query of its own. The client has to keep that state and add the
  // digest to it, since replacing the query would lose track of the upload.
  EXPECT_TRUE(puts[0].RawQuery.starts_with("_state="));
  EXPECT_EQ(puts[0].Query.at("digest"), Digest(p.config));
}

TEST_F(Registry, BlobsAreCheckedBeforeUploadAndBodiesReopenedForEverySend) {
  Package p = makePackage(randomBytes(500000));
  // A source whose size disagrees with its descriptor: no request at all.
  std::vector<SourceBlob> lying = p.blobs;
  // The manifest stays correct; only the descriptor next to the source is off by one. That is
  // compared for the whole list first, so not even the valid config is sent.
  lying[1].Descriptor.Size += 1;
  auto bad = client->PushSources(bg(), ref(), p.manifest.Bytes, lying);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "blob source conflicts with descriptor");
  // A source that does not hash to its digest.
  auto forged = blobsource::New(static_cast<int64_t>(p.layer.size()), Digest(p.layer), [&]() {
    std::string other(p.layer.size(), 'z');
    return blobsource::Bytes(other)->Open();
  });
  ASSERT_TRUE(forged.has_value());
  auto badHash = client->PushSources(bg(), ref(), p.manifest.Bytes, {p.blobs[0], SourceBlob{p.blobs[1].Descriptor, *forged}});
  ASSERT_FALSE(badHash.has_value());
  EXPECT_EQ(badHash.error().message(), fmt::format("blob digest mismatch for {}", Digest(p.layer)));
  EXPECT_FALSE(reg->HasBlob("team/pkg", Digest(p.layer)));
  EXPECT_EQ(reg->Requests("POST", "/").size(), 1u);  // the config's upload only
  reg->ClearRequests();

  // The first upload PUT is challenged: the retry opens the source again
  // and sends the whole body once more.
  std::atomic<int> opens{0};
  auto counted = blobsource::New(static_cast<int64_t>(p.layer.size()), Digest(p.layer), [&]() {
    ++opens;
    return blobsource::Bytes(p.layer)->Open();
  });
  std::atomic<int> puts{0};
  reg->SetHook([&](const RecordedRequest& r) -> std::optional<Reply> {
    // The counter comes last so that only PUTs carrying the layer advance it. The first match sees
    // 0 and gets the challenge; the second sees 1 and falls through to normal handling.
    if (r.Method == "PUT" && r.Path.starts_with("/v2/team/pkg/blobs/uploads/") && r.Body == p.layer && puts++ == 0) {
      return Reply::Status(401).WithHeader("WWW-Authenticate",
                                           fmt::format("Bearer realm=\"{}/token\",service=\"svc\"", reg->Origin()));
    }
    return std::nullopt;
  });
  auto pushed = client->PushSources(bg(), ref(), p.manifest.Bytes, {p.blobs[0], SourceBlob{p.blobs[1].Descriptor, *counted}});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(opens, 3);  // the check, the first send, the retry
  // (The config went up with the attempt above.)
  auto layerPuts = reg->Requests("PUT", "/v2/team/pkg/blobs/uploads/");
  // The config is already stored, so its HEAD succeeds and it needs no PUT. Both requests here
  // belong to the layer, and only the second, sent after the challenge, carries a token.
  ASSERT_EQ(layerPuts.size(), 2u);
  EXPECT_EQ(layerPuts[0].Body, p.layer);
  EXPECT_EQ(layerPuts[1].Body, p.layer);
  EXPECT_FALSE(layerPuts[0].HasHeader("Authorization"));
  EXPECT_TRUE(layerPuts[1].BearerToken().starts_with("tok-"));
  EXPECT_EQ(layerPuts[1].Header("Content-Type"), std::string(kZiruvovodLayerMediaType));

  // HEAD failures and manifest digests the registry gets wrong.
  reg->SetHook(nullptr);
  // Only a clear answer lets the push decide whether to upload. A 500 on the HEAD is reported as a
  // failed "head" and is not taken to mean that the blob is missing.
  reg->Script("HEAD", "/v2/team/pkg/blobs/" + Digest(p.config), {Reply::Status(500)});
  auto head = client->PushSources(bg(), ref(), p.manifest.Bytes, p.blobs);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().As<RegistryError>()->Operation, "head");
  const std::string other = Digest("other");
  reg->Script("PUT", "/v2/team/pkg/manifests/v2", {Reply::Status(201).WithHeader("Docker-Content-Digest", other)});
  // With an empty blob list the push consists of the manifest PUT alone, which keeps the digest
  // comparison apart from the uploads.
  auto mismatch = client->PushSources(bg(), ref("v2"), p.manifest.Bytes, {});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            fmt::format("registry manifest digest {} does not match uploaded content: digest mismatch for {}", other, other));
  // Without a digest header there is nothing to compare, and the client returns the digest it
  // computed from the bytes it sent.
  reg->Script("PUT", "/v2/team/pkg/manifests/v3", {Reply::Status(201)});
  EXPECT_EQ(*client->PushSources(bg(), ref("v3"), p.manifest.Bytes, {}), p.manifest.Digest);
  // A digest reference stores the manifest under the digest.
  reg->ClearRequests();
  ASSERT_TRUE(client->PushSources(bg(), pinned(p.manifest.Digest), p.manifest.Bytes, {}).has_value());
  EXPECT_EQ(reg->Requests("PUT", "/v2/team/pkg/manifests/" + p.manifest.Digest).size(), 1u);
}

// ---------------------------------------------------------------- attached files

class Attachments : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    pkg = makePackage("layer");
    digest = seed(pkg);
  }

  // An artifact manifest for the package, stored under its digest (and a
  // tag when given).
  std::string attach(std::string_view mediaType, const std::string& data, const std::string& subject,
                     const std::string& tag = {}, int extraBlobs = 0) {
    // The subject is a parameter, apart from the digest field, so a test can store an artifact
    // that belongs to another image. Extra blobs are copies of the first, giving a valid-looking
    // manifest with too many entries. The result is the digest of the artifact manifest, not of
    // the data.
    reg->PutBlob("team/pkg", data);
    auto art = *NewAttachedArtifact(subject, mediaType, "file", data);
    for (int i = 0; i < extraBlobs; ++i) art.Manifest.Blobs.push_back(art.Manifest.Blobs[0]);
    return reg->PutManifest("team/pkg", EncodeArtifactManifest(art.Manifest), std::string(kArtifactManifestMediaType),
                            tag);
  }
  // Takes pairs of artifact manifest digest and artifact type and writes them in the given order,
  // which matters because the client walks the listing from the front. Digests are not checked, so
  // a malformed one can be listed.
  std::string listing(const std::vector<std::pair<std::string, std::string>>& entries) {
    base::JSON list = base::JSON::array();
    for (const auto& [d, type] : entries) {
      list.push_back({{"mediaType", std::string(kArtifactManifestMediaType)}, {"digest", d}, {"artifactType", type}});
    }
    return base::Write(base::JSON{{"schemaVersion", 2}, {"manifests", list}});
  }
  std::string referrersPath() const { return "/v2/team/pkg/referrers/" + digest; }
  // The tag is derived from the image digest and the kind of file, so an attachment can be found
  // without any listing. Each kind has its own tag.
  std::string fallbackPath(std::string_view kind) const { return "/v2/team/pkg/manifests/" + *AttachedArtifactTag(digest, kind); }

  Package pkg;
  std::string digest;
};

TEST_F(Attachments, PushedFilesAreFoundThroughTheListingAndTheFallbackTag) {
  auto empty = client->PushZiruvovodManifestReferrer(bg(), ref(), digest, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty ziruvovod.yaml attachment");
  EXPECT_TRUE(reg->Requests().empty());

  auto yaml = client->PushZiruvovodManifestReferrer(bg(), ref(), digest, "name: demo\n");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
  EXPECT_EQ(yaml->Tag, *ZiruvovodManifestArtifactTag(digest));
  auto sig = client->PushOfficialSignatureReferrer(bg(), ref(), digest, R"({"sig":1})");
  ASSERT_TRUE(sig.has_value());

  auto pulled = client->PullSources(bg(), ref());
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->ZiruvovodManifest, "name: demo\n");
  EXPECT_EQ(pulled->ZiruvovodManifestDigest, Digest("name: demo\n"));
  EXPECT_TRUE(pulled->Close().has_value());
  auto listed = reg->Requests(referrersPath());
  ASSERT_FALSE(listed.empty());
  // The plus sign must be sent as %2B, because a bare plus in a query is commonly read as a space
  // and the type filter would then match nothing.
  EXPECT_EQ(listed[0].RawQuery, "artifactType=application%2Fvnd.ferrowick.manifest.v1%2Byaml");
  EXPECT_FALSE(listed[0].HasHeader("Accept"));
  // Limited to GET because the push itself wrote to this path with a PUT.
  EXPECT_TRUE(reg->Requests("GET", fallbackPath(kZiruvovodManifestKind)).empty());

  EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), R"({"sig":1})");
  // A kind that was never attached gives an empty string, not an error, so callers can tell
  // absence from failure.
  EXPECT_EQ(*client->GetNamespaceTrustReferrer(bg(), ref(), digest), "");

  // Without a listing (405, 404) or with a paged one, the fallback tag.
  for (int status : {405, 404}) {
    reg->SetReferrersStatus(status);
    reg->ClearRequests();
    EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), R"({"sig":1})");
    EXPECT_EQ(reg->Requests(fallbackPath(kOfficialSignatureKind)).size(), 1u);
    EXPECT_EQ(*client->GetNamespaceSignatureReferrer(bg(), ref(), digest), "");
  }
  reg->SetReferrersStatus(0);
  // A listing that links to a further page is treated as if there were none: the client goes to
  // the fallback tag, and no artifact from the first page is fetched by digest.
  reg->SetReferrersLink(true);
  reg->ClearRequests();
  EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), R"({"sig":1})");
  EXPECT_EQ(reg->Requests(fallbackPath(kOfficialSignatureKind)).size(), 1u);
  EXPECT_EQ(reg->Requests("GET", "/v2/team/pkg/manifests/sha256:").size(), 0u);
}

TEST_F(Attachments, TheListingIsWalkedInOrderAndItsFailuresAreReported) {
  const std::string type(kOfficialSignatureMediaType);
  const std::string foreign = attach(type, "foreign", Digest("another image"));
  const std::string good = attach(type, "good", digest);
  // The first entry is skipped on its type without being fetched. The second has the right type,
  // but its manifest names another image as subject. The third fits both, so the walk ends there
  // and the fallback tag is not needed.
  reg->Script("GET", referrersPath(), {body(200, listing({{Digest("x"), "other/type"}, {foreign, type}, {good, type}}))});
  EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), "good");
  EXPECT_TRUE(reg->Requests("/v2/team/pkg/manifests/" + Digest("x")).empty());
  EXPECT_TRUE(reg->Requests(fallbackPath(kOfficialSignatureKind)).empty());

  // The matching manifest cannot be fetched: that error, no fallback.
  reg->ClearRequests();
  // The one entry of the right type answers 500. Going on to the fallback here would hide a failed
  // read behind an empty result, so the error is returned.
  reg->Script("GET", referrersPath(), {body(200, listing({{good, type}}))});
  reg->Script("GET", "/v2/team/pkg/manifests/" + good, {body(500, "boom", "text/plain")});
  auto failed = client->GetOfficialSignatureReferrer(bg(), ref(), digest);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().As<RegistryError>()->StatusCode, 500);
  EXPECT_TRUE(reg->Requests(fallbackPath(kOfficialSignatureKind)).empty());

  // A listed digest that is not a digest never becomes a URL path.
  reg->ClearRequests();
  reg->Script("GET", referrersPath(), {body(200, listing({{"../../blobs/evil", type}}))});
  EXPECT_FALSE(client->GetOfficialSignatureReferrer(bg(), ref(), digest).has_value());
  // The single request is the listing itself.
  EXPECT_EQ(reg->Requests().size(), 1u);

  // Nothing of the type listed: the fallback, which has nothing either.
  reg->ClearRequests();
  // The artifact exists but is listed under another type, so it is passed over. It was stored
  // without a tag, so the fallback finds nothing and the result is empty.
  reg->Script("GET", referrersPath(), {body(200, listing({{good, "other/type"}}))});
  EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), "");
  EXPECT_EQ(reg->Requests(fallbackPath(kOfficialSignatureKind)).size(), 1u);

  // Only 404 and 405 mean that the registry has no listing. A 500 or a body that does not parse is
  // an error for the caller.
  reg->Script("GET", referrersPath(), {Reply::Status(500)});
  EXPECT_EQ(client->GetOfficialSignatureReferrer(bg(), ref(), digest).error().As<RegistryError>()->StatusCode, 500);
  reg->Script("GET", referrersPath(), {body(200, "[not json")});
  EXPECT_FALSE(client->GetOfficialSignatureReferrer(bg(), ref(), digest).has_value());
}

TEST_F(Attachments, FallbackManifestsAndBlobsAreCheckedLikeEverythingElse) {
  // Turns the listing off so that the lookups below go through the fallback tag.
  reg->SetReferrersStatus(404);
  const std::string tag = *AttachedArtifactTag(digest, kOfficialSignatureKind);
  const std::string type(kOfficialSignatureMediaType);
  // One extra blob makes two, and a fallback artifact has to carry exactly one.
  attach(type, "sig", digest, tag, 1);
  auto two = client->GetOfficialSignatureReferrer(bg(), ref(), digest);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "invalid official-signature fallback artifact");
  // The artifact sits under this image's tag but names another image as its subject. The pull
  // fails as a whole instead of going on without the attachment, and leaves no blob files.
  attach(kZiruvovodManifestMediaType, "y", Digest("elsewhere"), *ZiruvovodManifestArtifactTag(digest));
  auto pulled = client->PullSources(bg(), ref());
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "invalid ziruvovod manifest fallback artifact");
  EXPECT_EQ(blobFiles(), 0);

  // A subject given as a Docker image manifest is accepted.
  auto art = *NewAttachedArtifact(digest, type, "file", "docker-subject");
  art.Manifest.Subject.MediaType = std::string(kDockerManifestMediaType);
  reg->PutBlob("team/pkg", "docker-subject");
  // Storing under the same tag replaces the two-blob artifact, so the next lookup sees only this
  // one. The later cases reuse the tag in the same way.
  reg->PutManifest("team/pkg", EncodeArtifactManifest(art.Manifest), std::string(kArtifactManifestMediaType), tag);
  EXPECT_EQ(*client->GetOfficialSignatureReferrer(bg(), ref(), digest), "docker-subject");

  const std::string other = Digest("other");
  // The body is the genuine artifact, so only the contradicting header can cause the failure.
  reg->Script("GET", fallbackPath(kOfficialSignatureKind),
              {body(200, *reg->Manifest("team/pkg", tag)).WithHeader("Docker-Content-Digest", other)});
  EXPECT_EQ(client->GetOfficialSignatureReferrer(bg(), ref(), digest).error().message(),
            fmt::format("artifact manifest digest header {} does not match content: digest mismatch for {}", other, other));

  // A blob declared over 1 MiB is refused before it is asked for.
  auto big = *NewAttachedArtifact(digest, type, "file", "x");
  // Declares 1048577 bytes while the data is a single character. The refusal therefore rests on
  // the declared size, and no blob request is made.
  big.Manifest.Blobs[0].Size = kSmallBlobLimit + 1;
  reg->PutManifest("team/pkg", EncodeArtifactManifest(big.Manifest), std::string(kArtifactManifestMediaType), tag);
  reg->ClearRequests();
  auto refused = client->GetOfficialSignatureReferrer(bg(), ref(), digest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("blob {} exceeds 1048576 byte limit", Digest("x")));
  EXPECT_TRUE(reg->Requests("GET", "/v2/team/pkg/blobs/").empty());

  // A blob body that is not what the manifest names.
  auto lie = *NewAttachedArtifact(digest, type, "file", "promised");
  reg->PutManifest("team/pkg", EncodeArtifactManifest(lie.Manifest), std::string(kArtifactManifestMediaType), tag);
  // "promisex" is as long as "promised", so the size matches and only the digest gives it away.
  reg->Script("GET", "/v2/team/pkg/blobs/" + Digest("promised"), {body(200, "promisex", "application/octet-stream")});
  EXPECT_EQ(client->GetOfficialSignatureReferrer(bg(), ref(), digest).error().message(),
            fmt::format("digest mismatch for {}", Digest("promised")));
}

// ---------------------------------------------------------------- metadata

TEST_F(Attachments, MetadataBatchesAskTheEndpointThenEachMissingReference) {
  EXPECT_TRUE(client->MetadataBatch(bg(), {}).empty());
  EXPECT_TRUE(reg->Requests().empty());

  ASSERT_TRUE(client->PushZiruvovodManifestReferrer(bg(), ref(), digest, "name: demo\n").has_value());
  std::vector<Reference> refs;
  for (int i = 0; i < 130; ++i) {
    // All the tags point to the same image, so the one attached file pushed above supplies the
    // metadata for all 130 references.
    reg->PutManifest("team/pkg", pkg.manifest.Bytes, std::string(kImageManifestMediaType), "t" + std::to_string(i));
    refs.push_back(ref("t" + std::to_string(i)));
  }
  reg->ClearRequests();
  auto all = client->MetadataBatch(bg(), refs);
  auto batches = reg->Requests("/v2/metadata");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  // A batch repeats the "ref" parameter once per reference, so the length of that list is the
  // batch size. 130 references split into 64, 64 and 2.
  for (const auto& b : batches) sizes.push_back(base::ParseQuery(b.RawQuery)->at("ref").size());
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 2}));
  EXPECT_FALSE(batches[0].HasHeader("Authorization"));
  ASSERT_EQ(all.size(), 130u);
  // The result is keyed by the full locator with the host, although the endpoint's own entry names
  // only "team/pkg:t7". The last field is true for entries from the endpoint and false for those
  // looked up one by one below.
  const Metadata& m = all.at(ref("t7").Locator());
  EXPECT_EQ(m, (Metadata{"team/pkg:t7", digest, "name: demo\n", "", true}));
  EXPECT_EQ(reg->Requests().size(), 3u);

  // Without the endpoint: one lookup per reference, each with the full
  // locator and verified content.
  Package bare = makePackage("bare");
  const std::string bareDigest = seed(bare, "bare");
  reg->Script("GET", "/v2/metadata", {Reply::Status(404)});
  // Three outcomes side by side: an image with its attachment, one without, which keeps its digest
  // but carries an error, and a missing tag, which has only the error. One failing reference does
  // not spoil the others.
  auto each = client->MetadataBatch(bg(), {ref("t1"), ref("bare"), ref("missing")});
  ASSERT_EQ(each.size(), 3u);
  EXPECT_EQ(each.at(ref("t1").Locator()), (Metadata{ref("t1").Locator(), digest, "name: demo\n", "", false}));
  EXPECT_EQ(each.at(ref("bare").Locator()),
            (Metadata{ref("bare").Locator(), bareDigest, "", "manifest metadata unavailable", false}));
  const Metadata& missing = each.at(ref("missing").Locator());
  EXPECT_TRUE(missing.Digest.empty());
  EXPECT_TRUE(missing.Error.starts_with("OCI get ")) << missing.Error;

  // An item whose digest is not the one the reference pins is not taken.
  Reference pinnedRef = pinned(bareDigest);
  // The item names the pinned reference but gives the digest of the other package. It is discarded
  // and the reference looked up on its own, which yields the right digest and no attached file, so
  // "forged" never shows up.
  reg->Script("GET", "/v2/metadata",
              {body(200, base::Write(base::JSON{{"items", base::JSON::array({base::JSON{
                                                              {"ref", "team/pkg@" + bareDigest},
                                                              {"digest", digest},
                                                              {"manifest", "forged"}}})}}))});
  auto pinnedResult = client->MetadataBatch(bg(), {pinnedRef});
  EXPECT_EQ(pinnedResult.at(pinnedRef.Locator()).Error, "manifest metadata unavailable");
  EXPECT_EQ(pinnedResult.at(pinnedRef.Locator()).Digest, bareDigest);

  // Two registries, two batches.
  auto second = start({});
  second->PutManifest("team/pkg", pkg.manifest.Bytes, std::string(kImageManifestMediaType), "v1");
  reg->ClearRequests();
  // References are grouped by registry before they are split into batches, so each host is asked
  // only about its own.
  auto both = client->MetadataBatch(bg(), {ref("t1"), Reference{second->Host(), "team/pkg", "v1", ""}});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(reg->Requests("/v2/metadata").size(), 1u);
  EXPECT_EQ(second->Requests("/v2/metadata").size(), 1u);
}

}  // namespace registry_test
}  // namespace velmor::oci

namespace velmor::oci {
namespace registry_test {

// Holds every manifest request until `target` of them are in at once,
// and remembers the most seen together.
struct concurrencyGate {
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  int most = 0;
  int target = 0;
  // Once set it stays set, so requests after the first group pass without waiting for another full
  // group.
  bool open = false;

  std::optional<Reply> hold(const RecordedRequest& r) {
    // Only manifest reads of the tags t0, t1 and so on are held. The metadata endpoint and
    // requests for attached files go straight through, so they do not distort the count.
    if (r.Method != "GET" || r.Path.find("/manifests/t") == std::string::npos) return std::nullopt;
    std::unique_lock lk(mu);
    most = std::max(most, ++inflight);
    if (inflight >= target) open = true;
    cv.notify_all();
    // Bounded only so that a broken client cannot hang the suite.
    cv.wait_for(lk, 20s, [&] { return open; });
    --inflight;
    return std::nullopt;
  }
};

TEST_F(Registry, ThePerReferencePathRunsAtMostEightLookupsSideBySide) {
  Package p = makePackage("layer");
  // Three references need only three workers, while twenty are capped at eight. The first pair
  // shows that the number of lookups follows the number of references below the cap.
  for (auto [count, workers] : {std::pair{3, 3}, std::pair{20, 8}}) {
    auto fresh = start({});
    for (int i = 0; i < count; ++i) seedInto(*fresh, p, "t" + std::to_string(i));
    // Without the endpoint the client has to look up each reference on its own, which is the path
    // being measured.
    fresh->Script("GET", "/v2/metadata", {Reply::Status(404)});
    concurrencyGate gate;
    gate.target = workers;
    fresh->SetHook([&](const RecordedRequest& r) { return gate.hold(r); });
    std::vector<Reference> refs;
    for (int i = 0; i < count; ++i) refs.push_back(Reference{fresh->Host(), "team/pkg", "t" + std::to_string(i), ""});
    auto c = newClient();
    auto got = c->MetadataBatch(bg(), refs);
    EXPECT_EQ(got.size(), static_cast<size_t>(count));
    EXPECT_EQ(gate.most, workers) << count << " references";
    fresh->SetHook(nullptr);
  }
}

}  // namespace registry_test
}  // namespace velmor::oci
