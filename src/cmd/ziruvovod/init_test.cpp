/*
 * Runs the init command through a CommandEnv and judges it by exit status, by both output streams
 * and by the files it leaves behind. Each test makes its own environment, so projects from one
 * cannot disturb another.
 */
#include "cmd/ziruvovod/init.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace init_test {

namespace fs = std::filesystem;
using velmor::testing::CommandEnv;
using velmor::testing::Outcome;

// The printed cd line, run by bash, lands in the project even when the
// path holds a quote; nothing of the publishing wiring is created.
TEST(ZiruvovodInit, PrintedCdLineEntersTheProject) {
  CommandEnv env;
  // The path holds a space as well as a quote, so a cd line printed without quoting would not work
  // in bash.
  Outcome o = env.Run({"ziruvovod", "init", "my-ziruvovod", "--path", "it's here"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string project = env / "it's here/my-ziruvovod";
  ASSERT_TRUE(fs::exists(project + "/ziruvovod.yaml"));
  std::string cd;
  for (const std::string& line : base::Split(o.out, "\n")) {
    if (line.starts_with("  cd ")) cd = line;
  }
  // Without a cd line the script would only report its starting directory, so stop here.
  ASSERT_FALSE(cd.empty()) << o.out;
  // The script goes into a file so that bash reads the printed line as it stands, not through the
  // quoting of the std::system string.
  velmor::testing::WriteFile(env / "enter.sh", cd + "\npwd > \"$1\"\n", 0644);
  ASSERT_EQ(std::system(("bash '" + (env / "enter.sh") + "' '" + (env / "pwd.txt") + "'").c_str()), 0);
  EXPECT_EQ(velmor::testing::ReadFile(env / "pwd.txt"), project + "\n");
  EXPECT_TRUE(o.out.ends_with("  velmor ziruvovod push my-ziruvovod:0.0.1\n")) << o.out;
  EXPECT_FALSE(fs::exists(env / ".local/share/velmor"));
  EXPECT_FALSE(fs::exists(env / ".cache/velmor"));
}

TEST(ZiruvovodInit, Refusals) {
  CommandEnv env;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ziruvovod", "init"}, "accepts 1 arg(s), received 0"},
      {{"ziruvovod", "init", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"ziruvovod", "init", "Upper"}, R"(project name "Upper" must be a normalized lowercase npm package name)"},
      {{"ziruvovod", "init", "x", "--sdk", "rust"}, R"(unsupported SDK "rust"; supported SDKs: typescript)"},
      {{"ziruvovod", "init", "a/b", "--path", "p"}, "use either a simple name with --path"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = env.Run(args);
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Two processes race for one destination: exactly one creates it.
TEST(ZiruvovodInit, RacingProcessesOneWins) {
  CommandEnv env;
  Outcome a, b;
  std::thread ta([&] { a = env.Run({"ziruvovod", "init", "raced"}); });
  std::thread tb([&] { b = env.Run({"ziruvovod", "init", "raced"}); });
  // Both threads write their outcome by reference, so both must be joined before a and b are read.
  ta.join();
  tb.join();
  // Adds two booleans: 0 would mean neither run created the project, 2 that both claim to have.
  EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.err << b.err;
  // Which run wins depends on timing, so the loser is picked by its status.
  const Outcome& lost = a.status == 0 ? b : a;
  EXPECT_EQ(lost.err, "destination already exists: raced\n");
  EXPECT_TRUE(fs::exists(env / "raced/package.json"));
}

}  // namespace init_test
}  // namespace velmor::cmd
