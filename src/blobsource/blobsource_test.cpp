/*
 * Exercises blob sources from construction through opening to a full verification pass, with each
 * failure pinned to its exact message. Most Verify tests go through Scripted, which builds a
 * source whose readers replay a list of steps, so short reads, stalls, false counts and late
 * errors arrive at a chosen point. The File tests change the path behind a source that already
 * exists, and the Owned tests follow the count of open readers that holds back cleanup, at the end
 * with several threads at once.
 */
#include "blobsource/blobsource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "support/tempdir.h"

namespace velmor::blobsource {
namespace {

std::string Sha256Digest(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

// A reader that serves content through a script of reads: each step gives
// at most its count (or exactly it, when raw) with end of data or an error
// beside it. After the script it reads the rest plainly.
struct Step {
  int64_t n = 0;
  bool eof = false;
  const char* err = nullptr;
  // A raw step returns n untouched and leaves the buffer and the position alone, which is how
  // impossible counts such as -1 or 40000 reach the caller.
  bool raw = false;
};

class ScriptedReader final : public Reader {
 public:
  ScriptedReader(std::string content, std::vector<Step> steps, std::vector<std::size_t>* asked,
                 const char* closeErr = nullptr)
      : content_(std::move(content)), steps_(std::move(steps)), asked_(asked), closeErr_(closeErr) {}
  ReadResult Read(char* buf, std::size_t len) override {
    // Logs the length the caller offered, not the bytes served, so a test can see how far beyond
    // the declared size a consumer was willing to read.
    if (asked_) asked_->push_back(len);
    ReadResult r;
    std::size_t n;
    if (next_ < steps_.size()) {
      const Step s = steps_[next_++];
      if (s.raw) return {.n = s.n};
      // The three-way minimum keeps the copy below inside both the caller's buffer and the
      // remaining content. A step of 0 becomes an empty read with no end of data, the case that
      // counts as no progress.
      n = std::min<std::size_t>({static_cast<std::size_t>(s.n), len, content_.size() - pos_});
      r.eof = s.eof;
      if (s.err) r.err = base::Error::New(s.err);
    } else {
      n = std::min(len, content_.size() - pos_);
      // Past the script, end of data is reported only by an empty read, so the last bytes and the
      // end arrive in two separate reads. A step with eof set covers the other form, where both
      // come together.
      r.eof = n == 0;
    }
    std::memcpy(buf, content_.data() + pos_, n);
    pos_ += n;
    r.n = static_cast<int64_t>(n);
    return r;
  }
  base::Status Close() override {
    ++closes;
    if (closeErr_) return base::Fail(closeErr_);
    return base::Ok();
  }
  int closes = 0;

 private:
  std::string content_;
  std::vector<Step> steps_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  // Not owned and may be null; the vector must outlive every reader that logs to it.
  std::vector<std::size_t>* asked_;
  const char* closeErr_;
};

// A source of declared size and digest whose readers follow a script.
SourcePtr Scripted(int64_t size, std::string digest, std::string content, std::vector<Step> steps,
                   std::vector<std::size_t>* asked = nullptr, const char* closeErr = nullptr) {
  // Captures by value, so each Open gets a new reader that starts the script from its first step.
  // Only the pointer asked is copied, which makes all readers of one source append to the same
  // log.
  auto s = New(size, std::move(digest), [=]() -> base::Result<ReaderPtr> {
    return ReaderPtr(std::make_unique<ScriptedReader>(content, steps, asked, closeErr));
  });
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Gives the empty string for success, so one comparison checks both the outcome and the text.
std::string VerifyText(const SourcePtr& s) {
  auto st = Verify(s);
  return st ? "" : st.error().message();
}

TEST(New, Checks) {
  // This function fails whenever it is called, yet the sha512 source below is built with it: New
  // must succeed without opening the content.
  auto open = []() -> base::Result<ReaderPtr> { return base::Fail("unused"); };
  EXPECT_EQ(New(-1, Sha256Digest(""), open).error().message(), "blob size must be non-negative");
  EXPECT_EQ(New(0, "sha256:ABC", open).error().message(), "invalid or unsupported blob digest \"sha256:ABC\"");
  EXPECT_EQ(New(0, Sha256Digest(""), nullptr).error().message(), "blob open function is required");
  auto s = New(3, "sha512:" + std::string(128, 'a'), open);
  ASSERT_TRUE(s.has_value());
  // The digest is made-up but well formed (128 hex digits), and it comes back unchanged; comparing
  // it with content is left to Verify.
  EXPECT_EQ((*s)->Digest(), "sha512:" + std::string(128, 'a'));
  EXPECT_EQ((*s)->Size(), 3);
}

TEST(Bytes, SharesOneBufferBetweenReaders) {
  SourcePtr s = Bytes(std::string("hello world"));
  EXPECT_EQ(s->Size(), 11);
  EXPECT_EQ(s->Digest(), Sha256Digest("hello world"));
  auto a = s->Open().value();
  s.reset();  // readers keep the content alive on their own
  char buf[64];
  auto r = a->Read(buf, 5);
  EXPECT_EQ(std::string(buf, r.n), "hello");
  r = a->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), " world");
  // The two reads above took 5 and 6 of the 11 bytes, so this one finds nothing left.
  EXPECT_TRUE(a->Read(buf, sizeof buf).eof);
  EXPECT_TRUE(Verify(Bytes(std::string())).has_value());
}

TEST(Verify, ExactCopyAndProbe) {
  // 70000 bytes are 32768 + 32768 + 4464, so the copy through a 32 KiB buffer needs two full reads
  // and a partial one.
  const std::string data(70000, 'x');
  const std::string d = Sha256Digest(data);
  struct Case {
    const char* name;
    int64_t size;
    std::string content;
    std::vector<Step> steps;
    std::string want;  // empty: verifies
  };
  // The scripts aim at the points where the copy decides. In the case with "boom" the fourth step
  // answers the probe, so the overrun is reported first and the reader's error after a line feed.
  // A count of 40000 is refused because no buffer offered is larger than 32768. Content of the
  // right length but other bytes passes every count and fails only at the digest.
  const Case cases[] = {
      {"plain", 70000, data, {}, ""},
      {"last bytes with end of data", 70000, data, {{32768}, {32768}, {4464, true}}, ""},
      {"short reads", 70000, data, {{1}, {0}, {0}, {5000}}, ""},
      {"one byte too many", 70000, data + "y", {}, "blob size exceeds declared 70000 bytes"},
      {"extra byte with an error", 70000, data + "y", {{32768}, {32768}, {4464}, {1, false, "boom"}},
       "blob size exceeds declared 70000 bytes\nboom"},
      {"one byte short", 70000, data.substr(1), {}, "blob size mismatch: read 69999, expected 70000"},
      {"error mid-way", 70000, data, {{100, false, "disk gone"}}, "disk gone"},
      {"negative count", 70000, data, {{-1, false, nullptr, true}}, "blob reader returned invalid byte count -1"},
      {"count over the buffer", 70000, data, {{40000, false, nullptr, true}},
       "blob reader returned invalid byte count 40000"},
      {"same size, other bytes", 70000, std::string(70000, 'z'), {}, "blob digest mismatch for " + d},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyText(Scripted(c.size, d, c.content, c.steps)), c.want) << c.name;
  }
}

TEST(Verify, ReadsAtMostOneByteBeyondTheSize) {
  std::vector<std::size_t> asked;
  // Content far longer than declared: the probe stops after one byte.
  EXPECT_EQ(VerifyText(Scripted(10, Sha256Digest("0123456789"), std::string(1 << 20, '0'), {}, &asked)),
            "blob size exceeds declared 10 bytes");
  // The first request is cut to the 10 declared bytes although the buffer is larger, and the
  // second is the 1-byte probe. At most 11 bytes of the megabyte are ever taken.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], 10u);
  EXPECT_EQ(asked[1], 1u);

  asked.clear();
  EXPECT_EQ(VerifyText(Scripted(0, Sha256Digest(""), "", {}, &asked)), "");
  EXPECT_EQ(asked, std::vector<std::size_t>{1});  // an empty blob: only the probe

  asked.clear();
  EXPECT_EQ(VerifyText(Scripted(3, Sha256Digest("abc"), "abc", {{3, true}}, &asked)), "");
  EXPECT_EQ(asked.size(), 1u);  // end of data with the last bytes: no probe
}

TEST(Verify, EmptyReadsCountUntilNoProgress) {
  const std::string d = Sha256Digest("abc");
  std::vector<Step> stall(100, Step{0});
  EXPECT_EQ(VerifyText(Scripted(3, d, "abc", stall)), "multiple Read calls return no data or error");
  // One empty read fewer than the limit: after 99 of them the script ends, the plain read delivers
  // "abc" and the copy goes on.
  std::vector<Step> almost(99, Step{0});
  EXPECT_EQ(VerifyText(Scripted(3, d, "abc", almost)), "");
  // The probe keeps counting from the last read that gave data.
  std::vector<Step> probe{{3}};
  // The first step hands over all 3 bytes without end of data, so the 100 empty reads all fall to
  // the probe.
  probe.insert(probe.end(), 100, Step{0});
  EXPECT_EQ(VerifyText(Scripted(3, d, "abc", probe)), "multiple Read calls return no data or error");
}

TEST(Verify, JoinsCloseErrorAfterContentError) {
  const std::string d = Sha256Digest("abc");
  EXPECT_EQ(VerifyText(Scripted(3, d, "abc", {}, nullptr, "close failed")), "close failed");
  // "abd" has the declared length, so the failure is the digest mismatch, and the close error is
  // added after it instead of replacing it.
  EXPECT_EQ(VerifyText(Scripted(3, d, "abd", {}, nullptr, "close failed")),
            "blob digest mismatch for " + d + "\nclose failed");
  EXPECT_EQ(Verify(static_cast<const Source*>(nullptr)).error().message(), "nil blob source");
}

TEST(Verify, OtherAlgorithms) {
  const std::string data = "longer digests";
  auto s384 = Scripted(14, "sha384:" + base::HexEncode(base::Sha384(data)), data, {});
  auto s512 = Scripted(14, "sha512:" + base::HexEncode(base::Sha512(data)), data, {});
  EXPECT_EQ(VerifyText(s384), "");
  EXPECT_EQ(VerifyText(s512), "");
}

TEST(File, RegularFilesOnly) {
  testing::TempDir dir;
  testing::WriteFile(dir / "blob", "content");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "blob").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto viaLink = File(dir / "link", Sha256Digest("content"));
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().message();
  // 7 is the length of "content", which shows that the size comes from the link's target and not
  // from the link itself.
  EXPECT_EQ((*viaLink)->Size(), 7);
  EXPECT_TRUE(Verify(*viaLink).has_value());

