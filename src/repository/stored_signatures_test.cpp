// Stored signature evidence with signatures made by the openssl tool:
// verified for exactly the registry, repository and digest it was saved
// for, and only while its root is the one trusted now.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "namespacesig/namespacesig_build_values.h"
#include "officialsig/officialsig_build_values.h"
#include "repository/repository.h"
#include "support/signer.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace stored_signatures_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;
using velmor::testing::TestSigner;

const std::string kDigest = "sha256:" + std::string(64, 'a');

struct Signed {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  TestSigner root, ns_key;
  testing::NamespaceFields fields;
  std::string bundle, envelope;
  namespacesig::Root trusted;
  Signed() {
    fs::create_directory(repo.Root);
    fields.SubjectDigest = kDigest;
    bundle = testing::SignedTrustBundle(root, ns_key, fields, namespacesig::build::kTrustLabel);
    envelope = testing::SignedNamespaceEnvelope(ns_key, fields, namespacesig::build::kSignatureLabel);
    trusted = namespacesig::Root{fields.RootKeyID, root.PublicKeyBase64()};
  }
};

TEST(RepositoryStoredSignatures, NamespaceEvidenceVerifiesForItsOwnSubjectAndRoot) {
  Signed s;
  ASSERT_TRUE(s.repo.SaveNamespaceSignature(kDigest, s.envelope, s.bundle, s.trusted));
  const auto& f = s.fields;
  EXPECT_TRUE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, f.Repository, s.trusted));
  // Another registry, another repository, a registry differing only in
  // case, another digest: not found, so not verified.
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, "other.example.test", f.Repository, s.trusted));
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, "team/other", s.trusted));
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, "Registry.example.test", f.Repository, s.trusted));
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature("sha256:" + std::string(64, 'b'), f.Registry, f.Repository, s.trusted));

  // The service rotates its root: the old evidence still holds against the
  // root it was saved with, but is no longer verified against today's.
  TestSigner rotated;
  namespacesig::Root now{"root-2", rotated.PublicKeyBase64()};
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, f.Repository, now));
  // Evidence re-fetched under the new root replaces the old file.
  testing::NamespaceFields f2 = f;
  f2.RootKeyID = "root-2";
  std::string bundle2 = testing::SignedTrustBundle(rotated, s.ns_key, f2, namespacesig::build::kTrustLabel);
  ASSERT_TRUE(s.repo.SaveNamespaceSignature(kDigest, s.envelope, bundle2, now));
  EXPECT_TRUE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, f.Repository, now));
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, f.Repository, s.trusted));
  auto files = std::distance(fs::directory_iterator(s.repo.Root + "/namespace-signatures"), fs::directory_iterator());
  EXPECT_EQ(files, 1);
  auto loaded = s.repo.LoadNamespaceSignature(kDigest, f.Registry, f.Repository);
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find("\"root\":{\"keyId\":\"root-2\""), std::string::npos) << *loaded;
  EXPECT_TRUE(loaded->starts_with("{\"signature\":{\"specVersion\":"));
  EXPECT_EQ(s.repo.namespaceSignaturePath(kDigest, f.Registry, f.Repository),
            "namespace-signatures/" + base::Sha256Hex(f.Registry + '\0' + f.Repository + '\0' + kDigest) + ".json");

  // Tampered evidence reads as unverified.
  std::string path = s.repo.Root + "/" + s.repo.namespaceSignaturePath(kDigest, f.Registry, f.Repository);
  std::string text = testing::ReadFile(path);
  text.replace(text.find("team_123"), 8, "team_999");
  testing::WriteFile(path, text);
  EXPECT_FALSE(s.repo.HasVerifiedNamespaceSignature(kDigest, f.Registry, f.Repository, now));

  auto empty = s.repo.LoadNamespaceSignature("", f.Registry, f.Repository);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "digest is required");
}

TEST(RepositoryStoredSignatures, NamespaceSignatureForAnotherSubjectIsNotStored) {
  Signed s;
  auto st = s.repo.SaveNamespaceSignature("sha256:" + std::string(64, 'c'), s.envelope, s.bundle, s.trusted);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(s.repo.Root + "/namespace-signatures") && !fs::is_empty(s.repo.Root + "/namespace-signatures"));
  // A bundle signed by another root than the one given is refused too.
  TestSigner stranger;
  EXPECT_FALSE(s.repo.SaveNamespaceSignature(kDigest, s.envelope, s.bundle, namespacesig::Root{"root-1", stranger.PublicKeyBase64()}));
}

TEST(RepositoryStoredSignatures, OfficialSignaturesStoredAsGivenAndVerifiedOnRead) {
  Signed s;
  TestSigner key;
  officialsig::Keyring ring = {{"official-test", key.PublicKey()}};
  std::string good = testing::SignedOfficialEnvelope(key, kDigest, "official-test", "2026-12-01T10:00:00Z",
                                                     officialsig::build::kSignatureLabel);
  ASSERT_TRUE(s.repo.SaveOfficialSignature(kDigest, good));
  auto loaded = s.repo.LoadOfficialSignature(kDigest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, good);
  EXPECT_TRUE(s.repo.HasVerifiedOfficialSignatureWithKeyring(kDigest, ring));
  // The built-in keyring lacks the test key; a keyring lacking the key id
  // answers false too.
  EXPECT_FALSE(s.repo.HasVerifiedOfficialSignature(kDigest));
  EXPECT_FALSE(s.repo.HasVerifiedOfficialSignatureWithKeyring(kDigest, {{"other", key.PublicKey()}}));

  // An envelope that parses but is signed by another key is stored, and
  // reads as unverified.
  TestSigner wrong;
  std::string forged = testing::SignedOfficialEnvelope(wrong, kDigest, "official-test", "2026-12-01T10:00:00Z",
                                                       officialsig::build::kSignatureLabel);
  ASSERT_TRUE(s.repo.SaveOfficialSignature(kDigest, forged));
  EXPECT_FALSE(s.repo.HasVerifiedOfficialSignatureWithKeyring(kDigest, ring));

  for (auto [digest, bytes, text] : {std::tuple{std::string(), good, "digest is required"},
                                     std::tuple{kDigest, std::string(), "empty official signature"}}) {
    auto st = s.repo.SaveOfficialSignature(digest, bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), text);
  }
  EXPECT_FALSE(s.repo.SaveOfficialSignature(kDigest, "{\"keyId\":\"x\"}"));
  EXPECT_FALSE(s.repo.HasVerifiedOfficialSignatureWithKeyring("sha256:" + std::string(64, 'd'), ring));
}

}  // namespace stored_signatures_test
}  // namespace velmor::repository
