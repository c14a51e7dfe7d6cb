// Hashes, MACs, signature checks, randomness and the byte encodings (hex,
// base64) the program uses. Digests are raw bytes in a std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::base {

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha1(std::string_view data);    // 20 raw bytes
// Lower-case hex of Sha256(data).
std::string Sha256Hex(std::string_view data);

// The SHA-2 functions content digests may name.
enum class HashAlgorithm { kSha256, kSha384, kSha512 };
std::string Sha384(std::string_view data);  // 48 raw bytes
std::string Sha512(std::string_view data);  // 64 raw bytes
std::string Hash(HashAlgorithm algorithm, std::string_view data);

// A SHA-2 hash over data given in pieces.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The raw digest of everything given; the hasher starts over after.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256, or SHA-1 for Git's object ids only, over data given in pieces.
enum class StreamDigest { kSha256, kSha1 };
template <StreamDigest D>
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(StreamHasher&&) noexcept;
  StreamHasher& operator=(StreamHasher&&) noexcept;
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given (32 or 20 bytes); the hasher starts
  // over after.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
extern template class StreamHasher<StreamDigest::kSha256>;
extern template class StreamHasher<StreamDigest::kSha1>;
using Sha256Hasher = StreamHasher<StreamDigest::kSha256>;
using Sha1Hasher = StreamHasher<StreamDigest::kSha1>;

// HMAC-SHA256: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view message);

// True only for a valid Ed25519 signature (64 bytes) of message under the
// public key (32 bytes); keys or signatures of the wrong size are false.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(std::size_t n);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Hex of either case; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view text);

enum class Base64Variant {
  kStd,     // standard alphabet, padded
  kURL,     // URL-safe alphabet ("-", "_"), padded
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL-safe alphabet, no padding
};

std::string Base64Encode(std::string_view data, Base64Variant variant);
// Decodes text of the given variant. Characters outside the alphabet and
// wrong or missing (or, for the raw variants, any) padding are refused with
// "illegal base64 data at input byte N"; line breaks are skipped.
Result<std::string> Base64Decode(std::string_view text, Base64Variant variant);

}  // namespace velmor::base
