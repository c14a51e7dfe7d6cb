// push and pull through the built program against the registry stand-in
// and the service stand-in: signatures of every kind, default remote
// references, equivalent digests, limits and concurrent pulls.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "application/registry.h"
#include "base/crypto.h"
#include "base/json.h"
#include "cmd/ziruvovod/push.h"
#include "cmd/ziruvovod/trust.h"
#include "namespacesig/namespacesig_build_values.h"
#include "officialsig/officialsig_build_values.h"
#include "oci/registry.h"
#include "publishing/adapters.h"
#include "repository/package_fixture.h"
#include "standin/accounts.h"
#include "standin/registry.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "support/command_env.h"
#include "support/signer.h"

namespace velmor::cmd {
namespace transfer_test {

using velmor::testing::CommandEnv;
using velmor::testing::Outcome;
using velmor::testing::RunOptions;

// string::find takes a string_view, so literals and built strings both work. Callers stream the
// full output after a failed check, because a bare false would not show what was printed.
bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A registry without attachments that answers nothing else.
class NothingAttached final : public application::OCIRegistry {
 public:
  // An empty string inside a successful result means that nothing is attached, which is different
  // from an error. Official turns it into "no official signature referrer", the text that the last
  // check of the official signature test expects.
  base::Result<std::string> GetNamespaceSignatureReferrer(const base::Context&, const oci::Reference&,
                                                          const std::string&) override {
    return std::string();
  }
  base::Result<std::string> GetNamespaceTrustReferrer(const base::Context&, const oci::Reference&,
                                                      const std::string&) override {
    return std::string();
  }
  base::Result<std::string> GetOfficialSignatureReferrer(const base::Context&, const oci::Reference&,
                                                         const std::string&) override {
    return std::string();
  }
  // Fetching trust needs only the three lookups above. These remaining calls fail, so a trust path
  // that began to pull, push or resolve would show up as an unexpected error text.
  base::Result<oci::PulledSources> PullSources(const base::Context&, const oci::Reference&) override {
    return base::Fail("not here");
  }
  base::Result<std::string> PushSources(const base::Context&, const oci::Reference&, const std::string&,
                                        const std::vector<oci::SourceBlob>&) override {
    return base::Fail("not here");
  }
  base::Result<std::string> Resolve(const base::Context&, const oci::Reference&) override {
    return base::Fail("not here");
  }
  void SetPlainHTTP(bool) override {}
};

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    reg_ = standin::RegistryStandIn::Start({}).value();
    env_.WithAPIURL(srv_->BaseURL());
    env_.Set("VELMOR_REGISTRY_HOST", reg_->Host());
    // The key id has to equal the root id written into the trust bundles, "root-1". Namespace
    // compares the two before it verifies anything, and a mismatch gives a warning, not a verified
    // signature.
    standin::SetSigningRoot(*srv_, "root-1", root_.PublicKeyBase64());
  }

  // Stores a package in the registry stand-in; its manifest digest.
  std::string Publish(const std::string& repo, const std::string& tag, const repository::fixture::Package& pkg) {
    // Blobs are stored under the same repository as the manifest, because a pull looks for them
    // there. The returned digest is what the tests attach signatures to and compare output with.
    reg_->PutBlob(repo, pkg.config);
    reg_->PutBlob(repo, pkg.layer);
    return reg_->PutManifest(repo, pkg.manifest.Bytes, std::string(oci::kImageManifestMediaType), tag);
  }

  std::shared_ptr<oci::HTTPRegistry> Client() {
    auto client = oci::NewHTTPRegistry();
    client->SetPlainHTTP(true);
    return client;
  }

  // Attaches a file to the package at digest in repo.
  void Attach(const std::string& repo, const std::string& digest, std::string_view mediaType, std::string_view kind,
              const std::string& data) {
    // The tag stays empty and the digest names the subject, so an attachment belongs to one exact
    // manifest and does not follow a tag that is later put on another package.
    oci::Reference ref{.Registry = reg_->Host(), .Repository = repo, .Tag = "", .Digest = digest};
    auto pushed = Client()->PushAttachedReferrer(base::Context::Background(), ref, digest, mediaType,
                                                 std::string(kind) + ".json", kind, data);
    // A fatal assertion leaves only this helper, not the test that called it. After a failed
    // attach the test runs on and may report a second, misleading failure, so read the first one.
    ASSERT_TRUE(pushed) << pushed.error().message();
  }