  EXPECT_EQ(File(dir / "sub", Sha256Digest("")).error().message(),
            "blob source \"" + dir / "sub" + "\" is not a regular file");
  // Nothing has this FIFO open for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  EXPECT_EQ(File(dir / "fifo", Sha256Digest("")).error().message(),
            "blob source \"" + dir / "fifo" + "\" is not a regular file");
  auto missing = File(dir / "missing", Sha256Digest(""));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // The path is a regular file here, which leaves the digest as the only ground for refusal.
  EXPECT_EQ(File(dir / "blob", "md5:x").error().message(), "invalid or unsupported blob digest \"md5:x\"");
}

TEST(File, ReopensThePathOnEveryOpen) {
  testing::TempDir dir;
  const std::string path = dir / "blob";
  testing::WriteFile(path, "0123456789");
  // The size is fixed at 10 from here on. The rewrites below hold 11, 9 and 10 bytes, so they fail
  // as too long, too short and, with the length right, by digest.
  auto s = File(path, Sha256Digest("0123456789")).value();
  EXPECT_TRUE(Verify(s).has_value());

  testing::WriteFile(path, "0123456789+");
  EXPECT_EQ(Verify(s).error().message(), "blob size exceeds declared 10 bytes");
  testing::WriteFile(path, "012345678");
  EXPECT_EQ(Verify(s).error().message(), "blob size mismatch: read 9, expected 10");
  testing::WriteFile(path, "9876543210");
  EXPECT_EQ(Verify(s).error().message(), "blob digest mismatch for " + Sha256Digest("0123456789"));

  // A FIFO swapped in is refused at once instead of blocking the open.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = s->Open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "blob source \"" + path + "\" is not a regular file");
}

