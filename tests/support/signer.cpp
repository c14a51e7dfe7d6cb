#include "support/signer.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace velmor::testing {

namespace {

std::string RunOpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::Run(base::Context::Background(),
                     base::Command{.argv = argv, .env = base::CurrentEnvironment(), .discard_stderr = true});
  EXPECT_TRUE(r.has_value()) << "openssl " << args.at(0) << ": " << (r ? "" : r.error().message());
  return r ? r->stdout_data : std::string();
}

std::string SignerJoinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

TestSigner::TestSigner() : dir_(std::make_shared<TempDir>()), key_path_(*dir_ / "key.pem") {
  RunOpenSSL({"genpkey", "-algorithm", "ed25519", "-out", key_path_});
  // The DER public key ends with the 32 raw key bytes.
  const std::string der = RunOpenSSL({"pkey", "-in", key_path_, "-pubout", "-outform", "DER"});
  EXPECT_GE(der.size(), 32u);
  public_key_ = der.size() >= 32 ? der.substr(der.size() - 32) : std::string();
}

std::string TestSigner::PublicKeyBase64() const { return base::Base64Encode(public_key_, base::Base64Variant::kStd); }

std::string TestSigner::Sign(std::string_view message) const {
  const std::string in = *dir_ / "message";
  WriteFile(in, std::string(message));
  std::string sig = RunOpenSSL({"pkeyutl", "-sign", "-rawin", "-inkey", key_path_, "-in", in});
  EXPECT_EQ(sig.size(), 64u);
  return sig;
}

std::string TestSigner::SignBase64(std::string_view message) const {
  return base::Base64Encode(Sign(message), base::Base64Variant::kStd);
}

std::string SignedTrustBundle(const TestSigner& root, const TestSigner& nsKey, const NamespaceFields& f,
                              std::string_view trustLabel) {
  const std::string publicKey = nsKey.PublicKeyBase64();
  const std::string message =
      SignerJoinLines({trustLabel, f.Namespace, f.TeamID, f.KeyID, publicKey, f.IssuedAt, f.RootKeyID});
  base::JSON doc = base::JSON::object();
  doc["specVersion"] = 1;
  doc["mediaType"] = "application/vnd.ferrowick.namespace-trust.v1+json";
  doc["namespace"] = f.Namespace;
  doc["teamId"] = f.TeamID;
  doc["keyId"] = f.KeyID;
  doc["publicKey"] = publicKey;
  doc["issuedAt"] = f.IssuedAt;
  doc["rootKeyId"] = f.RootKeyID;
  doc["signature"] = root.SignBase64(message);
  return base::Write(doc);
}

std::string SignedNamespaceEnvelope(const TestSigner& nsKey, const NamespaceFields& f,
                                    std::string_view signatureLabel) {
  const std::string message = SignerJoinLines(
      {signatureLabel, f.Registry, f.Repository, f.Namespace, f.TeamID, f.SubjectDigest, f.KeyID, f.SignedAt});
  base::JSON doc = base::JSON::object();
  doc["specVersion"] = 1;
  doc["mediaType"] = "application/vnd.ferrowick.namespace-signature.v1+json";
  doc["registry"] = f.Registry;
  doc["repository"] = f.Repository;
  doc["namespace"] = f.Namespace;
  doc["teamId"] = f.TeamID;
  doc["subjectDigest"] = f.SubjectDigest;
  doc["keyId"] = f.KeyID;
  doc["signedAt"] = f.SignedAt;
  doc["signature"] = nsKey.SignBase64(message);
  return base::Write(doc);
}

std::string SignedOfficialEnvelope(const TestSigner& key, std::string_view subjectDigest, std::string_view keyID,
                                   std::string_view signedAt, std::string_view officialLabel) {
  std::string message(officialLabel);
  message += '\n';
  for (auto v : {subjectDigest, keyID, signedAt}) {
    message += base::TrimSpace(v);
    message += '\n';
  }
  base::JSON doc = base::JSON::object();
  doc["specVersion"] = 1;
  doc["subjectDigest"] = subjectDigest;
  doc["keyID"] = keyID;
  doc["signedAt"] = signedAt;
  doc["signature"] = key.SignBase64(message);
  return base::Write(doc);
}

}  // namespace velmor::testing