  // The namespace signature and trust bundle of a package, made by a key
  // that root_ delegates; fields changed by edit.
  void AttachNamespace(const std::string& repo, const std::string& digest,
                       const std::function<void(testing::NamespaceFields&)>& edit = nullptr) {
    testing::NamespaceFields f;
    f.Registry = reg_->Host();
    f.Repository = repo;
    f.Namespace = "standin";
    f.SubjectDigest = digest;
    // Two sets of fields are kept: edit changes only what the envelope signs, while the bundle is
    // made from the true f. A case that edits the repository therefore still carries a valid
    // delegation, and the refusal can come only from the envelope.
    testing::NamespaceFields signedFields = f;
    if (edit) edit(signedFields);
    // Both attachments are needed. With just one of them Namespace reports missing referrers,
    // which is a warning, and a case meant to be refused would pass the pull.
    Attach(repo, digest, namespacesig::kEnvelopeMediaType, oci::kNamespaceSignatureKind,
           testing::SignedNamespaceEnvelope(nsKey_, signedFields, namespacesig::build::kSignatureLabel));
    Attach(repo, digest, namespacesig::kTrustBundleMediaType, oci::kNamespaceTrustKind,
           testing::SignedTrustBundle(root_, nsKey_, f, namespacesig::build::kTrustLabel));
  }

