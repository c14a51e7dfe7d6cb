#include "doctor/report_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/environment.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::doctor {
namespace report_inputs_test {

using testing::TempDir;
using testing::WriteFile;

base::Environment processEnv() { return base::Environment::FromEntries(base::CurrentEnvironment()); }

TEST(DoctorReadFileTest, FollowsNoLinkAndReadsOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root/a/b");
  std::filesystem::create_directories(dir / "elsewhere");
  WriteFile(dir / "root/a/b/f.txt", "inside");
  WriteFile(dir / "elsewhere/f.txt", "outside");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "root/a/link").c_str()), 0);
  ASSERT_EQ(::symlink("b", (dir / "root/a/inner").c_str()), 0);
  ASSERT_EQ(::symlink("b/f.txt", (dir / "root/a/final").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "root/a/fifo").c_str(), 0600), 0);
  WriteFile(dir / "root/big", std::string(kReadLimit + 1, 'x'));
  WriteFile(dir / "root/limit", std::string(kReadLimit, 'x'));

  const std::string root = dir / "root";
  EXPECT_EQ(readFile(root, "a/b/f.txt"), std::optional<std::string>("inside"));
  // A link at any component, even one that stays inside, hides the file.
  for (const char* rel : {"a/link/f.txt", "a/inner/f.txt", "a/final", "a/fifo", "big", "a/b", "missing",
                          "a/../a/b/f.txt", "a//b/f.txt", ""}) {
    EXPECT_EQ(readFile(root, rel), std::nullopt) << rel;
  }
  EXPECT_EQ(readFile(root, "limit")->size(), kReadLimit);
}

TEST(DoctorReadFileTest, ReadObjectDecodesOnlyObjectsThroughTheBoundedReader) {
  TempDir dir;
  WriteFile(dir / "obj.json", R"({"a":1})");
  WriteFile(dir / "list.json", "[1]");
  WriteFile(dir / "bad.json", "{");
  // A million nested arrays is refused by the reader's nesting bound
  // instead of exhausting the stack.
  WriteFile(dir / "deep.json", std::string(1000000, '[') + std::string(1000000, ']'));
  EXPECT_EQ(readObject(dir.path(), "obj.json"), base::JSON::parse(R"({"a":1})"));
  for (const char* rel : {"list.json", "bad.json", "deep.json", "missing.json"}) {
    EXPECT_EQ(readObject(dir.path(), rel), base::JSON::object()) << rel;
  }
}

TEST(DoctorDirectoriesTest, RealSubdirectoriesInNameOrderUpToTheLimit) {
  TempDir dir;
  for (const char* d : {"c", "a", "b", "d"}) std::filesystem::create_directories(dir / d);
  WriteFile(dir / "file", "");
  ASSERT_EQ(::symlink("a", (dir / "0link").c_str()), 0);
  EXPECT_EQ(directories(dir.path(), 3), (std::vector<std::string>{dir / "a", dir / "b", dir / "c"}));
  EXPECT_TRUE(directories(dir / "missing", 3).empty());
}

TEST(DoctorProcessExistsTest, OnlyWholeNumbersInThePidRangeNamingALiveProcess) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  struct Case {
    const char* json;
    bool exists;
  };
  const std::string self = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  for (const auto& [json, exists] : std::vector<std::pair<std::string, bool>>{
           {self, true},
           {self + ".0", true},
           {"1", true},  // init: refused for permission at most
           {"0", false},
           {"-1", false},
           {"1.5", false},
           {"4294967295", false},  // -1 as a pid_t, which every process answers
           {"18446744073709551615", false},
           {"1e300", false},
           {gone, false},
           {"\"" + self + "\"", false},
           {"null", false},
       }) {
    EXPECT_EQ(processExists(base::JSON::parse(json)), exists) << json;
  }
}

TEST(DoctorOriginIdentityTest, HostAndPathWithoutCredentialsPortOrGitSuffix) {
  for (const auto& [remote, identity] : std::vector<std::pair<std::string, std::string>>{
           {"git@github.com:org/repo.git", "github.com/org/repo"},
           {"github.com:org/repo", "github.com/org/repo"},
           {"https://user:secret@github.com:8443/org/repo.git", "github.com/org/repo"},
           {"ssh://git@example.org/team/x.git\n", "example.org/team/x"},
           {"/srv/git/repo.git", "[local or unrecognized remote]"},
           {"", "[local or unrecognized remote]"},
           {"file:///srv/repo", "[local or unrecognized remote]"},
       }) {
    EXPECT_EQ(originIdentity(remote), identity) << remote;
  }
}

TEST(DoctorStatusCountsTest, ARenameCountsOnceAndItsSourceNot) {
  using namespace std::string_literals;
  auto counts = statusCounts("R  new.txt\0old.txt\0 M changed\0?? a\0?? b\0C  copy\0src\0x\0"s);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"R ", 1}, {" M", 1}, {"??", 2}, {"C ", 1}}));
}

// The report's children run in the checkout: what they are and what they
// see must come from neither the checkout nor an exported GIT_DIR.
TEST(DoctorCommandTest, GitIgnoresRelativePathEntriesExportedGitVariablesAndTheMonitor) {
  testing::gitrepo::Repo repo;
  repo.commitAll("first");
  testing::gitrepo::Repo other;
  const std::string marker = repo.tmp() + "/ran";
  const std::string script = "#!/bin/sh\necho ran >> '" + marker + "'\n";
  repo.write("git", script, 0755);
  repo.write("uname", script, 0755);
  repo.write("monitor.sh", script, 0755);
  repo.git({"config", "core.fsmonitor", repo.path("monitor.sh")});

  base::Environment env = processEnv()
                              .With("PATH", ".:" + processEnv().Get("PATH"))
                              .With("GIT_DIR", other.root() + "/.git")
                              .With("GIT_WORK_TREE", other.root());
  CommandOutput head = gitCommand(base::Context::Background(), env, repo.root(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(head.status) << head.status.error().message();
  EXPECT_EQ(base::TrimSpace(head.out), repo.head());
  CommandOutput status = gitCommand(base::Context::Background(), env, repo.root(), {"status", "--porcelain"});
  EXPECT_TRUE(status.status);
  CommandOutput uname = command(base::Context::Background(), env, repo.root(), "uname", {"-r"});
  EXPECT_TRUE(uname.status);
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto entries = childEnvironment(env);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "GIT_OPTIONAL_LOCKS=0"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "GIT_TERMINAL_PROMPT=0"), entries.end());
  for (const auto& e : entries) {
    if (e.starts_with("GIT_")) {
      EXPECT_TRUE(e == "GIT_OPTIONAL_LOCKS=0" || e == "GIT_TERMINAL_PROMPT=0") << e;
    }
  }
}

TEST(DoctorCommandTest, AFailingChildGivesWhatItPrintedAndItsError) {
  TempDir dir;
  WriteFile(dir / "fails", "#!/bin/sh\necho partial\nexit 3\n", 0755);
  CommandOutput out = command(base::Context::Background(), processEnv(), dir.path(), dir / "fails", {});
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.out, "partial\n");
  CommandOutput missing = command(base::Context::Background(), processEnv(), dir.path(), "no-such-program-here", {});
  EXPECT_FALSE(missing.status);
}

}  // namespace report_inputs_test
}  // namespace velmor::doctor
