// The signed release catalog and the order of release versions. The
// first byte picks the form: even, the whole envelope as downloaded
// (checked against a key nobody holds, so only its reading is reached);
// odd, the payload, which the target signs with its own key so that the
// catalog's entries are read. The selection over a verified catalog must
// pick an eligible release of protocol 2 that no other eligible one
// orders after, and the version order must be a strict weak order.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "managed/catalog.h"
#include "mdm/version.h"

using namespace velmor;

namespace {

// The private key's 32 seed bytes, and the public key's standard base64.
constexpr unsigned char kSeed[32] = {7, 1, 4, 9, 2, 6, 5, 3, 8, 0, 7, 1, 4, 9, 2, 6,
                                     5, 3, 8, 0, 7, 1, 4, 9, 2, 6, 5, 3, 8, 0, 1, 2};

EVP_PKEY* signingKey() {
  static EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed);
  if (key == nullptr) std::abort();
  return key;
}

const std::string& publicKey() {
  static const std::string b64 = [] {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(signingKey(), raw, &len) != 1 || len != 32) std::abort();
    return base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), len), base::Base64Variant::kStd);
  }();
  return b64;
}

std::string sign(std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signingKey()) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

void checkOrder(std::string_view a, std::string_view b) {
  if (managed::VersionLess(a, a) || (managed::VersionLess(a, b) && managed::VersionLess(b, a))) std::abort();
  if (mdm::VersionLess(a, a) || (mdm::VersionLess(a, b) && mdm::VersionLess(b, a))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Within the window of the seeds' generated and expires.
  const base::Time now = base::Time::Unix(1798761600);  // 2027-01-01
  std::string document;
  if (data[0] % 2 == 0) {
    document = std::string(body);
  } else {
    base::JSON env = base::JSON::object();
    env["payload"] = base::Base64Encode(body, base::Base64Variant::kStd);
    env["signature"] = base::Base64Encode(sign(body), base::Base64Variant::kStd);
    document = base::Write(env);
  }
  auto catalog = managed::VerifyCatalog(document, publicKey(), now);
  if (!catalog) {
    // Text that is no catalog still orders: its halves as two versions.
    const auto half = body.size() / 2;
    checkOrder(body.substr(0, half), body.substr(half));
    (void)mdm::IsReleaseVersion(body);
    return 0;
  }
  for (const auto& a : catalog->releases) {
    if (catalog->Find(a.version) != &a) std::abort();
    for (const auto& b : catalog->releases) checkOrder(a.version, b.version);
  }
  for (const char* how : {"latest", "delayed", "pinned"}) {
    managed::Policy policy{.bootstrap_protocol = 2, .update_policy = how, .version = "", .delay_hours = 48};
    if (!catalog->releases.empty()) policy.version = catalog->releases.front().version;
    auto chosen = managed::SelectRelease(policy, now, *catalog);
    if (!chosen) continue;
    if (chosen->protocol != 2 || chosen->withdrawn || !managed::Eligible(policy, *chosen, now)) std::abort();
    for (const auto& r : catalog->releases) {
      if (r.protocol == 2 && !r.withdrawn && managed::Eligible(policy, r, now) &&
          managed::VersionLess(chosen->version, r.version)) {
        std::abort();
      }
    }
  }
  return 0;
}