  void Login(const CommandEnv& env, const std::string& token = standin::kDefaultToken) {
    // The token travels on standard input with a closing newline, as a piped login would send it.
    // The login is kept in env, so later runs with the same environment are authenticated.
    Outcome o = env.Run({"login", "--token-stdin"}, RunOptions{.stdin_data = token + "\n"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  std::string Ref(const std::string& repoAndTag) const { return reg_->Host() + "/" + repoAndTag; }

  // The repository of a data directory, to import packages into.
  repository::Repository LocalRepository(const CommandEnv& env) {
    // This has to be the directory the built program uses under the same environment. Packages
    // imported here are then found by push, and records written by push can be read back through
    // this object.
    repository::Repository repo{.Root = env / ".local/share/velmor/repository-v1", .DefaultRegistry = "",
                                .DefaultNamespace = ""};
    std::filesystem::create_directories(repo.Root);
    EXPECT_TRUE(repo.init());
    return repo;
  }

  // Counts requests under one fixed repository path, standin/reviewer. It is a running total since
  // SetUp, so it says something only when compared with an earlier reading.
  size_t ReferrerFetches() const { return reg_->Requests("GET", "/v2/standin/reviewer/referrers/").size(); }

  std::unique_ptr<standin::StandIn> srv_;
  std::unique_ptr<standin::RegistryStandIn> reg_;
  CommandEnv env_;
  testing::TestSigner root_;
  testing::TestSigner nsKey_;
};

TEST_F(Transfer, NamespaceSignedPullRegistersBothReferencesAndSecondPullDownloadsNothing) {
  auto pkg = repository::fixture::MakePackage("standin/reviewer", "1.2.0");
  const std::string digest = Publish("standin/reviewer", "stable", pkg);
  AttachNamespace("standin/reviewer", digest);
  Login(env_);

  // The pull names the digest, so no tag is involved. The version in the output and the second
  // reference, standin/reviewer:1.2.0, come from the package itself and not from the "stable" tag
  // it was published under.
  Outcome first = env_.Run({"ziruvovod", "pull", Ref("standin/reviewer@" + digest)});
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress is compared as a whole on standard error and the result as a whole on standard
  // output. Keeping the two apart is what lets a script read the result alone.
  EXPECT_EQ(first.err, "Pulling manifest...\n\nDownloading layers...\nTeam namespace signature verified and stored.\n");
  EXPECT_EQ(first.out, "Installed: standin/reviewer\nVersion: 1.2.0\nCanonical reference: " +
                           Ref("standin/reviewer@" + digest) + "\nDigest: " + digest + "\n");
  // By digest: the digest reference and the version's.
  Outcome ls = env_.Run({"ziruvovod", "ls"});
  EXPECT_EQ(ls.out, "standin/reviewer\t1.2.0\t" + Ref("standin/reviewer:1.2.0") + "\n" +
                        "standin/reviewer\t1.2.0\t" + Ref("standin/reviewer@" + digest) + "\n");

  // Both totals are read after the first pull, which did fetch layers and signatures. The second
  // pull must leave them unchanged; comparing with zero would be wrong here.
  const size_t blobs = reg_->Requests("GET", "/v2/standin/reviewer/blobs/").size();
  const size_t referrers = ReferrerFetches();
  // The tag "stable" leads to the digest already stored, so this pull uses a new reference but
  // finds both the content and its signature in place. Hence no "Downloading layers..." line and
  // no line about a stored signature.
  Outcome second = env_.Run({"ziruvovod", "pull", Ref("standin/reviewer:stable"), "--format", "json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "Pulling manifest...\n\n");
  EXPECT_EQ(second.out, R"({"schemaVersion":1,"command":"pull","data":{"name":"standin/reviewer","version":"1.2.0","tag":"stable","canonicalReference":")" +
                            Ref("standin/reviewer:stable") + R"(","digest":")" + digest + "\"}}\n");
  EXPECT_EQ(reg_->Requests("GET", "/v2/standin/reviewer/blobs/").size(), blobs);
  EXPECT_EQ(ReferrerFetches(), referrers) << "a stored signature that verifies is not fetched again";

  Outcome check = env_.Run({"ziruvovod", "check"});
  EXPECT_EQ(check.status, 0) << check.out;
}

// Absence and what cannot be checked warn; a signature that is checked
// and fails refuses the pull before any reference names the package.
TEST_F(Transfer, SignatureOutcomes) {
  // A case fills in either warning or refusal. An empty refusal means the pull must succeed with
  // the warning on standard error; a filled one means exit status 1. attach runs once the package
  // is published, since it needs the digest, and may be null for a package without signatures.
  struct Case {
    std::string name;
    std::function<void(const std::string& digest)> attach;
    bool login = true;
    std::string warning;  // "" for a refusal
    std::string refusal;
  };
  // A key pair that root_ never delegates to and that the built-in keyring does not hold. It signs
  // in several cases, and in "unknown root" its public key becomes the service's new root.
  testing::TestSigner stranger;
  const std::string officialID = officialsig::build::kOfficialKeyID;
  const std::vector<Case> cases = {
      {"none",
       nullptr,
       true,
       "Warning: trusted signature not stored (official: no official signature referrer; namespace: namespace "
       "signature referrers are missing)\n",
       ""},
      {"logged out", nullptr, false,
       "Warning: trusted signature not stored (official: no official signature referrer; namespace: namespace trust "
       "requires an authenticated profile)\n",
       ""},
      {"unknown official key",
       [&](const std::string& d) {
         // The signature is well formed but its key id is in no keyring, so Official stops at the
         // key lookup and never reaches Verify. That makes it a warning, and since no namespace
         // signature is attached either, the text goes on with the namespace reason.
         Attach("standin/reviewer", d, officialsig::kMediaType, oci::kOfficialSignatureKind,
                testing::SignedOfficialEnvelope(stranger, d, "someone-else", "2026-12-01T10:00:00Z",
                                                officialsig::build::kSignatureLabel));
       },
       true, "official: unknown or invalid official key id \"someone-else\"; namespace: namespace signature", ""},
      {"unknown root",
       [&](const std::string& d) {
         // The bundle is made under root-1 first and only then does the service change to root-2.
         // Namespace compares the ids before verifying, so the outcome is a warning although the
         // signature itself was made correctly.
         AttachNamespace("standin/reviewer", d);
         standin::SetSigningRoot(*srv_, "root-2", stranger.PublicKeyBase64());
       },
       true, "namespace: trust bundle root \"root-1\" does not match fetched root \"root-2\")", ""},
      {"forged official",
       [&](const std::string& d) {
         // Here the key id is the built-in one but the signing key is not. The lookup succeeds,
         // Verify runs and fails, and the pull is refused. Compared with "unknown official key",
         // only the id differs.
         Attach("standin/reviewer", d, officialsig::kMediaType, oci::kOfficialSignatureKind,
                testing::SignedOfficialEnvelope(stranger, d, officialID, "2026-12-01T10:00:00Z",
                                                officialsig::build::kSignatureLabel));
       },
       true, "", "its signature failed verification: official: official signature verification failed"},
      {"namespace signature for another digest",
       [&](const std::string& d) {
         // The replacement digest has the proper form, the sha256 prefix and 64 hex digits, so the
         // refusal is about the subject not matching and not about a malformed value.
         AttachNamespace("standin/reviewer", d,
                         [](testing::NamespaceFields& f) { f.SubjectDigest = "sha256:" + std::string(64, 'a'); });
       },
       true, "", "namespace: signature subject"},
      {"namespace signature for another repository",
       [&](const std::string& d) {
         AttachNamespace("standin/reviewer", d, [](testing::NamespaceFields& f) { f.Repository = "standin/other"; });
       },
       true, "", "does not match artifact"},
      {"namespace signature by an undelegated key",
       [&](const std::string& d) {
         // The fields are all true and the bundle properly delegates nsKey_, but the envelope is
         // signed by stranger. Only the signature check itself can catch this, so AttachNamespace,
         // which always signs with nsKey_, cannot be used.
         testing::NamespaceFields f;
         f.Registry = reg_->Host();
         f.Repository = "standin/reviewer";
         f.SubjectDigest = d;
         f.Namespace = "standin";
         Attach("standin/reviewer", d, namespacesig::kEnvelopeMediaType, oci::kNamespaceSignatureKind,
                testing::SignedNamespaceEnvelope(stranger, f, namespacesig::build::kSignatureLabel));
         Attach("standin/reviewer", d, namespacesig::kTrustBundleMediaType, oci::kNamespaceTrustKind,
                testing::SignedTrustBundle(root_, nsKey_, f, namespacesig::build::kTrustLabel));
       },
       true, "", "namespace: namespace signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case hides the fixture's env_. A login or a stored package left
    // by an earlier case would otherwise change the outcome, for example of "logged out".
    CommandEnv env;
    env.WithAPIURL(srv_->BaseURL());
    env.Set("VELMOR_REGISTRY_HOST", reg_->Host());
    // Set again on each pass because the "unknown root" case replaces the root at the shared
    // service. Without this the namespace cases after it would warn about the root where they
    // should be refused.
    standin::SetSigningRoot(*srv_, "root-1", root_.PublicKeyBase64());
    // A package of its own for each case, so attachments do not mix.
    auto pkg = repository::fixture::MakePackage("standin/reviewer", "1.0.0-" + std::to_string(&c - cases.data()));
    // The case's index is part of the package version, so "forged official" is 1.0.0-4 with a
    // digest of its own. The tag stays 1.0.0 throughout and is put on the newest package each
    // time.
    const std::string digest = Publish("standin/reviewer", "1.0.0", pkg);
    if (c.attach) c.attach(digest);
    if (c.login) Login(env);

    Outcome o = env.Run({"ziruvovod", "pull", Ref("standin/reviewer:1.0.0")});
    if (c.refusal.empty()) {
      // A warning does not stop the pull: the status is 0 and the reference is listed afterwards,
      // which is the opposite of what the refusal branch below expects of the same commands.
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(Has(o.err, c.warning)) << o.err;
      EXPECT_TRUE(Has(env.Run({"ziruvovod", "ls"}).out, Ref("standin/reviewer:1.0.0")));
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(Has(o.err, "refuse " + Ref("standin/reviewer:1.0.0") + ": " )) << o.err;
    EXPECT_TRUE(Has(o.err, c.refusal)) << o.err;
    EXPECT_EQ(env.Run({"ziruvovod", "ls"}).out, "") << "no reference names a refused package";
    // The content stays until it is collected.
    Outcome kept = env.Run({"ziruvovod", "inspect", digest});
    EXPECT_EQ(kept.status, 0) << kept.err;
    // A pull of the stored package checks its signature again.
    Outcome again = env.Run({"ziruvovod", "pull", Ref("standin/reviewer:1.0.0")});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Has(again.err, c.refusal)) << again.err;
    // The layers were kept from the refused pull, so nothing is downloaded this time. The refusal
    // must still come, or a repeated pull would be a way round the check.
    EXPECT_FALSE(Has(again.err, "Downloading")) << again.err;
  }
}

// The official signature path with a keyring of the test's own: the
// built-in key's private half is not at hand.
TEST_F(Transfer, OfficialSignatureIsVerifiedAndStoredAsCompactJSON) {
  auto pkg = repository::fixture::MakePackage("standin/reviewer", "1.0.0");
  const std::string digest = Publish("standin/reviewer", "1.0.0", pkg);
  testing::TestSigner official;
  // The leading blank makes the attached text differ from compact JSON. The stored form must begin
  // with a brace all the same, which shows that the parsed envelope is written out anew and the
  // registry's bytes are not copied.
  Attach("standin/reviewer", digest, officialsig::kMediaType, oci::kOfficialSignatureKind,
         " " + testing::SignedOfficialEnvelope(official, digest, "official-test", "2026-12-01T10:00:00Z",
                                               officialsig::build::kSignatureLabel));
  const officialsig::Keyring ring = {{"official-test", official.PublicKey()}};

  repository::Repository repo = LocalRepository(env_);
  application::Dependencies deps;
  deps.RegistryHost = reg_->Host();
  // deps works on the same root directory as repo, so what the trust code saves can be loaded
  // through repo further down. deps.Auth stays unset, which LoginToken treats as not logged in.
  deps.Repository = std::make_shared<publishing::Repository>(repo);
  std::ostringstream progress;
  oci::Reference ref{.Registry = reg_->Host(), .Repository = "standin/reviewer", .Tag = "1.0.0", .Digest = ""};
  auto registry = application::NewOCIRegistry(Client());
  TrustRequest req{.digest = digest,
                   .ref = ref,
                   .apiURL = srv_->BaseURL(),
                   .profile = "default",
                   .keyring = &ring,
                   .defaultRegistryHost = "registry.invalid",
                   .progress = &progress};
  ASSERT_TRUE(fetchAndStoreArtifactTrust(base::Context::Background(), *registry, deps, req));
  EXPECT_EQ(progress.str(), "Official signature verified and stored.\n");
  auto stored = repo.LoadOfficialSignature(digest);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->starts_with(R"({"specVersion":1,"subjectDigest":")" + digest + R"(","keyID":"official-test")"))
      << *stored;
  // The check has to be given ring, because the key id "official-test" exists only there and not
  // among the built-in keys.
  EXPECT_TRUE(repo.HasVerifiedOfficialSignatureWithKeyring(digest, ring));

  // A registry other than the service's offers no namespace trust.
  NothingAttached external;
  req.ref.Registry = "registry.example.test";
  // NothingAttached makes the official part end as absent, and the host check ends the namespace
  // part before any login is asked for. Both reasons are joined into one message without the
  // rejected mark, so a caller can treat it as a warning.
  auto warned = fetchAndStoreArtifactTrust(base::Context::Background(), external, deps, req);
  ASSERT_FALSE(warned);
  EXPECT_FALSE(warned.error().Is(errSignatureRejected()));
  EXPECT_EQ(warned.error().message(), "official: no official signature referrer; namespace: namespace trust is not "
                                      "available from external registry registry.example.test");
}

TEST_F(Transfer, CatalogReferencesAndTheirAmbiguity) {
  auto pkg = repository::fixture::MakePackage("library/security/foo", "1.0.0");
  Publish("library/security/foo", "latest", pkg);

  // Without a login the catalog form is used, and no account is asked.
  Outcome plain = env_.Run({"ziruvovod", "pull", "security/foo"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(Has(plain.out, "Canonical reference: " + Ref("library/security/foo:latest") + "\n")) << plain.out;
  EXPECT_TRUE(srv_->Requests("/v1/auth/whoami").empty());

  // The configured namespace "Security" clashes with the "security" of the reference, so letter
  // case must not matter. The pull stops and names both full forms, because picking one silently
  // could fetch the wrong package.
  Outcome configured = env_.Run({"ziruvovod", "pull", "security/foo"},
                                RunOptions{.env = {{"VELMOR_REGISTRY_NAMESPACE", "Security"}}});
  EXPECT_EQ(configured.status, 1);
  EXPECT_TRUE(Has(configured.err, "ambiguous reference \"security/foo\": security is also a private project namespace; "
                                  "use library/security/foo for the catalog or " +
                                      reg_->Host() + "/security/foo for the private project"))
      << configured.err;

  standin::Account web{.ID = "acct-web", .Email = "web@standin.test", .Name = "Web"};
  // The clash can also come from a team of the account. The slug is in capitals while the
  // reference says web, so this comparison ignores case as well.
  web.Teams = {{.ID = "t1", .Name = "Other", .Slug = "other"}, {.ID = "t2", .Name = "Web", .Slug = "WEB"}};
  web.Token = "standin-web-token";
  standin::AddAccount(*srv_, web);
  Login(env_, web.Token);
  Outcome team = env_.Run({"ziruvovod", "pull", "web/foo"});
  EXPECT_EQ(team.status, 1);
  EXPECT_TRUE(Has(team.err, "ambiguous reference \"web/foo\": web is also")) << team.err;

  // When the account's namespaces cannot be learned, the pull must fail and not assume the
  // catalog, since the name might be a private project. An explicit reference needs no such
  // lookup, and the message points to it.
  srv_->Script("GET", "/v1/auth/whoami", {standin::Reply::JSON(500, R"({"error":"down"})")});
  Outcome down = env_.Run({"ziruvovod", "pull", "security/foo"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(Has(down.err, "check private namespace for \"security/foo\": ")) << down.err;
  EXPECT_TRUE(Has(down.err, "; use an explicit library/ or registry reference")) << down.err;
}

TEST_F(Transfer, AManifestBeyondTheLimitIsRefusedAndNothingStored) {
  auto pkg = repository::fixture::MakePackage("standin/reviewer", "1.0.0");
  Publish("standin/reviewer", "1.0.0", pkg);
  std::string big = pkg.manifest.Bytes;
  // White space before the last byte leaves the JSON's meaning alone, so size is the only ground
  // for refusal. A manifest of 500 bytes gets 4193805 blanks and ends at 4194305, one byte over
  // the limit.
  big.insert(big.size() - 1, std::string(4194305 - big.size(), ' '));
  ASSERT_EQ(big.size(), 4194305u);
  reg_->PutManifest("standin/reviewer", big, std::string(oci::kImageManifestMediaType), "big");
  Outcome o = env_.Run({"ziruvovod", "pull", Ref("standin/reviewer:big")});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(Has(o.err, "Downloading")) << o.err;
  EXPECT_EQ(env_.Run({"ziruvovod", "ls"}).out, "");

  // The push side refuses such a manifest before any request.
  auto read = readSmallSource(blobsource::Bytes(big), 4194304);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "metadata exceeds 4194304 byte limit");
  // Dropping one byte gives exactly 4194304, which is still allowed: the limit is inclusive. The
  // text is no longer valid JSON, but readSmallSource only counts bytes.
  auto exact = readSmallSource(blobsource::Bytes(big.substr(1)), 4194304);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4194304u);
}

TEST_F(Transfer, ConcurrentPullsOfOneReferenceAllSucceed) {
  auto pkg = repository::fixture::MakePackage("standin/reviewer", "2.0.0");
  const std::string digest = Publish("standin/reviewer", "2.0.0", pkg);
  const std::string ref = Ref("standin/reviewer:2.0.0");
  // All four elements exist before the first thread starts, so the vector never moves them. Each
  // thread writes only its own element, and the results are read after every join, so no lock is
  // needed.
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> threads;
  for (auto& o : outcomes) threads.emplace_back([&] { o = env_.Run({"ziruvovod", "pull", ref}); });
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "Digest: " + digest + "\n")) << o.out;
  }
  // Four pulls of one reference leave one line, not four. The check that follows shows that the
  // simultaneous writers left a consistent store.
  EXPECT_EQ(env_.Run({"ziruvovod", "ls"}).out, "standin/reviewer\t2.0.0\t" + ref + "\n");
  EXPECT_EQ(env_.Run({"ziruvovod", "check"}).status, 0);
}

TEST_F(Transfer, PushChoosesTheRemoteReference) {
  repository::Repository repo = LocalRepository(env_);
  auto local = repository::fixture::MakePackage("local/reviewer", "0.1.0");
  auto rec = repo.ImportSources(base::Context::Background(), local.Import("registry.test/local/reviewer:0.1.0"));
  ASSERT_TRUE(rec) << rec.error().message();

  // Logged out, on a registry that is not the service's: library, or the
  // configured namespace cleaned.
  Outcome library = env_.Run({"ziruvovod", "push", "local/reviewer:0.1.0"});
  ASSERT_EQ(library.status, 0) << library.err;
  // Only the last part of the local name is kept: local/reviewer becomes library/reviewer, with
  // the version as the tag.
  EXPECT_EQ(library.err, "Pushing local/reviewer:0.1.0 (" + rec->Digest + ") to " + Ref("library/reviewer:0.1.0") + "\n");
  EXPECT_EQ(library.out, "Canonical reference: " + Ref("library/reviewer:0.1.0") + "\nDigest: " + rec->Digest + "\n");
  // The manifest must arrive byte for byte, because its digest is computed over those bytes and
  // any reformatting would change it.
  EXPECT_EQ(reg_->Manifest("library/reviewer", "0.1.0"), local.manifest.Bytes);

  // " Acme Corp " becomes acme-corp: the outer blanks go, letters become small and the inner blank
  // turns into a hyphen.
  Outcome configured = env_.Run({"ziruvovod", "push", "local/reviewer:0.1.0", "--json"},
                                RunOptions{.env = {{"VELMOR_REGISTRY_NAMESPACE", " Acme Corp "}}});
  ASSERT_EQ(configured.status, 0) << configured.err;
  EXPECT_TRUE(configured.err.starts_with("Warning: --json is deprecated; use --format json.\n")) << configured.err;
  EXPECT_EQ(configured.out, R"({"schemaVersion":1,"command":"push","data":{"canonicalReference":")" +
                                Ref("acme-corp/reviewer:0.1.0") + R"(","digest":")" + rec->Digest + "\"}}\n");

  // Logged in: the account's namespace.
  Login(env_);
  // A digest carries neither name nor version, so reviewer and 0.1.0 must come from the stored
  // record and standin from the account.
  Outcome account = env_.Run({"ziruvovod", "push", rec->Digest});
  ASSERT_EQ(account.status, 0) << account.err;
  EXPECT_TRUE(Has(account.out, "Canonical reference: " + Ref("standin/reviewer:0.1.0") + "\n")) << account.out;

  // The registry's reference itself, and the pushed references are local
  // references now.
  Outcome same = env_.Run({"ziruvovod", "push", Ref("standin/reviewer:0.1.0")});
  ASSERT_EQ(same.status, 0) << same.err;
  Outcome ls = env_.Run({"ziruvovod", "ls"});
  EXPECT_TRUE(Has(ls.out, Ref("acme-corp/reviewer:0.1.0"))) << ls.out;
  EXPECT_TRUE(Has(ls.out, Ref("standin/reviewer:0.1.0"))) << ls.out;

  // A failed account lookup is an error on any registry host.
  standin::Account bare{.ID = "acct-bare", .Email = "bare@standin.test", .Name = "Bare"};
  bare.Token = "standin-bare-token";
  standin::AddAccount(*srv_, bare);
  Login(env_, bare.Token);
  srv_->Script("GET", "/v1/auth/whoami", {standin::Reply::JSON(500, R"({"error":"down"})")});
  // Earlier pushes in this test have already made PUT requests, so the total is noted first. An
  // equal total afterwards shows that the failed lookup stopped the push before any upload.
  const size_t manifests = reg_->Requests("PUT", "/v2/").size();
  Outcome down = env_.Run({"ziruvovod", "push", "local/reviewer:0.1.0"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(reg_->Requests("PUT", "/v2/").size(), manifests) << down.err;
  // An account without any namespace publishes under library off the
  // service's registry.
  Outcome none = env_.Run({"ziruvovod", "push", "local/reviewer:0.1.0"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(Has(none.out, Ref("library/reviewer:0.1.0"))) << none.out;
}

TEST_F(Transfer, PushRefusals) {
  // The package "a" is stored nowhere, yet its cases expect complaints about arguments or flags.
  // Those checks must therefore come before the package is looked up.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ziruvovod", "push", "nothing:1.0.0"}, R"(artifact "nothing:1.0.0" is not present in the unified repository)"},
      {{"ziruvovod", "push"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"ziruvovod", "push", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"ziruvovod", "push", "a", "--json", "--format", "json"}, "--json and --format cannot be combined"},
      {{"ziruvovod", "pull", "a", "--format", "yaml"}, "--format must be text or json"},
      {{"ziruvovod", "pull"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = env_.Run(args);
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_TRUE(Has(o.err, want)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // On the service's own registry a remote reference is needed without a
  // login.
  repository::Repository repo = LocalRepository(env_);
  auto local = repository::fixture::MakePackage("acme-reviewer", "0.1.0");
  ASSERT_TRUE(repo.ImportSources(base::Context::Background(), local.Import("registry.test/acme-reviewer:0.1.0")));
  // The empty optional removes the host that SetUp configured, for this run only, so the default
  // registry applies. There push does not fall back to library as it does on other hosts.
  Outcome o = env_.Run({"ziruvovod", "push", "acme-reviewer:0.1.0"}, RunOptions{.env = {{"VELMOR_REGISTRY_HOST", std::nullopt}}});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "remote reference is required for unqualified local ref \"acme-reviewer:0.1.0\"; run velmor "
                         "login or provide a remote reference"))
      << o.err;
}

TEST_F(Transfer, ARegistryNamingTheManifestByAnotherDigestGetsAnEquivalentRecord) {
  repository::Repository repo = LocalRepository(env_);
  auto local = repository::fixture::MakePackage("team/reviewer", "1.0.0");
  auto rec = repo.ImportSources(base::Context::Background(), local.Import("registry.test/team/reviewer:1.0.0"));
  ASSERT_TRUE(rec) << rec.error().message();
  // Taken over the same manifest bytes, so it is a second true name for the same content and not a
  // wrong digest.
  const std::string sha512 = "sha512:" + base::HexEncode(base::Sha512(local.manifest.Bytes));
  reg_->Script("PUT", "/v2/team/reviewer/manifests/1.0.0",
               {standin::Reply::Status(201).WithHeader("Docker-Content-Digest", sha512)});
  // The remote reference is given as the second argument, so no default is worked out and the
  // scripted path for team/reviewer is the one that is hit.
  Outcome o = env_.Run({"ziruvovod", "push", "team/reviewer:1.0.0", Ref("team/reviewer:1.0.0")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Canonical reference: " + Ref("team/reviewer:1.0.0") + "\nDigest: " + sha512 + "\n");
  auto equivalent = repo.record(sha512);
  ASSERT_TRUE(equivalent) << equivalent.error().message();
  // The sha512 record points back to the digest the package was imported under, so both names lead
  // to one package. The pushed reference then shows the registry's digest, as the inspect below
  // checks.
  EXPECT_EQ(equivalent->CanonicalAliasDigest, rec->Digest);
  Outcome shown = env_.Run({"ziruvovod", "inspect", Ref("team/reviewer:1.0.0")});
  EXPECT_TRUE(Has(shown.out, sha512)) << shown.out;
}

}  // namespace transfer_test
}  // namespace velmor::cmd
