// The commit the executable reports is the one its source tree is at.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace build_stamp_test {

// Checks that the commit printed by the JSON and text forms of the version output is the HEAD of
// the source tree. RunProcess runs both git and the program, ExpectedCommit derives the wanted
// value from git, and the test compares it with each form. The status starts at -1, so a process
// that could not be run is never taken for a success.
struct Output {
  int status = -1;
  std::string out;
};

// A nonzero exit is returned as a status for the caller to judge; only a failure to run the
// process at all is recorded as a test failure here.
Output RunProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  velmor::base::Command cmd{.argv = std::move(argv), .env = std::move(env)};
  cmd.allow_exit_codes = true;
  cmd.timeout = std::chrono::seconds(60);
  auto res = velmor::base::Run(velmor::base::Context::Background(), cmd);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  if (!res) return {};
  return {res->exit_code, res->stdout_data};
}

// HEAD of the source tree when it is the top of a checkout, else the
// documented forty zeros.
std::string ExpectedCommit() {
  // Inherited variables such as GIT_DIR would point git at another repository in spite of -C.
  auto env = velmor::base::EnvWithoutPrefix(velmor::base::CurrentEnvironment(), "GIT_");
  Output git = RunProcess({VELMOR_GIT, "-C", VELMOR_SOURCE_DIR, "rev-parse", "--show-toplevel", "HEAD"}, env);
  std::string zeros(40, '0');
  if (git.status != 0) return zeros;
  // Git prints two lines, the top directory and then the hash, so the first newline separates
  // them.
  auto nl = git.out.find('\n');
  if (nl == std::string::npos) return zeros;
  char top[PATH_MAX], src[PATH_MAX];
  // Both paths are resolved so that a symlink does not make one directory look like two. A source
  // tree nested inside another checkout has a different top, and that checkout's HEAD must not be
  // used.
  if (realpath(git.out.substr(0, nl).c_str(), top) == nullptr || realpath(VELMOR_SOURCE_DIR, src) == nullptr ||
      std::string(top) != src) {
    return zeros;
  }
  std::string head = git.out.substr(nl + 1);
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head;
}

TEST(BuildStampTest, ReportsTheSourceTreesCommit) {
  if (std::string(VELMOR_GIT).empty()) GTEST_SKIP() << "git was not found when configuring";
  const std::string want = ExpectedCommit();
  ASSERT_EQ(want.size(), 40u) << want;

  velmor::testing::TempDir home;
  auto env = velmor::base::CurrentEnvironment();
  env = velmor::base::EnvSet(env, "HOME", home.path());
  env = velmor::base::EnvSet(env, "VELMOR_CONFIG_DIR", home / "config");
  Output json = RunProcess({VELMOR_BIN, "version", "--format", "json"}, env);
  ASSERT_EQ(json.status, 0);
  auto doc = velmor::base::JSON::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc.value("commit", ""), want);

  Output text = RunProcess({VELMOR_BIN, "--version"}, env);
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find(" (commit " + want + ", built "), std::string::npos) << text.out;
}

}  // namespace build_stamp_test
