// The built executable's entry: help, version, and how errors end it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "support/command_env.h"
#include "support/golden.h"

namespace {

using Ran = velmor::testing::Outcome;

// Runs the built executable in a test environment and compares its exit status, standard output
// and standard error with exact texts. RunVelmor makes a fresh environment for each call, so
// nothing carries over between runs. The launcher test keeps one environment instead, because it
// compares runs that have to share the same home and settings.
Ran RunVelmor(const std::vector<std::string>& args) {
  velmor::testing::CommandEnv env;
  return env.Run(args);
}

TEST(CLITest, HelpAndVersion) {
  Ran bare = RunVelmor({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  // The default API URL depends on the build, so a placeholder represents it in the golden text.
  velmor::testing::ExpectGolden("help/velmor.md", bare.out,
                                {{std::string(velmor::build::kDefaultAPIURL), "{{DEFAULT_API_URL}}"}});

  Ran help = RunVelmor({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.out);

  // Built from the same constants as the program, so the expected line holds for any version or
  // commit.
  const std::string version_line = fmt::format("velmor {} (commit {}, built {})\n", velmor::build::kVersion,
                                               velmor::build::kCommit, velmor::build::kBuildTime);
  for (const char* flag : {"-v", "--version"}) {
    Ran v = RunVelmor({flag});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, version_line);
    EXPECT_EQ(v.err, "");
  }

  Ran json = RunVelmor({"version", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // Parsing with exceptions off gives a discarded value on bad input, which the object check then
  // reports.
  auto doc = velmor::base::JSON::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc.value("version", ""), velmor::build::kVersion);
  EXPECT_EQ(doc.value("commit", ""), velmor::build::kCommit);
  EXPECT_EQ(doc.value("buildDate", ""), velmor::build::kBuildTime);
  // The fallback x tells a missing field from one that is present and empty; only the latter
  // passes.
  EXPECT_EQ(doc.value("pinSource", "x"), "");
  // Four fields are checked above and the fifth only counted, so adding or dropping a field fails
  // here.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_TRUE(json.out.ends_with("}\n"));
}

TEST(CLITest, ErrorsArePrintedOnceAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The misspelled verison is close enough to version to get a suggestion, while bogus gets the
  // bare error.
  const std::vector<Case> cases = {
      {{"bogus"}, "unknown command \"bogus\" for \"velmor\"\n"},
      {{"verison"}, "unknown command \"verison\" for \"velmor\"\n\nDid you mean this?\n\tversion\n\n"},
      {{"version", "--nope"}, "unknown flag: --nope\n"},
      {{"version", "--format", "yaml"}, "unsupported format \"yaml\"; use text or json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran r = RunVelmor(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole text is compared, so a message printed twice would fail.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CLITest, TheGlobalCommandRunsUnpinnedCommandsInPlace) {
  velmor::testing::CommandEnv env;
  env.WithAPIURL("http://127.0.0.1:9");
  const std::string global = env / ".local/bin/velmor";
  // mkdir makes a single level, so .local must already exist in the test home and bin must not.
  ASSERT_EQ(::mkdir((env / ".local/bin").c_str(), 0700), 0);
  // The link leads to the same binary; what differs is the path it is started by.
  ASSERT_EQ(::symlink(velmor::testing::VelmorBinary(), global.c_str()), 0);
  const std::string repo = env / "repo";
  auto init = velmor::base::Run(velmor::base::Context::Background(),
                                {.argv = {"git", "init", "-q", repo}, .env = env.Environment()});
  ASSERT_TRUE(init) << init.error().message();

  // Outside Git and in a worktree without a pin, the launcher looks the
  // command up and then runs it here: the same output as the build's own
  // executable, flags and all.
  const std::vector<std::vector<std::string>> lines = {
      {"version", "--format", "json"}, {"whoami", "--format", "json"}, {"--profile", "Work", "whoami"},
      {"help", "whoami"},              {"verison"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // One direct run is the reference for both directories. The misspelled command makes the
    // comparison cover a failing lookup as well, with its status and error text.
    Ran direct = env.Run(args);
    for (const std::string& dir : {env.Home(), repo}) {
      Ran launched = env.Run(args, {.program = global, .dir = dir});
      EXPECT_EQ(launched.status, direct.status);
      EXPECT_EQ(launched.out, direct.out);
      EXPECT_EQ(launched.err, direct.err);
    }
  }
}

}  // namespace
