/*
 * Drives FileWatcher against the real kernel: each test changes a temporary directory with plain
 * system calls and compares what Next returns with the expected paths and op bits. A directory has
 * to be added before it is changed, since inotify reports nothing that happened earlier. How
 * events are split into batches is not fixed, so results are gathered per path by OR-ing the ops
 * until enough has arrived.
 */
#include "base/fswatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/tempdir.h"

namespace velmor::base {
namespace {

namespace fswatch_test {

using testing::TempDir;
using testing::WriteFile;

// Fatal assertions need a void function, so a failure is recorded here and null returned.
std::unique_ptr<FileWatcher> newWatcher() {
  auto w = FileWatcher::New();
  EXPECT_TRUE(w) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

// Reads batches until every wanted path has been seen with at least the
// wanted ops; returns what was seen. A generous deadline only guards
// against a hang: the test is about which events arrive, not when.
std::map<std::string, uint32_t> collect(FileWatcher& w, const std::map<std::string, uint32_t>& want) {
  std::map<std::string, uint32_t> seen;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // Extra ops do not matter: with create|remove (5) wanted, a path seen with 1 keeps the loop
  // going, while 7 satisfies it because 7 & 5 is 5.
  auto done = [&] {
    for (const auto& [p, op] : want) {
      auto it = seen.find(p);
      if (it == seen.end() || (it->second & op) != op) return false;
    }
    return true;
  };
  while (!done()) {
    auto batch = w.Next(ctx);
    // Any error ends the collection, an overflow included, and the caller gets what was seen so
    // far.
    if (!batch) {
      ADD_FAILURE() << batch.error().message();
      break;
    }
    for (const auto& e : *batch) seen[e.path] |= e.op;
  }
  cancel();
  return seen;
}

}  // namespace fswatch_test

TEST(FileWatcher, ReportsEntryChangesOfWatchedDirectories) {
  using namespace fswatch_test;
  TempDir dir;
  auto w = newWatcher();
  ASSERT_TRUE(w->Add(dir.path()));
  WriteFile(dir / "a.c", "one");
  ASSERT_EQ(::chmod((dir / "a.c").c_str(), 0700), 0);
  ASSERT_EQ(::rename((dir / "a.c").c_str(), (dir / "b.c").c_str()), 0);
  ASSERT_EQ(::unlink((dir / "b.c").c_str()), 0);
  // The rename splits the history over two names: a.c ends with kFileRename, and b.c starts with
  // kFileCreate although no file was created under that name.
  auto seen = collect(*w, {{dir / "a.c", kFileCreate | kFileWrite | kFileChmod | kFileRename},
                           {dir / "b.c", kFileCreate | kFileRemove}});
  EXPECT_EQ(seen[dir / "a.c"] & kFileRemove, 0u);
}

TEST(FileWatcher, DirectoryMovedInIsACreationAndMovedDirectoriesTakeTheirNewPath) {
  using namespace fswatch_test;
  TempDir root, outside;
  ASSERT_TRUE(MkdirAll(root / "tree/old/deep"));
  ASSERT_TRUE(MkdirAll(outside / "incoming"));
  auto w = newWatcher();
  // An inotify watch covers one directory and not its subdirectories, so each level is added by
  // itself.
  for (const char* d : {"tree", "tree/old", "tree/old/deep"}) ASSERT_TRUE(w->Add(root / d));
  EXPECT_EQ(w->Watches(), 3u);

  // Moved in from an unwatched place: a creation of a directory.
  ASSERT_EQ(::rename((outside / "incoming").c_str(), (root / "tree/incoming").c_str()), 0);
  // Moved within: the old name is renamed away, the new one created.
  ASSERT_EQ(::rename((root / "tree/old").c_str(), (root / "tree/new").c_str()), 0);
  std::map<std::string, bool> dirs;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  std::map<std::string, uint32_t> seen;
  // Three distinct paths are due: incoming, old and new. The directory that incoming leaves is
  // unwatched and adds none.
  while (seen.size() < 3) {
    auto batch = w->Next(ctx);
    ASSERT_TRUE(batch) << batch.error().message();
    for (const auto& e : *batch) {
      seen[e.path] |= e.op;
      dirs[e.path] = e.dir;
    }
  }
  EXPECT_EQ(seen[root / "tree/incoming"], kFileCreate);
  EXPECT_TRUE(dirs[root / "tree/incoming"]);
  EXPECT_EQ(seen[root / "tree/old"], kFileRename);
  EXPECT_EQ(seen[root / "tree/new"], kFileCreate);

  // Walking the moved directory again keeps its watches (same count) and
  // reports later changes inside under the new path.
  ASSERT_TRUE(w->Add(root / "tree/new"));
  // Each moved directory needs its own Add: renaming the parent's entry leaves the stored path of
  // deep at tree/old/deep until this call replaces it.
  ASSERT_TRUE(w->Add(root / "tree/new/deep"));
  EXPECT_EQ(w->Watches(), 3u);
  WriteFile(root / "tree/new/deep/f", "x");
  auto later = collect(*w, {{root / "tree/new/deep/f", kFileCreate}});
  EXPECT_EQ(later.count(root / "tree/old/deep/f"), 0u);
  cancel();
}

TEST(FileWatcher, RefusesLinksAndFilesAndForgetsRemovedDirectories) {
  using namespace fswatch_test;
  TempDir dir;
  // The link's target is a directory that could be watched, so only the refusal to follow links
  // makes this Add fail.
  ASSERT_EQ(::symlink("/", (dir / "root-link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  WriteFile(dir / "file", "x");
  auto w = newWatcher();
  for (const char* p : {"root-link", "loop", "file"}) {
    Status s = w->Add(dir / p);
    ASSERT_FALSE(s) << p;
    EXPECT_TRUE(s.error().Errno() == ENOTDIR || s.error().Errno() == ELOOP) << s.error().message();
  }
  EXPECT_EQ(w->Watches(), 0u);

  ASSERT_TRUE(MkdirAll(dir / "gone"));
  ASSERT_TRUE(w->Add(dir.path()));
  ASSERT_TRUE(w->Add(dir / "gone"));
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  // The parent's watch reports the removal. The count drops only once the reader parses the
  // kernel's IN_IGNORED for the lost watch, so the events must be read before Watches is checked.
  collect(*w, {{dir / "gone", kFileRemove}});
  EXPECT_EQ(w->Watches(), 1u);
}

TEST(FileWatcher, AddsFromTwoThreadsWhileReading) {
  using namespace fswatch_test;
  TempDir dir;
  constexpr int kPerThread = 60;
  for (int i = 0; i < kPerThread; ++i) {
    ASSERT_TRUE(MkdirAll(dir / ("a" + std::to_string(i))));
    ASSERT_TRUE(MkdirAll(dir / ("b" + std::to_string(i))));
  }
  auto w = newWatcher();
  std::map<std::string, uint32_t> want;
  // Each file is written after Add has returned, when the watch and its path are both in place, so
  // its creation cannot be missed however the threads interleave.
  auto adder = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string d = dir / (prefix + std::to_string(i));
      EXPECT_TRUE(w->Add(d));
      WriteFile(d + "/f", "x");
    }
  };
  for (const char* p : {"a", "b"})
    for (int i = 0; i < kPerThread; ++i) want[dir / (std::string(p) + std::to_string(i)) + "/f"] = kFileCreate;
  std::thread t1(adder, "a"), t2(adder, "b");
  std::map<std::string, uint32_t> seen;
  // The only reader, as Next requires. It uses want without a lock, which holds because the map is
  // complete before the threads start; seen is read only after the join.
  std::thread reader([&] { seen = collect(*w, want); });
  t1.join();
  t2.join();
  reader.join();
  EXPECT_EQ(w->Watches(), 2u * kPerThread);
  for (const auto& [p, op] : want) EXPECT_TRUE(seen.count(p)) << p;
}

TEST(FileWatcher, OverflowIsAnErrorAndTheWatcherGoesOn) {
  using namespace fswatch_test;
  FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r");
  long limit = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  // The cost grows with the limit, so an unreadable or large one skips the test. With 16384, i
  // runs from 0 to 8208: 8209 files and at least 16418 events, more than the queue holds.
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "event queue limit " << limit;
  TempDir dir;
  auto w = newWatcher();
  ASSERT_TRUE(w->Add(dir.path()));
  // Each file gives at least two events (create, write) that nobody reads.
  for (long i = 0; i <= limit / 2 + 16; ++i) WriteFile(dir / ("f" + std::to_string(i)), "x");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  bool overflowed = false;
  // Events queued before the overflow are delivered first and the error follows on a later call,
  // so several good batches may precede it.
  while (!overflowed) {
    auto batch = w->Next(ctx);
    if (!batch) {
      ASSERT_TRUE(batch.error().Is(ErrEventQueueOverflow())) << batch.error().message();
      overflowed = true;
    }
  }
  WriteFile(dir / "after", "x");
  collect(*w, {{dir / "after", kFileCreate}});
  cancel();
}

TEST(FileWatcher, InjectedLimitsFailWithTheirErrno) {
  internal::SetFileWatcherFaultsForTesting(EMFILE, 0);
  auto none = FileWatcher::New();
  // The faults are process-wide, so they are cleared before any assertion that could leave the
  // test early and pass them on to later tests.
  internal::SetFileWatcherFaultsForTesting(0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Errno(), EMFILE);
  EXPECT_EQ(none.error().message(), "inotify_init1: too many open files");

  TempDir dir;
  auto w = fswatch_test::newWatcher();
  // With add_after at 1, the first Add takes the counter from 1 to 0 and goes through; the second
  // finds 0 and fails, though adding the same directory again would otherwise succeed.
  internal::SetFileWatcherFaultsForTesting(0, ENOSPC, 1);
  Status first = w->Add(dir.path());
  Status second = w->Add(dir.path());
  internal::SetFileWatcherFaultsForTesting(0, 0);
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), ENOSPC);
}

TEST(FileWatcher, CloseEndsAWaitingReaderAndLaterAdds) {
  TempDir dir;
  auto w = fswatch_test::newWatcher();
  ASSERT_TRUE(w->Add(dir.path()));
  Result<std::vector<FileEvent>> got;
  // Close may run before or during the wait. Either way Next ends: the closed flag is set before
  // the eventfd is written, and nothing drains the eventfd, so poll returns and the flag is
  // checked again.
  std::thread reader([&] { got = w->Next(Context::Background()); });
  w->Close();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrWatcherClosed()));
  w->Close();
  EXPECT_FALSE(w->Add(dir.path()));

  auto w2 = fswatch_test::newWatcher();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Nothing is watched here, so no event could end a wait; the context is checked before poll, and
  // the cancellation comes back at once.
  auto r = w2->Next(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace velmor::base
