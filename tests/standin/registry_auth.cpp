/*
 * Answers registry token requests with ES256 JWTs, signed by a key pair generated in memory. A
 * request goes through query parsing, the resolution of its Authorization header to an account,
 * the lookup of that account's push namespace and the cutting down of the requested scopes, and
 * then the claims are written and signed. The StandIn's State object holds the key, its
 * certificate and the policy, and the token route, the roots getter and the policy setter lock its
 * mutex. Whichever of the token route and the roots getter comes first makes the signer, so the
 * certificate and the tokens match in either order.
 */
#include "standin/registry_auth.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "standin/accounts.h"
#include "standin/replies.h"
#include "standin/server.h"

namespace velmor::standin {

namespace registry_auth {

// One deleter for several OpenSSL types: the pointer type picks the overload, so the early returns
// below release what was made so far.
struct OpenSSLFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

struct State {
  std::mutex mu;
  RegistryTokenPolicy policy;
  // Null until a signer is made. makeSigner stores it last, so a non-null key means both
  // certificate strings are filled.
  std::unique_ptr<EVP_PKEY, OpenSSLFree> key;
  std::string certDER;
  std::string certPEM;
};

// The value is in OpenSSL's extension configuration syntax. The certificate is passed as both
// issuer and subject because it signs itself. X509_add_ext stores a copy, so ext is still freed
// here; -1 appends it at the end.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, OpenSSLFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A self-signed P-256 CA certificate that signs tokens itself: the
// registry's bundle holds it, and tokens name it in x5c.
base::Status makeSigner(State& st) {
  std::unique_ptr<EVP_PKEY, OpenSSLFree> key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("registry token signer: key generation failed");
  std::unique_ptr<X509, OpenSSLFree> cert(X509_new());
  if (!cert) return base::Fail("registry token signer: no certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits 16 bytes as a DER integer; a first byte of 0xff
  // becomes 0x7f, where 0xff would need a zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a verifier whose clock runs somewhat behind still accepts it,
  // until seven days (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // Must come before the extensions: the "hash" subject key identifier is computed from this
  // public key.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmor stand-in registry token signer"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. The name belongs to the
  // certificate and is copied here.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields and extensions set before it.
  // X509_sign returns the signature's length, hence the test against zero.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return base::Fail("registry token signer: certificate failed");
  }
  // A null pointer makes i2d_X509 allocate the buffer itself, which then has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return base::Fail("registry token signer: DER encoding failed");
  st.certDER.assign(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  std::unique_ptr<BIO, OpenSSLFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return base::Fail("registry token signer: PEM failed");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before bio is released.
  long n = BIO_get_mem_data(bio.get(), &data);
  st.certPEM.assign(data, static_cast<size_t>(n));
  st.key = std::move(key);
  return base::Ok();
}

// The caller holds st.mu; otherwise two first requests could each make a key. After a failure the
// key is still null, so the next call tries again.
base::Status ensureSigner(State& st) {
  if (st.key) return base::Ok();
  return makeSigner(st);
}

// ES256 over input: the raw 32-byte r and s, as JWS wants them (OpenSSL
// gives a DER sequence).
base::Result<std::string> signES256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, OpenSSLFree> md(EVP_MD_CTX_new());
  size_t len = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size the signature can have.
  // The second call signs and sets len to the real size, which can be smaller because DER integers
  // vary in length.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::Fail("sign registry token: cannot start");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::Fail("sign registry token: signing failed");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets one of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, OpenSSLFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return base::Fail("sign registry token: malformed signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(64, '\0');
  // Pads on the left with zeros: a 31-byte r gets one zero byte in front, so that s still starts
  // at byte 32. r and s belong to sig and are not freed here.
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32) {
    return base::Fail("sign registry token: signature does not fit");
  }
  return raw;
}

std::string b64url(std::string_view s) { return base::Base64Encode(s, base::Base64Variant::kRawURL); }

// One entry of the token's access claim; actions may end up empty.
struct Grant {
  std::string type;
  std::string name;
  std::vector<std::string> actions;
};

// The account behind the Authorization header: "" for none, nullopt for a
// credential that is no active login.
std::optional<std::string> caller(StandIn& s, const RecordedRequest& req) {
  std::string auth = req.Header("Authorization");
  if (auth.empty()) return std::string();
  std::string token = req.BearerToken();
  // The length test keeps a bare "Basic " from being decoded; it falls through to the refusal
  // below.
  if (token.empty() && auth.size() > 6 && base::EqualFold(std::string_view(auth).substr(0, 6), "Basic ")) {
    auto decoded = base::Base64Decode(std::string_view(auth).substr(6), base::Base64Variant::kStd);
    if (!decoded) return std::nullopt;
    // Only the password counts, and it starts after the first colon: "ci:ab:cd" gives "ab:cd". The
    // user name is ignored.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    token = decoded->substr(colon + 1);
  }
  if (token.empty()) return std::nullopt;
  std::string account = TokenAccount(s, token);
  if (account.empty()) return std::nullopt;
  return account;
}

// An empty result means no push rights. The account's RegistryNamespace wins over its Namespace
// when set.
std::string pushNamespace(StandIn& s, const std::string& accountID) {
  if (accountID.empty()) return "";
  auto a = FindAccount(s, accountID);
  if (!a) return "";
  return !a->RegistryNamespace.empty() ? a->RegistryNamespace : a->Namespace;
}

// The grants for every "type:name:actions" scope asked for (several per
// parameter, space-separated, and several parameters), limited by policy.
std::vector<Grant> grants(const std::vector<std::string>& scopes, const std::string& accountID,
                          const std::string& ns, const RegistryTokenPolicy& policy) {
  std::vector<Grant> out;
  for (const auto& param : scopes) {
    for (std::string_view rest = param; !rest.empty();) {
      size_t sp = rest.find(' ');
      std::string_view scope = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      // Splitting at the first and last colon lets the name hold colons itself:
      // "repository:host:5000/acme/app:pull" names "host:5000/acme/app". A scope with fewer than
      // two colons is skipped without an error.
      size_t first = scope.find(':');
      size_t last = scope.rfind(':');
      if (first == std::string_view::npos || first == last) continue;
      Grant g{std::string(scope.substr(0, first)), std::string(scope.substr(first + 1, last - first - 1)), {}};
      if (g.type != "repository" || g.name.empty()) continue;
      std::set<std::string> wanted;
      std::string_view acts = scope.substr(last + 1);
      // For "pull,push" pos goes 0, 5, 10 and stops past size 9. An empty action list goes round
      // once and adds an empty word, which matches no action.
      for (size_t pos = 0; pos <= acts.size();) {
        size_t comma = acts.find(',', pos);
        if (comma == std::string_view::npos) comma = acts.size();
        wanted.emplace(acts.substr(pos, comma - pos));
        pos = comma + 1;
      }
      bool mayPull = !accountID.empty() || policy.AnonymousPull;
      std::string_view firstSegment = std::string_view(g.name).substr(0, g.name.find('/'));
      // Compares the whole first segment and requires a slash: namespace "acme" may push to
      // "acme/app", but not to "acme2/app" or plain "acme".
      bool mayPush = !ns.empty() && g.name.find('/') != std::string::npos && firstSegment == ns;
      if (wanted.count("pull") && mayPull) g.actions.push_back("pull");
      if (wanted.count("push") && mayPush) g.actions.push_back("push");
      // A grant is kept even when no action was allowed, so the token still names the repository.
      out.push_back(std::move(g));
    }
  }
  return out;
}

Reply tokenReply(StandIn& s, const RecordedRequest& req) {
  auto st = s.State<State>();
  auto values = base::ParseQuery(req.RawQuery);
  if (!values) return ErrorReply(400, "invalid_request", "malformed query");
  std::string service;
  if (auto it = values->find("service"); it != values->end() && !it->second.empty()) service = it->second.front();
  if (service.empty()) return ErrorReply(400, "invalid_request", "service is required");
  std::vector<std::string> scopes;
  if (auto it = values->find("scope"); it != values->end()) scopes = it->second;

  // Resolved before the lock is taken, so the account lookups do not run while st->mu is held.
  auto who = caller(s, req);
  if (!who) {
    return ErrorReply(401, "unauthorized", "invalid registry credentials")
        .WithHeader("WWW-Authenticate", "Basic realm=\"registry token\"");
  }
  std::string ns = pushNamespace(s, *who);

  // Held until the reply is built, so the grants, exp and expires_in come from one policy even if
  // it is replaced meanwhile.
  std::lock_guard lk(st->mu);
  if (auto ok = ensureSigner(*st); !ok) return ErrorReply(500, "internal", ok.error().message());
  auto access = grants(scopes, *who, ns, st->policy);

  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::JSON header = base::JSON::object();
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  // x5c takes standard base64 of the DER bytes, unlike the URL-safe segments of the token.
  header["x5c"] = base::JSON::array({base::Base64Encode(st->certDER, base::Base64Variant::kStd)});
  base::JSON claims = base::JSON::object();
  claims["iss"] = kRegistryTokenIssuer;
  claims["sub"] = *who;
  claims["aud"] = service;
  claims["exp"] = nowSec + st->policy.ExpiresIn;
  // One second early, for a verifier whose clock is slightly behind.
  claims["nbf"] = nowSec - 1;
  claims["iat"] = nowSec;
  claims["jti"] = base::HexEncode(base::RandomBytes(16).value_or(std::string(16, '\0')));
  base::JSON list = base::JSON::array();
  for (const auto& g : access) {
    base::JSON e = base::JSON::object();
    e["type"] = g.type;
    e["name"] = g.name;
    e["actions"] = g.actions;
    list.push_back(std::move(e));
  }
  claims["access"] = std::move(list);
  // The signature covers exactly these encoded bytes, so the same string goes into the token;
  // writing the JSON again could yield other bytes.
  std::string input = b64url(base::Write(header)) + "." + b64url(base::Write(claims));
  auto sig = signES256(st->key.get(), input);
  if (!sig) return ErrorReply(500, "internal", sig.error().message());
  std::string jwt = input + "." + b64url(*sig);

  base::JSON body = base::JSON::object();
  // The same token under both names, for clients that read either one.
  body["token"] = jwt;
  body["access_token"] = jwt;
  body["expires_in"] = st->policy.ExpiresIn;
  body["issued_at"] = base::FormatRFC3339(base::Time::Unix(nowSec));
  return JSONReply(200, body);
}

}  // namespace registry_auth

std::string RegistryTokenRealm(StandIn& s) { return s.Origin() + "/auth/registry"; }

base::Result<std::string> RegistryTokenRoots(StandIn& s) {
  auto st = s.State<registry_auth::State>();
  std::lock_guard lk(st->mu);
  VELMOR_TRY(registry_auth::ensureSigner(*st));
  return st->certPEM;
}

// Applies to tokens made from now on; those already issued keep their grants and expiry.
void SetRegistryTokenPolicy(StandIn& s, RegistryTokenPolicy p) {
  auto st = s.State<registry_auth::State>();
  std::lock_guard lk(st->mu);
  st->policy = p;
}

// The handler keeps a reference to s, so s must outlive the route.
void RegisterRegistryAuthRoutes(StandIn& s) {
  s.HandleOrigin("GET", "/auth/registry", [&s](const RecordedRequest& r) { return registry_auth::tokenReply(s, r); });
}

}  // namespace velmor::standin
