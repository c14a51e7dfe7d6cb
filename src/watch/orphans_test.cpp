#include "watch/orphans.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::watch {
namespace {

using std::chrono::minutes;

// What a sweep of a state directory removes and what it leaves: only
// regular temporary files of the two writers, old enough, at most one
// directory down, and never through a link.
TEST(OrphanTemporaries, OnlyOldTemporariesOfTheWritersGo) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  const std::string root = dir.path();
  const base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
  const auto file = [&](const std::string& rel, minutes age) {
    const std::string path = root + "/" + rel;
    testing::WriteFile(path, "{");
    const auto at = std::chrono::system_clock::to_time_t(now.ToSys() - age);
    const struct timeval times[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0) << path;
    return path;
  };
  const std::vector<std::string> gone = {
      file(".watch-aaaaaa", minutes(6)),
      file("turns/.watch-bbbbbb", minutes(60)),
      file("repositories/.watch-cccccc", minutes(6)),
      file("operation-snapshots/.snapshot-dddddd", minutes(6)),
  };
  const std::vector<std::string> kept = {
      file("turns/.watch-fresh", minutes(1)),                      // a writer still at work
      file("turns/abcdef.json", minutes(600)),                     // a record, however old
      file("turns/.other-eeeeee", minutes(600)),                   // another writer's name
      file("runtimes/2026.1.1.1/turns/.watch-deep", minutes(60)),  // another state root
      file(".publication-locks/.watch-lock", minutes(60)),         // no hidden directory is entered
  };
  // A link and a directory with a temporary's name are not files of ours.
  const std::string target = elsewhere / "t";
  testing::WriteFile(target, "{");
  ASSERT_EQ(::symlink(target.c_str(), (root + "/turns/.watch-link").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/turns/.watch-dir").c_str(), 0700), 0);
  // A linked kind directory is not entered.
  const std::string outside = elsewhere.path() + "/.watch-outside";
  testing::WriteFile(outside, "{");
  const auto old = std::chrono::system_clock::to_time_t(now.ToSys() - minutes(60));
  const struct timeval times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimes(outside.c_str(), times), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root + "/linked").c_str()), 0);

  EXPECT_EQ(SweepOrphanTemporaries(root, now), gone.size());
  for (const std::string& p : gone) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(root + "/turns/.watch-link"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/turns/.watch-dir"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // A missing directory is nothing to sweep.
  EXPECT_EQ(SweepOrphanTemporaries(root + "/missing", now), 0u);
}

}  // namespace
}  // namespace velmor::watch
