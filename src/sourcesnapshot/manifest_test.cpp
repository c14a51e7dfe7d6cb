/*
 * Pins the snapshot format down to exact bytes and exact error messages: encoding and its size,
 * decoding, validation, the path rule, the tree fingerprint and the streamed digest. A small
 * builder files contents under their digests, so a test states only paths and contents, and writes
 * to the manifest directly where it needs one that breaks the rules. Expected documents and hash
 * inputs are put together by hand here, so a changed layout shows up as a mismatch rather than
 * changing both sides alike. In the tables an empty expected message means success. The tests
 * share only constants, so their order does not matter.
 */
#include "sourcesnapshot/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "sourcesnapshot/stored_contents_fixture.h"

namespace velmor::sourcesnapshot {
namespace manifest_test {

constexpr int64_t kMiBytes = 1024 * 1024;

// A manifest under construction: files are added with their content, which
// lands in the blob map under its digest.
struct ManifestBuilder {
  // A version and scope that validation accepts, so a case fails only for what it adds itself.
  Manifest m{.Version = 1, .Scope = "worktree"};
  // Appends in call order and never sorts: callers list paths in ascending byte order unless the
  // disorder is what they test.
  ManifestBuilder& base(const std::string& path, const std::string& content, const std::string& mode = "100644") {
    m.Base.push_back({path, add(content), mode});
    return *this;
  }
  ManifestBuilder& target(const std::string& path, const std::string& content, const std::string& mode = "100644") {
    m.Target.push_back({path, add(content), mode});
    return *this;
  }
  // Equal contents give the same digest and so share one map slot; adding without an entry that
  // names the hash leaves an unused blob.
  std::string add(const std::string& content) {
    std::string h = Digest(content);
    m.Blobs[h] = content;
    return h;
  }
};

// A success becomes the empty string, so one comparison covers both outcomes.
std::string errorText(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(ManifestEncoding, IsCompactOrderedAndEscaped) {
  ManifestBuilder b;
  b.m.BaseRef = "<base>&";
  b.m.HeadRef = "h\u2028\u2029";
  // Three entries but two blobs, because both target files contain "ho".
  b.base("a.txt", "hi").target("a.txt", "ho").target("z<y>.txt", "ho", "100755");
  std::string want = "{\"version\":1,\"scope\":\"worktree\",\"baseRef\":\"\\u003cbase\\u003e\\u0026\",\"headRef\":\"h\\u2028\\u2029\","
                     "\"base\":[{\"path\":\"a.txt\",\"hash\":\"" + Digest("hi") + "\",\"mode\":\"100644\"}],"
                     "\"target\":[{\"path\":\"a.txt\",\"hash\":\"" + Digest("ho") + "\",\"mode\":\"100644\"},"
                     "{\"path\":\"z\\u003cy\\u003e.txt\",\"hash\":\"" + Digest("ho") + "\",\"mode\":\"100755\"}],"
                     "\"blobs\":{";
  // Keys in byte order whatever the insertion order.
  std::string k1 = Digest("hi"), k2 = Digest("ho");
  if (k2 < k1) std::swap(k1, k2);
  // The index operator would insert an empty blob for an unknown key and so change the manifest
  // under test; it is called only with the two keys already present.
  auto b64 = [&](const std::string& k) { return base::Base64Encode(b.m.Blobs[k], base::Base64Variant::kStd); };
  want += "\"" + k1 + "\":\"" + b64(k1) + "\",\"" + k2 + "\":\"" + b64(k2) + "\"}}";
  EXPECT_EQ(Encode(b.m), want);
  EXPECT_EQ(EncodedSize(b.m), static_cast<int64_t>(want.size()));

  // Releasing empties the blob map, and b.m is still needed for the round trip below, so a copy is
  // given up instead.
  Manifest copy = b.m;
  std::string digest;
  EXPECT_EQ(EncodeReleasingBlobs(copy, &digest), want);
  EXPECT_EQ(digest, Digest(want));
  EXPECT_TRUE(copy.Blobs.empty());

  // The document is also a valid snapshot (sorted paths, sides that differ, no spare blob), which
  // decoding demands because it validates too. Comparing HeadRef shows that the escapes are
  // undone.
  auto back = DecodeWorkspace(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Base, b.m.Base);
  EXPECT_EQ(back->Target, b.m.Target);
  EXPECT_EQ(back->Blobs, b.m.Blobs);
  EXPECT_EQ(back->HeadRef, b.m.HeadRef);
}

TEST(ManifestEncoding, EmptySidesAndBase64OfEveryRemainder) {
  Manifest m{.Version = 1, .Scope = "worktree"};
  EXPECT_EQ(Encode(m), R"({"version":1,"scope":"worktree","baseRef":"","headRef":"","base":[],"target":[],"blobs":{}})");
  // Lengths 0 to 5 meet each remainder modulo 3 twice, and so padding of none, two and one equals
  // signs. The last string needs its explicit length because it contains a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00\x01\x80", 5)}) {
    Manifest one{.Version = 1, .Scope = "worktree"};
    // The key is no digest: encoding writes what it is given and leaves checking to validation.
    one.Blobs["k"] = s;
    EXPECT_EQ(Encode(one), R"({"version":1,"scope":"worktree","baseRef":"","headRef":"","base":[],"target":[],"blobs":{"k":")" +
                               base::Base64Encode(s, base::Base64Variant::kStd) + "\"}}");
  }
}

TEST(ManifestDecoding, SizeLimitIsInclusive) {
  std::string doc = R"({"version":1,"scope":"worktree","base":[],"target":[],"blobs":{}})";
  // Blanks after the closing brace are legal JSON, so the padding changes the length to exactly 16
  // MiB and nothing else.
  std::string exact = doc + std::string(16 * kMiBytes - doc.size(), ' ');
  // Passes the size test, then fails as equal sides do.
  auto r = decode(exact, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoChanges()));
  r = decode(exact + " ", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encoded snapshot exceeds 16 MiB");
  // The same 16 MiB plus one byte gets past the wider workspace limit and reaches the comparison
  // of the sides.
  r = decode(exact + " ", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoChanges()));
}