TEST(Owned, ReadersHoldOffClose) {
  int cleanups = 0;
  auto owned = Owned(Bytes(std::string("abc")), [&] {
    ++cleanups;
    return base::Ok();
  });
  auto reader = owned->Open().value();
  // This Close fails, yet it already bars new readers, as the next Open shows.
  EXPECT_EQ(owned->Close().error().message(), "blob source has active readers");
  auto refused = owned->Open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrClosed()));
  EXPECT_EQ(refused.error().message(), "file already closed");
  // Readers already handed out keep working.
  char buf[8];
  EXPECT_EQ(reader->Read(buf, sizeof buf).n, 3);
  EXPECT_TRUE(reader->Close().has_value());
  EXPECT_TRUE(reader->Close().has_value());  // a second close releases nothing more
  // Closing the last reader does not run the cleanup by itself; the owner has to call Close again.
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(owned->Close().has_value());
  EXPECT_TRUE(owned->Close().has_value());
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(owned->Size(), 3);  // size and digest stay readable
  EXPECT_EQ(owned->Digest(), Sha256Digest("abc"));
}

TEST(Owned, DoubleCloseOfAReaderCountsOnce) {
  auto owned = Owned(Bytes(std::string("abc")));
  auto a = owned->Open().value();
  auto b = owned->Open().value();
  EXPECT_TRUE(a->Close().has_value());
  EXPECT_TRUE(a->Close().has_value());
  // If every Close call on a reader lowered the count, the two on a would bring it to zero and
  // this would succeed with b still open.
  EXPECT_FALSE(owned->Close().has_value());  // b is still open
  EXPECT_TRUE(b->Close().has_value());
  EXPECT_TRUE(owned->Close().has_value());
}

