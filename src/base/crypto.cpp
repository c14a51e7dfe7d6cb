#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/crypto_setup.h"

namespace velmor::base {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CryptoReady();
  // EVP_Digest only fails on allocation failure; an empty result then
  // cannot match any expected digest, which is the safe way to fail.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Variant v) { return v == Base64Variant::kURL || v == Base64Variant::kRawURL; }
bool IsPadded(Base64Variant v) { return v == Base64Variant::kStd || v == Base64Variant::kURL; }

using DecodeMap = std::array<uint8_t, 256>;

DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m;
  m.fill(0xff);
  for (int i = 0; i < 64; i++) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

std::unexpected<Error> IllegalAt(std::size_t offset) {
  return Failf("illegal base64 data at input byte {}", offset);
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Nearly every command names a cache or lock file by the SHA-256 of a key,
// and a capture checks Git's index by its SHA-1 first thing. The first EVP
// digest in a process loads the OpenSSL configuration and builds the
// algorithm name tables, about 5 million instructions, more than the rest
// of a short command together; the low-level functions run the same code
// for the digest itself without any of that. They are deprecated in
// OpenSSL 3, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <typename Context, std::size_t Size>
std::string LowLevelDigest(std::string_view data, int (*init)(Context*),
                           int (*update)(Context*, const void*, std::size_t),
                           int (*final)(unsigned char*, Context*)) {
  unsigned char out[Size];
  CryptoReady();
  Context c;
  init(&c);
  update(&c, data.data(), data.size());
  final(out, &c);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
std::string Sha256(std::string_view data) {
  return LowLevelDigest<SHA256_CTX, SHA256_DIGEST_LENGTH>(data, SHA256_Init, SHA256_Update, SHA256_Final);
}
std::string Sha1(std::string_view data) {
  return LowLevelDigest<SHA_CTX, SHA_DIGEST_LENGTH>(data, SHA1_Init, SHA1_Update, SHA1_Final);
}
#pragma GCC diagnostic pop
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha384(std::string_view data) { return Digest(EVP_sha384(), data); }
std::string Sha512(std::string_view data) { return Digest(EVP_sha512(), data); }

namespace {
const EVP_MD* MessageDigest(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::kSha384: return EVP_sha384();
    case HashAlgorithm::kSha512: return EVP_sha512();
    case HashAlgorithm::kSha256: break;
  }
  return EVP_sha256();
}
}  // namespace

std::string Hash(HashAlgorithm algorithm, std::string_view data) { return Digest(MessageDigest(algorithm), data); }

struct Hasher::Impl {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  CryptoReady();
  impl_->md = MessageDigest(algorithm);
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx) EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (impl_ && impl_->ctx) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::Final() {
  if (!impl_ || !impl_->ctx) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed final gives an empty digest, which matches nothing.
  if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1) len = 0;
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The streaming hashers run the same low-level functions as Sha256 and
// Sha1 above, for the same reason: a capture or a digest check hashes
// without ever loading the EVP layer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace crypto_cpp {
template <typename Context, std::size_t Size, int (*Init)(Context*), int (*Add)(Context*, const void*, std::size_t),
          int (*Finish)(unsigned char*, Context*)>
struct LowLevelStream {
  Context c;
  LowLevelStream() {
    CryptoReady();
    Init(&c);
  }
  void Update(std::string_view data) { Add(&c, data.data(), data.size()); }
  std::string Final() {
    unsigned char out[Size];
    Finish(out, &c);
    Init(&c);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
};

// The low-level functions of each digest. Chosen through a traits template
// rather than by specializing StreamHasher<D>::Impl: the header's extern
// template declarations come first, and clang refuses a member's explicit
// specialization after them.
template <StreamDigest D>
struct LowLevelOf;
template <>
struct LowLevelOf<StreamDigest::kSha256> {
  using type = LowLevelStream<SHA256_CTX, SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update, SHA256_Final>;
};
template <>
struct LowLevelOf<StreamDigest::kSha1> {
  using type = LowLevelStream<SHA_CTX, SHA_DIGEST_LENGTH, SHA1_Init, SHA1_Update, SHA1_Final>;
};
}  // namespace crypto_cpp
#pragma GCC diagnostic pop

template <StreamDigest D>
struct StreamHasher<D>::Impl : crypto_cpp::LowLevelOf<D>::type {};

template <StreamDigest D>
StreamHasher<D>::StreamHasher() : impl_(std::make_unique<Impl>()) {}
template <StreamDigest D>
StreamHasher<D>::~StreamHasher() = default;
template <StreamDigest D>
StreamHasher<D>::StreamHasher(StreamHasher&&) noexcept = default;
template <StreamDigest D>
StreamHasher<D>& StreamHasher<D>::operator=(StreamHasher&&) noexcept = default;
template <StreamDigest D>
void StreamHasher<D>::Update(std::string_view data) {
  if (impl_) impl_->Update(data);
}
template <StreamDigest D>
std::string StreamHasher<D>::Final() {
  return impl_ ? impl_->Final() : std::string();
}
template class StreamHasher<StreamDigest::kSha256>;
template class StreamHasher<StreamDigest::kSha1>;

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  CryptoReady();
  // EVP_Q_mac wants a non-null key pointer even for an empty key.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, sizeof out, &len)) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  CryptoReady();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno("getrandom", errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i++) {
    if (HexValue(text[i]) < 0) return Failf("invalid hex data at input byte {}", i);
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out += static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Variant variant) {
  const char* alphabet = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  const bool pad = IsPadded(variant);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view src, Base64Variant variant) {
  static const DecodeMap std_map = MakeDecodeMap(kStdAlphabet);
  static const DecodeMap url_map = MakeDecodeMap(kURLAlphabet);
  const DecodeMap& map = IsURL(variant) ? url_map : std_map;
  const bool padded = IsPadded(variant);

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // One quantum of up to four symbols per pass; line breaks anywhere are
  // skipped, padding may only end the input.
  while (true) {
    uint8_t quad[4] = {0, 0, 0, 0};
    int n = 0;  // symbols in this quantum
    bool end = false;
    while (n < 4) {
      if (si == src.size()) {
        if (n == 0) return out;
        if (n == 1 || padded) return IllegalAt(si - n);
        end = true;
        break;
      }
      char c = src[si++];
      uint8_t v = map[static_cast<unsigned char>(c)];
      if (v != 0xff) {
        quad[n++] = v;
        continue;
      }
      if (IsLineBreak(c)) continue;
      if (c != '=' || !padded) return IllegalAt(si - 1);
      // Padding: only after two or three symbols, "==" after two.
      if (n < 2) return IllegalAt(si - 1);
      if (n == 2) {
        while (si < src.size() && IsLineBreak(src[si])) si++;
        if (si == src.size()) return IllegalAt(src.size());
        if (src[si] != '=') return IllegalAt(si - 1);
        si++;
      }
      while (si < src.size() && IsLineBreak(src[si])) si++;
      if (si < src.size()) return IllegalAt(si);
      end = true;
      break;
    }
    uint32_t v = uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 | quad[3];
    out += static_cast<char>(v >> 16);
    if (n >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (n == 4) out += static_cast<char>(v & 0xff);
    if (end) return out;
  }
}

}  // namespace velmor::base
