#include "watch/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "publock/publock.h"
#include "sourcesnapshot/manifest.h"
#include "support/child_body.h"
#include "support/full_size.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace store_test {

namespace fs = std::filesystem;
using testing::TempDir;

struct Sample {
  std::string Name;
  base::Time When;
  int64_t Count = 0;
};
template <class V, base::RecordOf<Sample> R>
void JSONFields(V& v, R& s) {
  v("Name", s.Name);
  v("When", s.When);
  v("count", s.Count);
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".watch-")) out.push_back(e.path().string());
  }
  return out;
}

// Writes records at argv[0] until killed, alternating a short and a long
// body, and prints one line after each completed write.
int WriterBody(const std::vector<std::string>& args) {
  for (int64_t i = 0;; i++) {
    Sample s{std::string(i % 2 == 0 ? 10 : 50000, 'x'), base::Time::Unix(i), i};
    if (!Write(args.at(0), s)) return 3;
    std::fputs("w\n", stdout);
    std::fflush(stdout);
  }
}
const bool kWriterBody = testing::RegisterChildBody("store-writer", &WriterBody);

// Writes one record at argv[0] with the text argv[1]; 0 on success.
int WriteOnceBody(const std::vector<std::string>& args) {
  return Write(args.at(0), Sample{args.at(1), {}, 1}) ? 0 : 4;
}
const bool kWriteOnceBody = testing::RegisterChildBody("store-write-once", &WriteOnceBody);

// Holds the lock named argv[1] of dir argv[0] until its input ends.
int HolderBody(const std::vector<std::string>& args) {
  auto st = Locked(args.at(0), args.at(1), [] {
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return base::Ok();
  });
  return st ? 0 : 5;
}
const bool kHolderBody = testing::RegisterChildBody("store-holder", &HolderBody);

