// The built executable's entry: help, version, and how errors end it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace {

using velmor::testing::TempDir;

struct Ran {
  int status;
  std::string out, err;
};

// Runs the program with a private home and configuration directory.
Ran RunVelmor(const std::vector<std::string>& args) {
  TempDir home;
  auto env = velmor::base::CurrentEnvironment();
  env = velmor::base::EnvSet(env, "HOME", home.path());
  env = velmor::base::EnvSet(env, "VELMOR_CONFIG_DIR", home / "config");
  env = velmor::base::EnvWithoutPrefix(env, "VELMOR_SELECTED_PIN");
  velmor::base::Command cmd{.argv = {VELMOR_BIN}, .env = env};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.allow_exit_codes = true;
  cmd.timeout = std::chrono::seconds(60);
  auto res = velmor::base::Run(velmor::base::Context::Background(), cmd);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  if (!res) return {-1, "", ""};
  return {res->exit_code, res->stdout_data, res->stderr_data};
}

TEST(CLITest, HelpAndVersion) {
  Ran bare = RunVelmor({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with("# velmor\n\nReview code, run automatic agent reviews")) << bare.out;
  EXPECT_TRUE(bare.out.ends_with("\nAppend `--help` to any command for its arguments, flags, and input details.\n"));

  Ran help = RunVelmor({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.out);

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
  auto doc = velmor::base::JSON::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc.value("version", ""), velmor::build::kVersion);
  EXPECT_EQ(doc.value("commit", ""), velmor::build::kCommit);
  EXPECT_EQ(doc.value("buildDate", ""), velmor::build::kBuildTime);
  EXPECT_EQ(doc.value("pinSource", "x"), "");
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_TRUE(json.out.ends_with("}\n"));
}

TEST(CLITest, ErrorsArePrintedOnceAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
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
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