TEST(Owned, FailedCleanupRunsAgain) {
  int runs = 0;
  auto owned = Owned(Bytes(std::string("abc")), [&]() -> base::Status {
    // Only the first run fails. The second Close repeats the cleanup and the third finds it done,
    // hence two runs for three calls.
    if (++runs == 1) return base::Fail("remove temp: busy");
    return base::Ok();
  });
  EXPECT_EQ(owned->Close().error().message(), "remove temp: busy");
  EXPECT_TRUE(owned->Close().has_value());
  EXPECT_TRUE(owned->Close().has_value());
  EXPECT_EQ(runs, 2);
}

TEST(Owned, ConcurrentReadersAndClose) {
  std::atomic<int> cleanups = 0;
  auto owned = Owned(Bytes(std::string(1000, 'q')), [&] {
    ++cleanups;
    return base::Ok();
  });
  std::vector<std::thread> threads;
  std::atomic<int> verified = 0;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        // Once the main thread has called Close, Open is refused and Verify fails, so how many of
        // the 800 passes succeed depends on scheduling.
        if (Verify(owned.get())) ++verified;
      }
    });
  }
  // Close fails while a reader is open, so it is retried. The first call already stops new opens,
  // so the number of readers can only fall and the loop ends.
  bool closed = false;
  while (!closed) closed = owned->Close().has_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_FALSE(owned->Open().has_value());
}

}  // namespace
}  // namespace velmor::blobsource
