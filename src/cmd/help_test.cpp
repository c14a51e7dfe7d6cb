/*
 * Checks the Markdown help pages and the step that fills in help texts. Some tests run the real
 * root command and compare pages with golden files or with each other; others build small trees by
 * hand, so that escaping, hiding and missing commands can be checked exactly. Output is captured
 * either by the shared run helper or by a string stream set on the root.
 */
#include "cmd/help.h"

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/all_rows_fixture.h"
#include "cmd/root.h"
#include "support/command_env.h"
#include "support/golden.h"
#include "support/run_root.h"

namespace velmor::cmd {
namespace {

// Builds a fresh environment and root for each call, so two calls in one comparison share no
// command state. The expectations are non-fatal: after a failed status or unexpected error output
// the captured text is still returned and compared.
std::string RunRoot(const cli::Args& args) {
  testing::CommandEnv env;
  auto root = NewRootCommand(env.Env());
  auto got = testing::ExecuteRoot(*root, args, env);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  return got.out;
}

// The default API URL depends on the build, so it is paired with a placeholder for the golden
// comparison.
const std::vector<testing::GoldenValue> kHelpBuildValues = {{std::string(build::kDefaultAPIURL), "{{DEFAULT_API_URL}}"}};

TEST(MarkdownHelpTest, HelpCommandShowsTheHelpOfItsTopic) {
  testing::ExpectGolden("help/velmor_help.md", RunRoot({"help", "help"}), kHelpBuildValues);
  EXPECT_EQ(RunRoot({"help", "--help"}), RunRoot({"help", "help"}));
  EXPECT_EQ(RunRoot({"help", "version"}), RunRoot({"version", "--help"}));
  testing::ExpectGolden("help/velmor_version.md", RunRoot({"help", "version"}), kHelpBuildValues);
}

TEST(MarkdownHelpTest, RootWithoutACommandPrintsItsHelp) {
  std::string help = RunRoot({"--help"});
  EXPECT_EQ(RunRoot({}), help);  // the root has no run step
  testing::ExpectGolden("help/velmor.md", help, kHelpBuildValues);
}

TEST(MarkdownHelpTest, RootListsOnlyTheVisibleCommandsOfTheTable) {
  auto root = all_rows::Tree();
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_TRUE(root->Execute({"--help"}));
  const std::string help = out.str();
  const std::string head = "\n## Commands\n\n";
  const std::string tail = "\nAppend `--help` to any command for its arguments, flags, and input details.\n";
  size_t at = help.find(head);
  ASSERT_NE(at, std::string::npos) << help;
  ASSERT_TRUE(help.ends_with(tail)) << help;
  // The head and tail strings both start with a line break, and the one opening the tail is the
  // blank line after the list. What remains is the list lines alone, the last still ending in its
  // own line break.
  std::string list = help.substr(at + head.size(), help.size() - at - head.size() - tail.size());

  std::vector<std::string> names;
  // The final line break is trimmed first; otherwise splitting would yield an empty last entry and
  // fail the prefix check.
  for (const auto& line : base::Split(base::TrimSuffix(list, "\n"), "\n")) {
    ASSERT_TRUE(line.starts_with("- `velmor ")) << line;
    // The prefix "- `velmor " is 10 characters long. For "- `velmor help`" the closing backtick is
    // at 14, so 4 characters are taken: "help".
    names.push_back(line.substr(10, line.find('`', 10) - 10));
  }
  // In alphabetical order, because the comparison also checks the sorting of the list.
  const std::vector<std::string> listed = {"finding", "help",    "login",   "logout", "notices",  "review",
                                           "status",  "support", "upgrade", "version", "whoami", "ziruvovod"};
  EXPECT_EQ(names, listed);
  EXPECT_NE(list.find("- `velmor help` \u2014 Help about any command\n"), std::string::npos);
  // Hidden commands still answer --help.
  std::ostringstream watch;
  // A second stream keeps this page apart from the root page already captured.
  root->SetOut(&watch);
  ASSERT_TRUE(root->Execute({"watch", "--help"}));
  EXPECT_TRUE(watch.str().starts_with("# velmor watch\n")) << watch.str();
}

TEST(MarkdownHelpTest, TablesEscapeAndSkipHiddenFlags) {
  cli::Command root("tool", "Tool");
  root.SetHelpFunc(writeMarkdownHelp);
  std::ostringstream out;
  root.SetOut(&out);
  // The argument placeholder belongs to the usage line only: the expected title is "tool sub",
  // while usage shows "tool sub ARG [flags]". The padded short text checks that the description is
  // trimmed.
  auto& sub = root.AddCommand("sub ARG", "  Sub  \n");
  sub.aliases = {"s", "sb"};
  sub.example = "\n  tool sub x\n";
  // The default and the description both contain a pipe and the description also a line break, so
  // one row exercises every replacement in two different cells.
  sub.Flags().String("pipe", "p", "a|b", "one | two\nthree");
  sub.Flags().Bool("secret", "", false, "hidden");
  ASSERT_TRUE(sub.Flags().MarkHidden("secret").has_value());
  ASSERT_TRUE(sub.Flags().MarkRequired("pipe").has_value());
  auto& quiet = sub.AddCommand("quiet", "Quiet");
  // With its only child hidden, sub is expected to print the Commands heading and the closing hint
  // with no entries between them.
  quiet.hidden = true;
  quiet.run = [](cli::Command&, const cli::Args&) -> base::Status { return {}; };

  ASSERT_TRUE(root.Execute({"sub", "--help"}).has_value());
  EXPECT_EQ(out.str(),
            "# tool sub\n\n"
            "Sub\n\n"
            "## Usage\n\n```sh\ntool sub ARG [flags]\n```\n\n"
            "Aliases: `s`, `sb`\n\n"
            "## Examples\n\n```sh\ntool sub x\n```\n\n"
            "## Flags\n\n"
            "| Flag | Type | Default | Required | Description |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| `--help, -h` | `bool` | `false` | no | help for sub |\n"
            "| `--pipe, -p` | `string` | `a\\|b` | yes | one \\| two<br>three |\n"
            "\n"
            "## Commands\n\n"
            "\nAppend `--help` to any command for its arguments, flags, and input details.\n");
}

// Uses a deliberately incomplete tree: some configured names exist, others do not, and one task
// sub-command has no configured text. That shows missing names are skipped and unrelated texts
// survive.
TEST(ConfigureCommandHelpTest, HidesAndNamesOnlyExistingCommands) {
  cli::Command root("velmor");
  for (const char* name : {"watch", "profile", "review", "task", "agent-hook"}) root.AddCommand(name);
  auto* watch = root.FindChild("watch");
  watch->AddCommand("hook");
  auto* task = root.FindChild("task");
  // Declared with an argument, yet the configured texts must still reach it, since the match is on
  // the command's name alone.
  task->AddCommand("submit HANDLE");
  task->AddCommand("respond HANDLE");
  task->AddCommand("other", "Keep me");

  // Covers a hidden row with a command, a visible row, and a hidden row whose command is absent
  // from the tree.
  const CommandRow rows[] = {{.name = "watch", .hidden = true},
                             {.name = "profile", .hidden = true},
                             {.name = "review"},
                             {.name = "absent", .hidden = true}};
  configureCommandHelp(root, rows);

  EXPECT_TRUE(root.FindChild("watch")->hidden);
  EXPECT_TRUE(root.FindChild("profile")->hidden);
  EXPECT_FALSE(root.FindChild("review")->hidden);
  EXPECT_EQ(root.Commands().size(), 5u);  // nothing created for absent names
  EXPECT_EQ(watch->FindChild("hook")->short_, "Process watcher lifecycle hook JSON from stdin");
  EXPECT_EQ(watch->Commands().size(), 1u);
  // "watch findings respond" and "watch respond" name commands this tree
  // lacks: the deepest command that exists keeps its own text.
  EXPECT_EQ(watch->short_, "");
  EXPECT_EQ(root.FindChild("agent-hook")->short_, "Process an installed agent lifecycle hook from JSON on stdin");
  const auto* submit = task->FindChild("submit");
  EXPECT_EQ(submit->short_, "Upload the current source and start review for the existing task");
  EXPECT_EQ(submit->long_,
            "Upload the current source and start review for the existing task. Use the HANDLE returned by prepare and "
            "the same --profile and --api-url. Preserve the handle across retries and resumed sessions.");
  const auto* respond = task->FindChild("respond");
  // The short text still comes from the shared table, while the long text and example checked next
  // are respond's own replacements.
  EXPECT_EQ(respond->short_, "Read a JSON response array from stdin and deliver feedback for Quick findings");
  EXPECT_TRUE(respond->long_.starts_with("Read one JSON array from stdin and deliver a response"));
  EXPECT_TRUE(respond->example.starts_with("velmor task respond HANDLE <<'JSON'\n["));
  EXPECT_EQ(task->FindChild("other")->short_, "Keep me");
}

}  // namespace
}  // namespace velmor::cmd
