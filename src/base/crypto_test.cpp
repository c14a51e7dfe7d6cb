/*
 * Checks the digests, HMAC, signatures, random bytes and text encodings against answers from
 * outside the code: published vectors, the coreutils programs and hand-listed encodings. Streaming
 * hashers are also compared with the one-shot functions and reused after Final, since they must
 * start over. The decoders are tested both ways, by round trips and by malformed input whose error
 * must name the exact byte offset.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace velmor::base {
namespace {

std::string Unhex(std::string_view hex) {
  auto r = HexDecode(hex);
  // A non-fatal check, because a function that returns a value cannot use ASSERT. Bad hex is
  // recorded as a failure and yields an empty string.
  EXPECT_TRUE(r.has_value()) << hex;
  return r.value_or("");
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // These 56 bytes plus one padding byte and the 8-byte length make 65, one more than a 64-byte
  // block, so the padding spills into a second block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

template <typename StreamingHasher>
void expectMatchesOneShotAndRestarts(std::string (*oneShot)(std::string_view)) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
  StreamingHasher h;
  // 4093 is not a multiple of the 64-byte block, so pieces straddle block boundaries. The 100000
  // bytes go in as 24 full pieces and one of 1768, which substr cuts short by itself.
  for (std::size_t i = 0; i < data.size(); i += 4093) h.Update(std::string_view(data).substr(i, 4093));
  EXPECT_EQ(h.Final(), oneShot(data));
  h.Update("abc");
  EXPECT_EQ(h.Final(), oneShot("abc"));
  // With nothing added since the last Final, the result must be the digest of empty input, which
  // shows that no earlier state is left.
  EXPECT_EQ(h.Final(), oneShot(""));
}

TEST(Digest, HasherMatchesOneShotAndRestarts) {
  expectMatchesOneShotAndRestarts<Sha256Hasher>(Sha256);
  expectMatchesOneShotAndRestarts<Sha1Hasher>(Sha1);
}

// The coreutils tools are the oracle for the longer SHA-2 functions, over
// lengths around their 128-byte block and one piecewise feed.
TEST(Digest, Sha2FamilyMatchesCoreutils) {
  testing::TempDir dir;
  struct Tool {
    const char* name;
    HashAlgorithm algorithm;
  };
  const Tool tools[] = {{"sha256sum", HashAlgorithm::kSha256},
                        {"sha384sum", HashAlgorithm::kSha384},
                        {"sha512sum", HashAlgorithm::kSha512}};
  // SHA-384 and SHA-512 padding takes one byte plus a 16-byte length: 111 bytes just fill a
  // 128-byte block (111 + 1 + 16), while 112 need a second one.
  for (std::size_t len : {0, 1, 111, 112, 127, 128, 129, 70001}) {
    std::string data(len, '\0');
    // Adding the length to the pattern gives each size different contents, not just a longer
    // prefix of the same data.
    for (std::size_t i = 0; i < len; i++) data[i] = static_cast<char>(i * 7 + len);
    const std::string path = dir / ("in" + std::to_string(len));
    testing::WriteFile(path, data);
    for (const Tool& t : tools) {
      auto run = base::Run(Context::Background(), Command{.argv = {t.name, path}, .env = CurrentEnvironment()});
      ASSERT_TRUE(run.has_value()) << run.error().message();
      // The tools print the digest, then spaces and the path, so the text before the first space
      // is the digest.
      const std::string want = run->stdout_data.substr(0, run->stdout_data.find(' '));
      EXPECT_EQ(HexEncode(Hash(t.algorithm, data)), want) << t.name << " " << len;
      Hasher h(t.algorithm);
      // Length 0 makes no Update call at all, and 70001 ends with a piece of a single byte.
      for (std::size_t i = 0; i < len; i += 1000) h.Update(std::string_view(data).substr(i, 1000));
      EXPECT_EQ(HexEncode(h.Final()), want) << t.name << " " << len;
    }
  }
  EXPECT_EQ(Sha384("abc").size(), 48u);
  EXPECT_EQ(Sha512("abc").size(), 64u);
}

TEST(Hmac, Rfc4231) {
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Keys longer than the block are hashed first (case 6).
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Ed25519, Rfc8032Vectors) {
  const std::string pub1 = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string pub2 = Unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string msg2 = Unhex("72");
  const std::string sig2 = Unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

  EXPECT_TRUE(Ed25519Verify(pub1, "", sig1));
  EXPECT_TRUE(Ed25519Verify(pub2, msg2, sig2));

  EXPECT_FALSE(Ed25519Verify(pub1, "x", sig1));   // other message
  EXPECT_FALSE(Ed25519Verify(pub2, "", sig1));    // other key
  std::string bad = sig2;
  // One flipped bit keeps the length at 64, so the refusal has to come from the signature check
  // itself and not from the size test.
  bad[5] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub2, msg2, bad));
  // A 31-byte key here and a 63-byte signature below are turned away by size before OpenSSL sees
  // them.
  EXPECT_FALSE(Ed25519Verify(pub2.substr(1), msg2, sig2));
  EXPECT_FALSE(Ed25519Verify(pub2, msg2, sig2.substr(0, 63)));
}

TEST(Random, SizeAndVariety) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // The fallback "x" tells a failed call apart from a successful empty result.
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");
}

TEST(Hex, RoundTripAndRejects) {
  std::string all;
  // Covers every byte value, including zero and those above 127, where a signed char would index
  // the digit table wrongly.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  EXPECT_EQ(HexDecode(HexEncode(all)).value_or(""), all);
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexDecode("01AB").value_or(""), "\x01\xab");
  // All three characters are valid hex, so this reaches the length check, which runs after the
  // character scan.
  EXPECT_FALSE(HexDecode("abc"));
  auto bad = HexDecode("0g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid hex data at input byte 1");
}

struct B64Case {
  std::string data;
  std::string std_padded, url_padded, raw_std, raw_url;
};

TEST(Base64, EncodesAllVariantsAndRoundTrips) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the only two symbols on which
  // the alphabets differ. Lengths of one, two and three bytes past a full group cover each padding
  // form.
  const std::vector<B64Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64Variant, std::string> forms[] = {{Base64Variant::kStd, c.std_padded},
                                                           {Base64Variant::kURL, c.url_padded},
                                                           {Base64Variant::kRawStd, c.raw_std},
                                                           {Base64Variant::kRawURL, c.raw_url}};
    for (const auto& [variant, text] : forms) {
      EXPECT_EQ(Base64Encode(c.data, variant), text);
      auto back = Base64Decode(text, variant);
      ASSERT_TRUE(back) << text << ": " << back.error().message();
      EXPECT_EQ(*back, c.data);
    }
  }
  auto token = RandomBytes(32);
  ASSERT_TRUE(token);
  // 32 bytes are ten groups of three, giving 40 symbols, and two bytes left over, giving 3 more
  // without padding.
  EXPECT_EQ(Base64Encode(*token, Base64Variant::kRawURL).size(), 43u);
}

TEST(Base64, Rejects) {
  struct Case {
    std::string text;
    Base64Variant variant;
    // A bad character is reported at its own index, but input that ends too soon at the start of
    // its group of four: "Zm8" gives 0 and "Zm9vY" gives 4. When the second "=" is missing, the
    // offset is the input's length if the text ends there ("Zg=" gives 3), otherwise that of the
    // first "=" ("Zg=x" gives 2).
    std::size_t offset;
  };
  const std::vector<Case> cases = {
      {"Zm9v!A==", Base64Variant::kStd, 4},   // outside the alphabet
      {"-_8=", Base64Variant::kStd, 0},       // URL alphabet in standard text
      {"+/8=", Base64Variant::kURL, 0},       // standard alphabet in URL text
      {"Zm8", Base64Variant::kStd, 0},        // padding missing
      {"Zg=", Base64Variant::kStd, 3},        // half the padding
      {"Zg=x", Base64Variant::kStd, 2},       // padding broken
      {"Z===", Base64Variant::kStd, 1},       // padding after one symbol
      {"Zm8=Zm8=", Base64Variant::kStd, 4},   // data after padding
      {"Zm8=", Base64Variant::kRawStd, 3},    // padding in raw text
      {"Zm9vY", Base64Variant::kRawURL, 4},   // one dangling symbol
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.variant);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", c.offset)) << c.text;
  }
}

TEST(Base64, SkipsLineBreaks) {
  // The breaks fall between two groups and after the padding, which separate loops in the decoder
  // skip.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n", Base64Variant::kStd).value_or("?"), "foob");
}

}  // namespace
}  // namespace velmor::base
