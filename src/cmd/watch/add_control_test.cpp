// watch add --control against a real control socket whose loop the test
// plays; without the flag the profile watcher's add is untouched.
#include "cmd/watch/add_control.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/root.h"
#include "paths/paths.h"
#include "sessionwatch/control_server_fixture.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace add_control_test {

using sessionwatch::control_server_fixture::FreshKey;
using sessionwatch::control_server_fixture::ServedSocket;

testing::Outcome runTree(const testing::CommandEnv& env, std::vector<std::string> args) {
  auto root = NewRootCommand(env.Env());
  return testing::ExecuteRoot(*root, args, env);
}

TEST(WatchAddControl, SendsTheAbsoluteDirectoryToTheTurnsWatcher) {
  testing::CommandEnv env;
  ServedSocket served;
  std::mutex mu;
  std::vector<std::string> added;
  served.loop().onControl = [&](std::shared_ptr<sessionwatch::Control> c) {
    {
      std::lock_guard lock(mu);
      added.push_back(c->addDirectory);
    }
    sessionwatch::Response r;
    if (c->addDirectory.ends_with("/finishing")) r.Error = "watcher is finishing; cannot add a directory";
    c->PutReply(std::move(r));
  };
  // No settings, no profile: a broken settings file does not matter.
  testing::WriteFile(env.ConfigDir() + "/settings.yaml", "profile: [\n");

  auto got = runTree(env, {"watch", "add", "--control", served.key(), "sub/dir"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The relative directory goes out and comes back in its absolute form.
  const std::string want = paths::Absolute("sub/dir").value();
  EXPECT_EQ(got.out, "{\"added\":\"" + want + "\"}\n");
  EXPECT_EQ(got.err, "");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(added, std::vector<std::string>{want});
  }

  auto refused = runTree(env, {"watch", "add", "--control", served.key(), "/x/finishing"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "add directory to watcher: watcher is finishing; cannot add a directory\n");
  EXPECT_EQ(refused.out, "");
}

TEST(WatchAddControl, RefusesBadCallsBeforeReachingAnyWatcher) {
  testing::CommandEnv env;
  const std::string key = FreshKey();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"watch", "add", "--control", upper, "/d"}, "a valid watch control key is required"},
      {{"watch", "add", "--control", key.substr(1), "/d"}, "a valid watch control key is required"},
      {{"watch", "add", "--control=", "/d"}, "a valid watch control key is required"},
      {{"watch", "add", "--control", key, "/a", "/b"}, "accepts 1 arg(s), received 2"},
      {{"watch", "add", "--control", key}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto got = runTree(env, c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err + "\n");
  }
  // Nobody serves this key: the connection failure, under the command's
  // own context.
  auto none = runTree(env, {"watch", "add", "--control", key, "/d"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("add directory to watcher: ")) << none.err;
}

TEST(WatchAddControl, WithoutTheFlagTheProfilesAddRunsWithItsPreRun) {
  testing::CommandEnv env;
  // The root's pre-run reads the settings file; its error shows it ran.
  testing::WriteFile(env.ConfigDir() + "/settings.yaml", "profile: [\n");
  auto got = runTree(env, {"watch", "add", "/d"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("read settings: ")) << got.err;
}

}  // namespace add_control_test
}  // namespace velmor::cmd
