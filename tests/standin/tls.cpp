/*
 * Builds a two-level certificate chain in memory and writes the public parts and the server key as
 * PEM. The CA is made first, because the leaf copies its subject as issuer, takes its key
 * identifier and is signed with its key. OpenSSL objects are held by owning pointers, so an early
 * return frees them. The CA key is never written, so no further leaf can be signed once
 * MakeTestPKI returns.
 */
#include "standin/tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor::standin {
namespace {

// One deleter with an overload per OpenSSL type, so that each unique_ptr calls the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Builds the extension from OpenSSL's text syntax and appends it (-1 means at the end).
// X509_add_ext stores a copy, so ext still owns and frees its own. The context supplies the
// subject and issuer, from which the key identifiers are worked out.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// With a null issuer the certificate names itself as issuer and is signed with its own key. Pass
// issuer and issuerKey together or leave both null; otherwise the named issuer and the signature
// would not belong together.
CertPtr newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                const std::string& altNames = "IP:127.0.0.1,IP:::1,DNS:localhost") {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form needs no extra leading zero
  // byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before now until seven days after it; both offsets are in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // The key must be set before the extensions are added, as the "hash" subject key identifier is
  // computed from it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
         addExt(cert.get(), iss, NID_subject_alt_name, altNames.c_str()) &&
         addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Encodes into memory first, then copies the bytes to the file. The mode 0600 applies only when
// the file is created; an existing file is emptied and keeps its mode.
base::Status writePEM(const std::string& path, const std::function<int(BIO*)>& write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::Errno("open", path, errno));
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    ::close(fd);
    return base::Failf("write {}: cannot encode PEM", path);
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so bio must live until the loop ends.
  long n = BIO_get_mem_data(bio.get(), &data);
  const char* p = data;
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by w and tries the rest.
    ssize_t w = ::write(fd, p, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::Errno("write", path, e));
    }
    p += w;
    n -= w;
  }
  if (::close(fd) != 0) return base::Fail(base::Error::Errno("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<TestPKI> MakeTestPKI(const std::string& dir, const std::vector<std::string>& extraDNSNames) {
  KeyPtr caKey = newKey();
  KeyPtr leafKey = newKey();
  if (!caKey || !leafKey) return base::Fail("make test certificates: key generation failed");
  CertPtr ca = newCert(caKey.get(), "velmor stand-in test CA", nullptr, nullptr, true);
  if (!ca) return base::Fail("make test certificates: CA certificate failed");
  std::string altNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
  // With the extra name "a.test" the list ends in "DNS:localhost,DNS:a.test".
  for (const auto& name : extraDNSNames) altNames += ",DNS:" + name;
  CertPtr leaf = newCert(leafKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, altNames);
  if (!leaf) return base::Fail("make test certificates: server certificate failed");

  TestPKI pki{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  VELMOR_TRY(writePEM(pki.CAFile, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }));
  VELMOR_TRY(writePEM(pki.CertFile, [&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); }));
  VELMOR_TRY(writePEM(pki.KeyFile, [&](BIO* b) {
    // No cipher and no passphrase are given, so the key is written unencrypted.
    return PEM_write_bio_PrivateKey(b, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  return pki;
}

}  // namespace velmor::standin
