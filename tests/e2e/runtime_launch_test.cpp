// The global command as the launcher of a checkout's pinned release,
// through the built executable: copies of it as the global command and as
// the release, and the stand-in release where a release must answer
// otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "watch/watch_paths.h"

namespace velmor::runtime_launch_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAPI = "http://127.0.0.1:9/api";
constexpr const char* kVersion = "2026.11.20.1";

class LauncherE2E : public ::testing::Test {
 protected:
  LauncherE2E() {
    env_.WithAPIURL(kAPI);
    global_ = env_ / ".local/bin/velmor";
    fs::create_directories(fs::path(global_).parent_path());
    fs::copy_file(testing::VelmorBinary(), global_);
    pin_ = repo_.path(".claude/skills/velmor-review/references/install.md");
    repo_.write(".claude/skills/velmor-review/references/install.md", std::string("## Select CLI release ") + kVersion + "\n");
  }

  testing::Outcome Launch(const std::vector<std::string>& args) const {
    return env_.Run(args, {.program = global_, .dir = repo_.root()});
  }

  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string global_, pin_;
};

TEST_F(LauncherE2E, RunsThePinnedReleaseAsItself) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  testing::InstallRelease(env_.Home(), kVersion, testing::VelmorBinary());
  auto where = watch::consentPaths(env_.Env(), kAPI, "default");
  ASSERT_TRUE(where);

  // The release knows itself by the path it was started as, so its watch
  // state is the runtime's own; the second run takes the verification it
  // kept and gives the same answer.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto status = Launch({"watch", "status", "--json", repo_.root()});
    ASSERT_EQ(status.status, 0) << status.err;
    auto doc = base::Parse(status.out);
    ASSERT_TRUE(doc && doc->is_object()) << status.out;
    EXPECT_EQ((*doc)["log"], where->dir + "/runtimes/" + kVersion + "/watch.log");
  }
  // What was kept names the opened files as the installation's check
  // spelt them, so that the next start can tell them unchanged from their
  // status alone.
  auto stamp = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    auto ns = [](const timespec& t) { return std::to_string(static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec); };
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           ns(st.st_mtim) + ":" + ns(st.st_ctim);
  };
  const std::string release = testing::ReleasePath(env_.Home(), kVersion);
  auto kept = base::Parse(testing::ReadFile(env_ / (std::string(".cache/velmor/runtime-releases/") + kVersion + ".json")));
  ASSERT_TRUE(kept && kept->is_object());
  EXPECT_EQ((*kept)["stamp"], stamp(release) + "/" + stamp(fs::path(release).parent_path() / "installation.json"));
  EXPECT_EQ((*kept)["probed"], true);

  auto version = Launch({"version"});
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("Selected by " + pin_ + "\n")) << version.out;

  // Outside the checkout the launcher runs the command itself.
  auto outside = env_.Run({"version"}, {.program = global_});
  EXPECT_FALSE(outside.out.starts_with("Selected by")) << outside.out;
}

TEST_F(LauncherE2E, TheReleasesExitStatusIsTheCommands) {
  testing::InstallStubRelease(env_.Home(), kVersion,
                              "case \"$1\" in runtime-info) printf '{\"protocol\":1}';; *) echo \"$*\"; exit 3;; esac\n");
  auto r = Launch({"whoami", "--json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "whoami --json\n");
}

TEST_F(LauncherE2E, RefusesAReleaseThatIsNotReadyOrDoesNotServeRuntimes) {
  const std::string requires_ = std::string("checkout requires Velmor ") + kVersion + " from " + pin_ +
                                "; install that verified release with self-update --side-by-side --version " + kVersion +
                                "\n";
  auto missing = Launch({"version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, requires_);

  // Verified and cached, then edited: the edit moves the file's change
  // time, so the kept verification no longer applies.
  const std::string exe = testing::InstallStubRelease(
      env_.Home(), kVersion, "case \"$1\" in runtime-info) printf '{\"protocol\":1}';; *) echo ran;; esac\n");
  EXPECT_EQ(Launch({"version"}).out, "ran\n");
  {
    std::ofstream(exe, std::ios::app) << "x";
  }
  auto edited = Launch({"version"});
  EXPECT_EQ(edited.status, 1);
  EXPECT_EQ(edited.err, requires_);
  EXPECT_EQ(edited.out, "");

  // Ready, but it answers the probe with another protocol.
  testing::InstallStubRelease(env_.Home(), kVersion, "printf '{\"protocol\":2}'\n");
  auto old = Launch({"version"});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err, exe + " does not support isolated versioned runtimes; update that repository's skill before "
                           "migrating its hooks\n");
}

}  // namespace
}  // namespace velmor::runtime_launch_e2e
