// install through the built executable: separate processes on one target
// root exclude each other through the install lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "support/command_env.h"
#include "support/git_repo.h"

namespace velmor {
namespace {

using testing::Outcome;

TEST(InstallE2E, InstallsOnOneRootExcludeEachOther) {
  testing::CommandEnv env;
  testing::gitrepo::Repo repo;
  const std::string root = testing::gitrepo::trimmed(repo.git({"rev-parse", "--show-toplevel"}));
  const std::string store = env.ConfigDir() + "/managed";
  ASSERT_TRUE(managed::OpenStoreAt(store));
  const std::string busy = base::ErrnoText(EWOULDBLOCK);

  // Another installation of the same root holds the lock: this one fails
  // at once and writes nothing.
  {
    auto held = managed::TryLock(store, "managed-bootstrap-install-" + base::Sha256Hex(root));
    ASSERT_TRUE(held) << held.error().message();
    Outcome got = env.Run({"install", "--repo", root});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(busy), std::string::npos) << got.err;
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
  }

  // Two at the same time: each succeeds or is refused as busy, and the
  // files come out whole.
  std::vector<Outcome> both(2);
  std::vector<std::thread> runs;
  for (Outcome& o : both) runs.emplace_back([&] { o = env.Run({"install", "--repo", root}); });
  for (std::thread& t : runs) t.join();
  int succeeded = 0;
  for (const Outcome& o : both) {
    if (o.status == 0) {
      ++succeeded;
    } else {
      EXPECT_NE(o.err.find(busy), std::string::npos) << o.err;
    }
  }
  EXPECT_GE(succeeded, 1);
  Outcome again = env.Run({"install", "--repo", root});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string text =
      managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, managed::kProjectScope)
          .value();
  EXPECT_EQ(testing::ReadFile(root + "/.agents/skills/velmor-review/SKILL.md"), text);
  EXPECT_EQ(testing::ReadFile(root + "/.claude/skills/velmor-review/SKILL.md"), text);
  EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}),
            "?? .agents/skills/velmor-review/SKILL.md\n?? .claude/skills/velmor-review/SKILL.md\n?? AGENTS.md\n"
            "?? CLAUDE.md\n");
}

}  // namespace
}  // namespace velmor