TEST(ManifestDecoding, RefusesMalformedDocuments) {
  // The fragments describe one valid file "a" with content "x" ("eA==" in base64), so each
  // document below differs from a good one only in the spot it tests.
  std::string h = Digest("x");
  std::string target = R"("target":[{"path":"a","hash":")" + h + R"(","mode":"100644"}])";
  std::string blobs = R"("blobs":{")" + h + R"(":"eA=="})";
  // The messages separate three stages: JSON that cannot be read into the structure, a member that
  // is null or absent, and content that breaks a rule. A base reference of 256 bytes passes and
  // one of 257 does not. A bare null document leaves the version at 0, hence the version message.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + "}", ""},
      {"{\"version\":1,\"scope\":\"worktree\",\"extra\":1,\"base\":[]," + target + "," + blobs + "}", "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + "} x", "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"blobs":{")" + h + R"(":"e!=="}})", "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[{\"path\":\"a\",\"size\":1}]," + target + "," + blobs + "}", "invalid snapshot JSON"},
      {"{\"version\":\"1\",\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + "}", "invalid snapshot JSON"},
      {"[]", "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":null," + target + "," + blobs + "}", "invalid snapshot manifest"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + blobs + "}", "invalid snapshot manifest"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + "}", "invalid snapshot manifest"},
      {"{\"version\":2,\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + "}", "unsupported snapshot version or scope"},
      {"{\"version\":1,\"scope\":\"tree\",\"base\":[]," + target + "," + blobs + "}", "unsupported snapshot version or scope"},
      {"{\"version\":1,\"scope\":\"branch\",\"baseRef\":\"" + std::string(257, 'r') + "\",\"base\":[]," + target + "," + blobs + "}",
       "invalid snapshot manifest"},
      {"{\"version\":1,\"scope\":\"staged\",\"baseRef\":\"" + std::string(256, 'r') + "\",\"base\":[]," + target + "," + blobs + "}",
       ""},
      // The blobs are read in a streaming pass only where that cannot
      // decide otherwise than the whole-tree decoder.
      {"{" + blobs + ",\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + "}", ""},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"blobs":{"x":"!"},)" + blobs + "}", ""},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"Blobs":{")" + h + R"(":"eA=="}})", ""},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"blobs":{")" + h + R"(":"!",")" + h +
           R"(":"eA=="}})",
       ""},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"blobs":{")" + h + R"(":null}})",
       "invalid or oversized file: a"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + R"(,"blobs":{")" + h + R"(":1}})",
       "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"x\":{\"y\":[{}]},\"base\":[]," + target + "," + blobs + "}",
       "invalid snapshot JSON"},
      {"{\"version\":1,\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + "}{}", "invalid snapshot JSON"},
      // A key given twice counts with its last value, a null document as
      // an empty one.
      {"{\"version\":2,\"scope\":\"worktree\",\"base\":[]," + target + "," + blobs + ",\"version\":1}", ""},
      {"null", "unsupported snapshot version or scope"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWorkspace(c.doc);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.doc.substr(0, 120);
  }
}

