// Publications by an ordinary user (uid 65534 through setpriv when the
// tests run as root): read-only directories in the build output and in
// the previous dist, and a backup the user cannot remove, whose journal
// must stay until someone can.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/process.h"
#include "distpublish/fixture_test.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::distpublish {
namespace permission_test {

using fixture_test::Layout;
using fixture_test::OldDist;
using velmor::testing::StepAction;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

constexpr uid_t kNobody = 65534;

const std::vector<std::string> kSetpriv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs a step body as the ordinary user. The test executable may sit where
// that user cannot reach it (a build tree in root's home): then a copy in
// dir, which the user can reach, runs instead.
velmor::testing::StepRun RunAsUser(std::string_view body, const std::string& root, const std::string& dir) {
  if (::geteuid() != 0) return velmor::testing::RunStepBody(body, StepAction::kPlain, 0, {root});
  auto opts = velmor::testing::StepBodyOptions(body, StepAction::kPlain, 0, {root});
  opts.stdin_mode = base::Stdio::kNull;
  std::string probe = fmt::format("{} test -x '{}'", fmt::join(kSetpriv, " "), opts.argv[0]);
  if (std::system(probe.c_str()) != 0) {
    const std::string copy = dir + "/test-executable";
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(opts.argv[0], copy);
    ::chmod(copy.c_str(), 0755);
    opts.argv[0] = copy;
  }
  opts.argv.insert(opts.argv.begin(), kSetpriv.begin(), kSetpriv.end());
  return velmor::testing::RunStepChild(std::move(opts));
}

// Gives the tree to the ordinary user when we are root.
void GiveAway(const std::string& dir) {
  if (::geteuid() != 0) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  ASSERT_EQ(::lchown(dir.c_str(), kNobody, kNobody), 0);
}

struct UserLayout {
  TempDir tmp;
  Layout l{tmp / "p"};

  explicit UserLayout(OldDist old) {
    ::chmod(tmp.path().c_str(), 0755);
    l.Make(old);
  }
};

TEST(DistPublishAsUser, ReadOnlyDirectoriesArePublishedAndReplaced) {
  UserLayout u(OldDist::kDirectory);
  const Layout& l = u.l;
  WriteFile(l.built + "/ro/sealed.js", "sealed", 0444);
  ASSERT_EQ(::chmod((l.built + "/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((l.project + "/dist/lib").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((l.project + "/dist").c_str(), 0555), 0);
  GiveAway(l.root);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto run = RunAsUser("dist-publish", l.root, u.tmp.path());
    ASSERT_TRUE(run.Exited(0)) << run.out;
    EXPECT_EQ(l.Dist(), l.Built());
    EXPECT_TRUE(l.Leftovers().empty());
    EXPECT_FALSE(l.HasJournal());
  }
}

TEST(DistPublishAsUser, UnremovableBackupKeepsItsJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory the user cannot empty";
  UserLayout u(OldDist::kDirectory);
  const Layout& l = u.l;
  GiveAway(l.root);
  // Root's directory inside the user's old dist: the user can move the
  // dist, not empty it.
  ASSERT_EQ(::mkdir((l.project + "/dist/roots").c_str(), 0755), 0);
  WriteFile(l.project + "/dist/roots/kept", "root's", 0644);

  auto run = RunAsUser("dist-publish", l.root, u.tmp.path());
  ASSERT_TRUE(run.Exited(0)) << run.out;
  EXPECT_EQ(l.Dist(), l.Built());
  ASSERT_EQ(l.Leftovers().size(), 1u);
  EXPECT_TRUE(l.Leftovers()[0].starts_with(".dist-ziruvovod-backup-"));
  EXPECT_EQ(l.JournalState(), "published");

  auto rec = RunAsUser("dist-recover", l.root, u.tmp.path());
  ASSERT_TRUE(rec.Exited(1)) << rec.out;
  EXPECT_NE(rec.out.find("error: remove .dist-ziruvovod-backup-"), std::string::npos) << rec.out;
  EXPECT_NE(rec.out.find("permission denied"), std::string::npos) << rec.out;
  EXPECT_EQ(l.JournalState(), "published");

  // Someone who can remove it finishes the publication.
  rec = velmor::testing::RunStepBody("dist-recover", StepAction::kPlain, 0, {l.root});
  ASSERT_TRUE(rec.Exited(0)) << rec.out;
  EXPECT_TRUE(l.Leftovers().empty());
  EXPECT_FALSE(l.HasJournal());
  EXPECT_EQ(l.Dist(), l.Built());
}

}  // namespace permission_test
}  // namespace velmor::distpublish
