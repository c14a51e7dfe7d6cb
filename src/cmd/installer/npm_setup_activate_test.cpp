/*
 * Exercises activateNPMBinary and readNPMBinaryAhead on real files in a temporary directory. The
 * fixture writes a small script in the role of the native executable, with options that carry its
 * true digest; the tests then vary version, source, stable path or file contents and check files,
 * links and exact messages. Reading ahead relies on change times, so two helpers wait for the
 * clock to pass a change and alter a file without changing its size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/crypto.h"
#include "cmd/installer/npm_setup_run.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

namespace fs = std::filesystem;

class ActivateNPMBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(running_, "#!/bin/sh\necho native\n", 0755);
    o_ = {.executable = dir_.path() + "/bin/velmor",
          .version = "2026.1.2.3",
          .source = "npm",
          .digest = base::Sha256Hex(testing::ReadFile(running_))};
    fs::create_directories(dir_.path() + "/bin");
  }

  std::string Target(const std::string& name) { return dir_.path() + "/bin/velmor-" + name; }

  testing::TempDir dir_;
  // Has to follow dir_: members are initialised in the order of declaration, and this path is
  // built from it.
  std::string running_ = dir_.path() + "/native";
  npmSetupOptions o_;
};

TEST_F(ActivateNPMBinaryTest, CopiesTheReleaseAndLinksTheStablePathToIt) {
  auto got = activateNPMBinary(running_, o_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Target("2026.1.2.3"));
  // The link names its neighbour without a directory, so it still resolves if the directory is
  // moved as a whole.
  EXPECT_EQ(fs::read_symlink(o_.executable), "velmor-2026.1.2.3");
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::ReadFile(*got), testing::ReadFile(running_));
  // No working file with the ".velmor-" prefix may stay behind next to the installed one.
  for (const auto& e : fs::directory_iterator(dir_.path() + "/bin")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmor-")) << e.path();
  }

  // The same release again is left as it is; another one is refused.
  ASSERT_TRUE(activateNPMBinary(running_, o_));
  testing::WriteFile(*got, "tampered", 0755);
  auto differs = activateNPMBinary(running_, o_);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "installed version differs at " + *got);
}

// With source "local" the empty version is accepted and the target is velmor-dev. A file there
// with other bytes is replaced, where the npm release in the test above is refused for the same
// difference.
TEST_F(ActivateNPMBinaryTest, ADevelopmentBuildIsRewrittenEveryTime) {
  o_.source = "local";
  o_.version = "";
  testing::WriteFile(Target("dev"), "older build", 0755);
  auto got = activateNPMBinary(running_, o_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Target("dev"));
  EXPECT_EQ(testing::ReadFile(*got), testing::ReadFile(running_));
}

// Here the stable path and the versioned target are one file. A link would point to itself and
// take the place of the executable, so the path must end as a regular file.
TEST_F(ActivateNPMBinaryTest, TheStablePathMayBeTheVersionedFileItself) {
  o_.executable = Target("2026.1.2.3");
  auto got = activateNPMBinary(running_, o_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(fs::is_symlink(o_.executable));
  EXPECT_EQ(testing::ReadFile(o_.executable), testing::ReadFile(running_));
}

// Returns once the file system's clock has moved past the file's last
// change: only a file changed before its reading began is read ahead.
void waitPastChange(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    struct timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
    // Equal times are not enough, since a further change within the same clock tick could carry
    // the same time. For a change at 10 s and 4 ms, a clock still showing that keeps the loop
    // going, and 10 s and 8 ms ends it.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    ::sched_yield();
  }
}

// Rewrites a file in place, same inode and size: only its change time
// tells.
void rewriteInPlace(const std::string& path) {
  std::string bytes = testing::ReadFile(path);
  // Flipping the lowest bit turns the leading '#' (0x23) into '"' (0x22) and keeps the length. The
  // file must not be empty, as front() needs a first byte.
  bytes.front() ^= 1;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  testing::WriteFile(path, bytes, static_cast<int>(st.st_mode & 0777));
}

TEST_F(ActivateNPMBinaryTest, WhatWasReadAheadServesOnlyWhileTheFileIsUnchanged) {
  waitPastChange(running_);
  // A new release: the running executable is read whole to be copied.
  npmBinaryReadAhead ahead = readNPMBinaryAhead(base::Context::Background(), running_, o_);
  // One entry, because the versioned file does not exist yet; after the first activation the same
  // call yields two.
  ASSERT_EQ(ahead.files.size(), 1u);
  EXPECT_EQ(ahead.files[0].path, running_);
  EXPECT_EQ(ahead.files[0].digest, o_.digest);
  ASSERT_TRUE(ahead.files[0].bytes);
  EXPECT_EQ(*ahead.files[0].bytes, testing::ReadFile(running_));
  auto got = activateNPMBinary(running_, o_, &ahead);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::ReadFile(*got), testing::ReadFile(running_));

  // The release in place: both files are hashed, neither kept whole.
  waitPastChange(*got);
  ahead = readNPMBinaryAhead(base::Context::Background(), running_, o_);
  ASSERT_EQ(ahead.files.size(), 2u);
  EXPECT_FALSE(ahead.files[0].bytes);
  EXPECT_EQ(ahead.files[1].path, *got);
  ASSERT_TRUE(activateNPMBinary(running_, o_, &ahead));

  // Changed after the reading, either file is read again and refused.
  npmBinaryReadAhead stale = ahead;
  rewriteInPlace(*got);
  auto differs = activateNPMBinary(running_, o_, &stale);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "installed version differs at " + *got);
  stale = ahead;
  // The installed file keeps its flipped byte from the case before, so both files now hold the
  // same altered bytes. Agreeing with each other does not help them, as the digest in the options
  // matches neither.
  rewriteInPlace(running_);
  auto changed = activateNPMBinary(running_, o_, &stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "verified native CLI checksum changed");
}

TEST_F(ActivateNPMBinaryTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(npmSetupOptions&)> change;
    std::string want;
  };
  // The directory made by the last case stays in place, so a case added after it with the same
  // version would run into it too.
  const std::vector<Case> cases = {
      {"another digest", [](npmSetupOptions& o) { o.digest = std::string(64, '0'); },
       "verified native CLI checksum changed"},
      {"empty version", [](npmSetupOptions& o) { o.version = ""; }, "invalid native CLI version"},
      {"dot dot", [](npmSetupOptions& o) { o.version = ".."; }, "invalid native CLI version"},
      {"slash", [](npmSetupOptions& o) { o.version = "1/2"; }, "invalid native CLI version"},
      {"colon", [](npmSetupOptions& o) { o.version = "1:2"; }, "invalid native CLI version"},
      {"line feed", [](npmSetupOptions& o) { o.version = "1\n2"; }, "invalid native CLI version"},
      {"directory in the way",
       [this](npmSetupOptions& o) { fs::create_directories(Target(o.version)); },
       "native CLI destination is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    npmSetupOptions o = o_;
    c.change(o);
    auto got = activateNPMBinary(running_, o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // symlink_status does not follow links, so even a dangling link at the stable path would count
    // as existing and fail the case.
    EXPECT_FALSE(fs::exists(fs::symlink_status(o_.executable)));
  }
}

}  // namespace
}  // namespace velmor::cmd