TEST(ManifestValidation, RulesAndMessages) {
  const std::string lfs = "version https://git-lfs.github.com/spec/v1\n";
  // Conflicts are judged within one side, and the base is reported before the target. Comparing
  // neighbours is not enough to find them: "d/a.txt" sorts between "d/a" and "d/a/c", since '.'
  // (0x2E) comes before '/' (0x2F), so the file and its subtree are not adjacent.
  struct Case {
    const char* name;
    std::function<void(ManifestBuilder&)> build;
    std::string want;
  } cases[] = {
      {"valid", [](ManifestBuilder& b) { b.base("a", "1").target("a", "2"); }, ""},
      {"empty base, non-empty target", [](ManifestBuilder& b) { b.target("a", "1"); }, ""},
      {"descending", [](ManifestBuilder& b) { b.target("b", "1").target("a", "1"); }, "invalid or unsorted snapshot path: a"},
      {"duplicate", [](ManifestBuilder& b) { b.target("a", "1").target("a", "2"); }, "invalid or unsorted snapshot path: a"},
      {"bad path", [](ManifestBuilder& b) { b.target("a/../b", "1"); }, "invalid or unsorted snapshot path: a/../b"},
      {"file below file", [](ManifestBuilder& b) { b.target("a", "1").target("a/b", "1"); }, "conflicting snapshot paths"},
      {"deep conflict", [](ManifestBuilder& b) { b.base("a", "1").base("a/b/c", "1").target("x", "1"); },
       "conflicting snapshot paths"},
      {"file apart from its subtree",
       [](ManifestBuilder& b) { b.target("d/a", "1").target("d/a.txt", "1").target("d/a/c", "1"); },
       "conflicting snapshot paths"},
      {"base fault before target fault",
       [](ManifestBuilder& b) { b.base("a", "1").base("a/b", "1").target("b/../c", "1"); },
       "conflicting snapshot paths"},
      {"pair split over sides", [](ManifestBuilder& b) { b.base("a", "1").target("a/b", "1"); }, ""},
      {"symbolic link mode", [](ManifestBuilder& b) { b.target("l", "x", "120000"); }, "unsupported file type: l"},
      {"missing blob", [](ManifestBuilder& b) { b.m.Target.push_back({"a", Digest("gone"), "100644"}); },
       "invalid or oversized file: a"},
      {"upper-case hash",
       [](ManifestBuilder& b) {
         // Blob key and entry agree on the upper-case form and the lower-case key is removed, so
         // the refusal comes from the spelling of the hash and not from a missing or unused blob.
         std::string h = b.add("x");
         std::string up = h;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b.m.Blobs.erase(h);
         b.m.Blobs[up] = "x";
         b.m.Target.push_back({"a", up, "100644"});
       },
       "invalid or oversized file: a"},
      {"wrong digest",
       [](ManifestBuilder& b) {
         // The key exists and is well formed, so only hashing the content again can reveal the
         // mismatch.
         b.m.Blobs[Digest("x")] = "y";
         b.m.Target.push_back({"a", Digest("x"), "100644"});
       },
       "invalid or oversized file: a"},
      {"file limit exact", [](ManifestBuilder& b) { b.target("a", std::string(2 * kMiBytes, 'x')); }, ""},
      {"file limit plus one", [](ManifestBuilder& b) { b.target("a", std::string(2 * kMiBytes + 1, 'x')); },
       "invalid or oversized file: a"},
      {"LFS pointer", [&](ManifestBuilder& b) { b.target("a", lfs + "oid sha256:00\nsize 3\n"); },
       "LFS content unavailable: a"},
      {"LFS line cut short", [&](ManifestBuilder& b) { b.target("a", lfs.substr(0, 42)); }, ""},
      {"unused blob", [](ManifestBuilder& b) { b.target("a", "1").add("spare"); },
       "snapshot contains oversized or unused blobs"},
      {"total over limit",
       [](ManifestBuilder& b) {
         // Each length differs by a byte, which makes nine distinct blobs of 18 MiB less 36 bytes
         // together, while no single file passes its own 2 MiB limit.
         for (int i = 0; i < 9; i++) b.target("f" + std::to_string(i), std::string(2 * kMiBytes - i, 'x'));
       },
       "snapshot contains oversized or unused blobs"},
      {"shared blob counted once",
       [](ManifestBuilder& b) {
         // Nine entries name one 2 MiB blob; counted per entry they would come to 18 MiB and fail
         // like the case above.
         for (int i = 0; i < 9; i++) b.target("f" + std::to_string(i), std::string(2 * kMiBytes, 'x'));
       },
       ""},
      {"too many entries",
       [](ManifestBuilder& b) {
         // One shared blob keeps the blob count and total size small, so only the number of
         // entries is exceeded. The zero padding makes numeric order equal byte order; without it
         // "f10" would sort before "f2".
         std::string h = b.add("x");
         for (int i = 0; i < 20001; i++) b.m.Target.push_back({fmt::format("f{:06}", i), h, "100644"});
       },
       "snapshot exceeds file limit"},
  };
  for (const auto& c : cases) {
    ManifestBuilder b;
    c.build(b);
    EXPECT_EQ(errorText(Validate(b.m)), c.want) << c.name;
    // Accepted cases add their contents through the builder, which meets the precondition that
    // each blob lies under its own digest.
    if (c.want.empty()) {
      EXPECT_TRUE(validateWithKnownHashes(b.m, false)) << c.name;
    }
  }
}