TEST(WatchStore, EncodingAndRoundTrip) {
  TempDir tmp;
  std::string path = tmp / "state/deep/er/rec.json";
  base::JSON j = base::JSON::object();
  j["a"] = "<x>&\u2028";
  j["t"] = base::TimeValue(base::Time());
  ASSERT_TRUE(Write(path, j));
  EXPECT_EQ(testing::ReadFile(path), R"({"a":"\u003cx\u003e\u0026\u2028","t":"0001-01-01T00:00:00Z"})");

  // Directories made 0700, the record 0600, nothing temporary left.
  for (std::string d : {tmp / "state", tmp / "state/deep", tmp / "state/deep/er"}) {
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_TRUE(TempFiles(tmp / "state/deep/er").empty());

  // An existing directory keeps its mode.
  ASSERT_EQ(::chmod((tmp / "state").c_str(), 0755), 0);
  ASSERT_TRUE(Write(tmp / "state/other.json", std::string("v")));
  EXPECT_EQ(fs::status(tmp / "state").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  // An unset time reads back unset; a set one keeps its nanoseconds and
  // zone; keys of another case are matched and unknown ones ignored.
  Sample s{"n", base::Time::Unix(1700000000, 120).In(3600), 7};
  ASSERT_TRUE(Write(path, s));
  Sample back;
  ASSERT_TRUE(Read(path, back));
  EXPECT_EQ(back.Name, "n");
  EXPECT_EQ(back.When, s.When);
  EXPECT_EQ(back.Count, 7);
  testing::WriteFile(path, R"({"NAME":"up","when":"0001-01-01T00:00:00Z","COUNT":3,"extra":[1]})");
  Sample cased;
  ASSERT_TRUE(Read(path, cased));
  EXPECT_EQ(cased.Name, "up");
  EXPECT_TRUE(cased.When.IsZero());
  EXPECT_EQ(cased.Count, 3);
}

TEST(WatchStore, ReadErrors) {
  TempDir tmp;
  Sample s;
  auto missing = Read(tmp / "none.json", s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // Exactly 4 MiB is decoded, one byte more is refused undecoded.
  std::string exact = "\"" + std::string(kMaxStateBytes - 2, 'a') + "\"";
  testing::WriteFile(tmp / "big.json", exact);
  std::string text;
  ASSERT_TRUE(Read(tmp / "big.json", text));
  EXPECT_EQ(text.size(), kMaxStateBytes - 2);
  testing::WriteFile(tmp / "big.json", exact + " ");
  auto big = Read(tmp / "big.json", text);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrStateTooLarge()));
  EXPECT_EQ(big.error().message(), "watch state too large");

  // A record with a bound of its own.
  ASSERT_TRUE(Read(tmp / "big.json", text, kMaxStateBytes + 1));
  EXPECT_TRUE(Read(tmp / "big.json", text, 100).error().Is(ErrStateTooLarge()));

  testing::WriteFile(tmp / "bad.json", "{\"Name\":");
  EXPECT_FALSE(Read(tmp / "bad.json", s));

  // A FIFO in a record's place is refused at once.
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(Read(tmp / "fifo.json", s));
}

TEST(WatchStore, FailedWriteLeavesOldRecord) {
  TempDir tmp;
  std::string path = tmp / "rec.json";
  ASSERT_TRUE(Write(path, Sample{"old", {}, 1}));
  // A directory in the way of the rename.
  fs::create_directories(tmp / "dir.json/x");
  EXPECT_FALSE(Write(tmp / "dir.json", Sample{"new", {}, 2}));
  EXPECT_TRUE(TempFiles(tmp.path()).empty());
  // A parent that is a file.
  EXPECT_FALSE(Write(path + "/child.json", Sample{}));
  Sample back;
  ASSERT_TRUE(Read(path, back));
  EXPECT_EQ(back.Name, "old");
}

TEST(WatchStore, FailedFlushKeepsOldRecord) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
  TempDir tmp;
  std::string path = tmp / "repositories/rec.json";
  ASSERT_TRUE(Write(path, Sample{"old", {}, 1}));
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto run = [&](const std::string& target) {
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 VELMOR_TEST_CHILD=store-write-once strace -f -qq -o /dev/null "
                      "-e trace=fsync -e inject=fsync:error=EIO " +
                      self + " " + target + " new > /dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  int rc = run(path);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 4);
  Sample back;
  ASSERT_TRUE(Read(path, back));
  EXPECT_EQ(back.Name, "old");
  EXPECT_TRUE(TempFiles(tmp / "repositories").empty());

  // A disposable record is written without a flush, so the fault does not
  // reach it.
  rc = run(tmp / "heartbeat.json");
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  ASSERT_TRUE(Read(tmp / "heartbeat.json", back));
  EXPECT_EQ(back.Name, "new");
}

TEST(WatchStore, DisposableRecords) {
  EXPECT_TRUE(disposableRecord("/s/heartbeat.json"));
  EXPECT_TRUE(disposableRecord("/s/hook-diagnostics/ab.json"));
  EXPECT_TRUE(disposableRecord("/s/hook-history/ab.json"));
  EXPECT_TRUE(disposableRecord("/s/runtime-prompts/ab.json"));
  EXPECT_FALSE(disposableRecord("/s/anonymous.json"));
  EXPECT_FALSE(disposableRecord("/s/checkouts/ab.json"));
  EXPECT_FALSE(disposableRecord("/s/hook-history"));
  EXPECT_FALSE(disposableRecord("/s/paused.json"));
}

TEST(WatchStore, KilledWriterLeavesReadableRecord) {
  TempDir tmp;
  std::string path = tmp / "rec.json";
  auto ctx = base::Context::Background();
  // Each number of completed writes from one to seven, so the kill falls
  // into a short and a long body; at full size, many times over.
  const int rounds = testing::FullSizeTests() ? 40 : 7;
  for (int round = 0; round < rounds; round++) {
    auto child = base::Child::Start(ctx, testing::ChildBodyOptions("store-writer", {path}));
    ASSERT_TRUE(child);
    // Let a varying number of writes complete, then kill mid-stream.
    int wanted = 1 + round % 7;
    std::string seen;
    while (static_cast<int>(std::count(seen.begin(), seen.end(), '\n')) < wanted) {
      auto more = child->ReadSome(ctx, base::Stream::kStdout, 4096);
      ASSERT_TRUE(more);
      ASSERT_FALSE(more->empty());
      seen += *more;
    }
    child->Kill();
    ASSERT_TRUE(child->Wait(ctx));
    Sample back;
    ASSERT_TRUE(Read(path, back)) << "round " << round;
    EXPECT_EQ(back.Name.size(), back.Count % 2 == 0 ? 10u : 50000u);
  }
}

TEST(WatchStore, LockedExcludesInProcessAndAcrossProcesses) {
  TempDir tmp;
  int runs = 0;
  auto outer = Locked(tmp.path(), "/repo/path", [&] {
    runs++;
    auto inner = Locked(tmp.path(), "/repo/path", [&] {
      runs += 10;
      return base::Ok();
    });
    EXPECT_FALSE(inner);
    EXPECT_TRUE(publock::Busy(inner.error()));
    // Another name is another lock.
    EXPECT_TRUE(Locked(tmp.path(), "other", [&] { return base::Ok(); }));
    return base::Fail("section failed");
  });
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(), "section failed");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fs::exists(tmp / publock::lockFileName("/repo/path")));

  auto ctx = base::Context::Background();
  auto child = base::Child::Start(ctx, testing::ChildBodyOptions("store-holder", {tmp.path(), "session"}));
  ASSERT_TRUE(child);
  auto line = child->ReadSome(ctx, base::Stream::kStdout, 64);
  ASSERT_TRUE(line);
  ASSERT_EQ(*line, "held\n");
  auto busy = Locked(tmp.path(), "session", [&] {
    runs++;
    return base::Ok();
  });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(publock::Busy(busy.error()));
  EXPECT_EQ(runs, 1);
  child->Take(base::Stream::kStdin);
  auto exit = child->Wait(ctx);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_TRUE(Locked(tmp.path(), "session", [&] {
    runs++;
    return base::Ok();
  }));
  EXPECT_EQ(runs, 2);
}

TEST(WatchStore, PathsAndKeys) {
  // SHA-256 of "/r" and of "s1".
  EXPECT_EQ(StatePath("/st", "/r"), "/st/repositories/" + sourcesnapshot::Digest("/r") + ".json");
  EXPECT_EQ(FeedPath("/st/", "/r"), "/st/reviews/" + sourcesnapshot::Digest("/r") + ".json");
  EXPECT_EQ(TurnPath("/st", "s1"), "/st/turns/" + sourcesnapshot::Digest("s1") + ".json");
  EXPECT_EQ(sourcesnapshot::Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Key({"a", "b", "c"}), std::string("a\0b\0c", 5));
  EXPECT_EQ(Key({"", ""}), std::string("\0", 1));
  EXPECT_EQ(RecordPath("/st", "onboarding", Key({"/r", "s"})),
            "/st/onboarding/" + sourcesnapshot::Digest(std::string("/r\0s", 4)) + ".json");
}

}  // namespace store_test
}  // namespace velmor::watch
