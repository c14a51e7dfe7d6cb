// watch diagnose through the command tree for a scratch user with an
// installer state in a manager home and routing files around a checkout.
#include "cmd/watch/diagnose.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/build_config.h"
#include "cmd/root.h"
#include "cmd/runtime.h"
#include "runtimeversion/runtimeversion.h"
#include "support/child_body.h"
#include "support/command_env.h"
#include "support/golden.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace diagnose_test {

// No test here starts a server at either address, so a run that exits 0 did not need an answer
// from the service.
constexpr const char* kService = "http://127.0.0.1:9/api";
constexpr const char* kRouted = "http://127.0.0.1:9/routed";

class WatchDiagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    runtimeversion::setInvokedAs(testing::TestExecutable());
    // Cleared so that a service set in the environment cannot decide the route;
    // TheFlagWinsOverTheRoutingFile sets it again for itself.
    env_.Set("VELMOR_API_URL", std::nullopt);
    // Resolved first because ExpectReport replaces the home by its text, and a path still holding
    // a symbolic link might not match the one in the output.
    home_ = std::filesystem::canonical(env_.Home()).string();
    manager_ = home_ + "/manager";
    dir_ = home_ + "/work/outer/a/b";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(manager_);
  }

  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // Splices both arguments into the JSON as they are: grants is a comma-separated list of objects
  // without brackets, and extra must bring its own leading comma. State("") writes version, api
  // and "grants":[].
  void State(const std::string& grants, const std::string& extra = "") {
    testing::WriteFile(manager_ + "/state.json", std::string(R"({"version":1,"api":")") + kService + "\"" + extra +
                                                     R"(,"grants":[)" + grants + "]}");
  }

  // Builds a new command tree for each call, so flag values parsed by one run cannot leak into the
  // next.
  testing::Outcome Run(std::vector<std::string> args) {
    std::vector<std::string> full = {"watch", "diagnose", "--manager-home", manager_};
    full.insert(full.end(), args.begin(), args.end());
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, full, env_);
  }

  void ExpectReport(const std::string& golden, std::vector<std::string> args) {
    auto got = Run(std::move(args));
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    // The executable, the home and the default service differ between machines and builds, so
    // placeholders take their place before the comparison.
    auto exe = executablePath(env_.Env());
    ASSERT_TRUE(exe);
    testing::ExpectGolden("watch_diagnose/" + golden, got.out,
                          {{*exe, "{{EXECUTABLE}}"}, {home_, "{{HOME}}"}, {build::kDefaultAPIURL, "{{DEFAULT_API_URL}}"}});
  }

  testing::CommandEnv env_;
  std::string home_, manager_, dir_;
};

TEST_F(WatchDiagnose, AGlobalGrantApprovesTheServiceARoutingFileChose) {
  State(std::string(R"({"scope":"global","api":")") + kRouted + R"(","approvedAt":"2026-01-02T03:04:05Z"},)" +
        R"({"scope":"repository","api":")" + kService + R"(","repo":"/elsewhere","agents":["claude"]})");
  // The file lies two levels above dir_ (work/outer against work/outer/a/b), so it is found only
  // by climbing, and the only global grant is for the service it names.
  testing::WriteFile(home_ + "/work/outer/.velmor.env",
                     std::string("VELMOR_API_URL=") + kRouted + "\nVELMOR_PROFILE=\" Work \"\n");
  env_.Set("VELMOR_TOKEN", "inherited");
  ExpectReport("routed_global.json", {"--agent", "codex", dir_});
}

TEST_F(WatchDiagnose, AGrantForAnotherRepositoryIsNoApproval) {
  // The service matches the installation's own, but the grant is for /elsewhere and not for dir_.
  State(std::string(R"({"scope":"repository","api":")") + kService +
            R"(","repo":"/elsewhere","agents":["claude"],"approvedAt":"2026-01-02T03:04:05Z"})",
        std::string(R"(,"credentialDirs":{")") + kService + R"(":"/installer/config"})");
  // An empty token in the file hides the inherited one.
  testing::WriteFile(dir_ + "/.velmor.env", "VELMOR_TOKEN=\nVELMOR_CONFIG_DIR=\n");
  env_.Set("VELMOR_TOKEN", "inherited");
  ExpectReport("other_repository.json", {dir_});
}

TEST_F(WatchDiagnose, TheFlagWinsOverTheRoutingFile) {
  State("");
  testing::WriteFile(home_ + "/work/outer/.velmor.env", std::string("VELMOR_API_URL=") + kRouted + "\n");
  env_.Set("VELMOR_API_URL", "http://127.0.0.1:9/process");
  // Three sources name a service here: the flag, the process environment and the routing file. The
  // flag's value also carries two extra slashes at its end.
  ExpectReport("flag_service.json", {"--api-url", std::string(kService) + "//", dir_});
}

TEST_F(WatchDiagnose, Failures) {
  // Has to run before the first State call, while the manager home is still without a state.json.
  auto none = Run({dir_});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "read manager state: open " + manager_ + "/state.json: no such file or directory\n");

  State("");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--agent", "gemini", dir_}, "agent must be claude or codex"},
      {{dir_, dir_}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err + "\n");
  }
  // A managed installation serves its own service only.
  State("", R"(,"managed":{"agents":["claude"]},"credentialDirs":{")" + std::string(kService) + R"(":"/managed"})");
  // The state holds a credential directory for kService alone, so asking for kRouted finds none to
  // use and fails.
  auto managed = Run({"--api-url", kRouted, dir_});
  EXPECT_EQ(managed.status, 1);
  EXPECT_EQ(managed.err, "invalid managed Velmor credential directory\n");
}

}  // namespace diagnose_test
}  // namespace velmor::cmd