TEST(ManifestValidation, EqualSidesAreNoChanges) {
  ManifestBuilder empty;
  EXPECT_TRUE(Validate(empty.m).error().Is(ErrNoChanges()));
  ManifestBuilder same;
  same.base("a", "1").base("b", "2", "100755").target("a", "1").target("b", "2", "100755");
  auto st = Validate(same.m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoChanges()));
  EXPECT_EQ(st.error().message(), "snapshot contains no changes");
  // Mode is part of entry equality, so a changed mode alone counts as a change.
  same.m.Target[1].Mode = "100644";
  EXPECT_TRUE(Validate(same.m));
}

TEST(ManifestValidation, WorkspaceLimitsAreWider) {
  ManifestBuilder b;
  b.target("a", std::string(20 * kMiBytes, 'x'));
  EXPECT_EQ(errorText(Validate(b.m)), "invalid or oversized file: a");
  EXPECT_TRUE(validate(b.m, true));
  // One byte past the 20 MiB that "a" was just allowed, so the workspace file limit is inclusive;
  // the message names "b" because "a" still passes.
  b.target("b", std::string(20 * kMiBytes + 1, 'y'));
  EXPECT_EQ(errorText(validate(b.m, true)), "invalid or oversized file: b");
}

TEST(ValidPathRule, Table) {
  // The ".git" segment is refused in any letter case, at any depth, and even with a dotless i
  // (bytes C4 B1). The NUL case needs its length given, or the string would end as the valid path
  // "a".
  for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", ".", "c:/x", "a/.GIT/config", ".git",
                          ".Git/x", "a/.g\xc4\xb1t/x", "\xc3\xa9/.git",
                          "a\\b", std::string("a\0b", 3), "\xff.txt", std::string(4097, 'a')}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
  // Grows by two bytes a step to exactly 4096 bytes, which is 2048 characters: the limit counts
  // bytes and includes its end.
  std::string longUTF8;
  while (longUTF8.size() < 4096) longUTF8 += "\xc3\xa9";
  // Near misses show that only a whole segment equal to ".git" is refused, not a prefix, suffix or
  // longer name.
  for (const std::string& good : std::vector<std::string>{".gitignore", ".github/workflows/ci.yml", "x.git", ".gi",
                           "\xc3\xa9/.gits", "a b/\"q\"\t.txt", std::string(4096, 'a'),
                           longUTF8}) {
    EXPECT_TRUE(ValidPath(good)) << good;
  }
}

TEST(TreeHashFingerprint, DomainLayoutAndOrder) {
  // The length 22 takes in the closing NUL, which belongs to the hashed prefix and which a plain C
  // string conversion would drop.
  const std::string domain("velmor-source-tree-v1\0", 22);
  EXPECT_EQ(TreeHash({}), base::HexEncode(base::Sha256(domain)));
  Entry a{"a", Digest("1"), "100644"}, b{"dir/b", Digest("2"), "100755"};
  std::string bytes = domain;
  for (const Entry& e : {a, b}) {
    // A four-byte big-endian path length, the path, the mode and the raw hash bytes: "dir/b"
    // starts with 00 00 00 05. Writing only the last length byte is enough because these paths are
    // far shorter than 256 bytes.
    bytes += std::string{0, 0, 0, static_cast<char>(e.Path.size())} + e.Path + e.Mode + *base::HexDecode(e.Hash);
  }
  EXPECT_EQ(TreeHash({a, b}), base::HexEncode(base::Sha256(bytes)));
  EXPECT_NE(TreeHash({a, b}), TreeHash({b, a}));

  // Many entries (hashed in several pieces), upper-case hex, and a hash
  // that is not hex, which adds no bytes.
  std::vector<Entry> many;
  bytes = domain;
  for (int i = 0; i < 3000; i++) {
    // Neither special hash is a valid digest, and the paths are not in byte order either
    // ("dir/file10" follows "dir/file9"): the fingerprint takes entries as they come and does not
    // validate. "ABCDEF01" adds four bytes.
    std::string hash = i == 7 ? "not hex" : i == 8 ? "ABCDEF01" : Digest(std::to_string(i));
    many.push_back({"dir/file" + std::to_string(i), hash, "100644"});
    const Entry& e = many.back();
    auto raw = base::HexDecode(e.Hash);
    bytes += std::string{0, 0, 0, static_cast<char>(e.Path.size())} + e.Path + e.Mode + (raw ? *raw : "");
  }
  EXPECT_EQ(TreeHash(many), base::HexEncode(base::Sha256(bytes)));
}

// The digest streamed over held and stored contents, in runs of many
// small blobs and past a blob larger than a run, is that of the document.
TEST(ManifestEncoding, StreamedDigestIsTheDocumentsDigest) {
  for (int held : {0, 1, 2}) {  // none, every other one, all held
    SCOPED_TRACE(held);
    ManifestBuilder b;
    auto store = std::make_shared<stored_contents_fixture::storedContents>();
    for (int i = 0; i < 700; i++) {
      std::string content = "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x');
      // Held in one round and stored in another, so the oversized content is met both ways.
      if (i == 350) content = std::string(9 * kMiBytes + 1, 'y');
      b.target("f" + std::to_string(i), content);
    }
    b.base("f0", "older");
    // Taken before any blob moves out, since the reference document needs all contents in memory.
    Manifest all = b.m;
    int k = 0;
    // The continue below still runs k++, so k counts visited blobs, kept or moved; with every
    // other one held, k = 0 stays and k = 1 goes to the store.
    for (auto it = b.m.Blobs.begin(); it != b.m.Blobs.end(); k++) {
      if (held == 2 || (held == 1 && k % 2 == 0)) {
        ++it;
        continue;
      }
      // Copied before the erase, which invalidates the iterator and returns the next one. Moving
      // rather than duplicating keeps the rule that no hash is both held and stored.
      store->contents.insert(*it);
      it = b.m.Blobs.erase(it);
    }
    if (!store->contents.empty()) b.m.Stored = store;
    auto streamed = EncodedDigest(base::Context::Background(), b.m);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, Digest(Encode(all)));
  }
}

}  // namespace manifest_test
}  // namespace velmor::sourcesnapshot
