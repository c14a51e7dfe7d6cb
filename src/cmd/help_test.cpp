#include "cmd/help.h"

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/root.h"
#include "cmd/version.h"

namespace velmor::cmd {
namespace {

const std::string kGlobalFlags = fmt::format(
    "## Global flags\n\n"
    "| Flag | Type | Default | Required | Description |\n"
    "| --- | --- | --- | --- | --- |\n"
    "| `--api-url` | `string` | `` | no | SaaS API endpoint (default: {}) |\n"
    "| `--profile` | `string` | `` | no | credential profile (default: selected profile or default) |\n"
    "\n",
    build::kDefaultAPIURL);

std::string RunRoot(const cli::Args& args) {
  auto root = NewRootCommand();
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  auto st = root->ExecuteContext(base::Context::Background(), args);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(err.str(), "");
  return out.str();
}

TEST(MarkdownHelpTest, VersionCommand) {
  EXPECT_EQ(RunRoot({"version", "--help"}),
            "# velmor version\n\n"
            "Print the velmor version\n\n"
            "## Usage\n\n```sh\nvelmor version [flags]\n```\n\n"
            "## Flags\n\n"
            "| Flag | Type | Default | Required | Description |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| `--format` | `string` | `text` | no | output format: text or json |\n"
            "| `--help, -h` | `bool` | `false` | no | help for version |\n"
            "\n" +
                kGlobalFlags);
}

TEST(MarkdownHelpTest, HelpCommand) {
  const std::string want =
      "# velmor help\n\n"
      "Help provides help for any command in the application.\n"
      "Simply type velmor help [path to command] for full details.\n\n"
      "## Usage\n\n```sh\nvelmor help [command] [flags]\n```\n\n"
      "## Flags\n\n"
      "| Flag | Type | Default | Required | Description |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| `--help, -h` | `bool` | `false` | no | help for help |\n"
      "\n" +
      kGlobalFlags;
  EXPECT_EQ(RunRoot({"help", "--help"}), want);
  EXPECT_EQ(RunRoot({"help", "help"}), want);
  // "help version" shows the same as "version --help".
  EXPECT_EQ(RunRoot({"help", "version"}), RunRoot({"version", "--help"}));
}

TEST(MarkdownHelpTest, RootListsOnlyVisibleCommands) {
  const std::string root_head = fmt::format(
      "# velmor\n\n"
      "Review code, run automatic agent reviews, and publish private adversaries.\n\n"
      "Run velmor review for your changes, or velmor ziruvovod --help to create and\n"
      "publish adversaries. Install and configure agent hooks with the Node manager:\n"
      "npx @brastwick/velmor install.\n\n"
      "Use velmor upgrade to update the CLI through its installation manager.\n"
      "Each command's --help shows its own commands, flags and examples.\n\n"
      "## Usage\n\n```sh\nvelmor [flags]\n```\n\n"
      "## Examples\n\n```sh\nvelmor review\nvelmor review --base main\nvelmor ziruvovod init\nvelmor upgrade --check\n```\n\n"
      "## Flags\n\n"
      "| Flag | Type | Default | Required | Description |\n"
      "| --- | --- | --- | --- | --- |\n"
      "| `--api-url` | `string` | `` | no | SaaS API endpoint (default: {}) |\n"
      "| `--help, -h` | `bool` | `false` | no | help for velmor |\n"
      "| `--profile` | `string` | `` | no | credential profile (default: selected profile or default) |\n"
      "| `--version, -v` | `bool` | `false` | no | version for velmor |\n"
      "\n"
      "## Commands\n\n",
      build::kDefaultAPIURL);
  const std::string tail = "\nAppend `--help` to any command for its arguments, flags, and input details.\n";

  std::string help = RunRoot({"--help"});
  EXPECT_EQ(RunRoot({}), help);  // the root has no run step
  ASSERT_TRUE(help.starts_with(root_head)) << help;
  ASSERT_TRUE(help.ends_with(tail)) << help;
  std::string list = help.substr(root_head.size(), help.size() - root_head.size() - tail.size());

  const std::set<std::string> listed = {"login",   "logout",  "notices",   "upgrade", "status",  "support",
                                        "version", "whoami",  "ziruvovod", "review",  "finding", "help"};
  std::vector<std::string> names;
  for (const auto& line : base::Split(base::TrimSuffix(list, "\n"), "\n")) {
    ASSERT_TRUE(line.starts_with("- `velmor ")) << line;
    names.push_back(line.substr(10, line.find('`', 10) - 10));
    EXPECT_TRUE(listed.contains(names.back())) << line;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "version"), names.end());
  EXPECT_NE(list.find("- `velmor help` \u2014 Help about any command\n"), std::string::npos);
}

TEST(MarkdownHelpTest, TablesEscapeAndSkipHiddenFlags) {
  cli::Command root("tool", "Tool");
  root.SetHelpFunc(writeMarkdownHelp);
  std::ostringstream out;
  root.SetOut(&out);
  auto& sub = root.AddCommand("sub ARG", "  Sub  \n");
  sub.aliases = {"s", "sb"};
  sub.example = "\n  tool sub x\n";
  sub.Flags().String("pipe", "p", "a|b", "one | two\nthree");
  sub.Flags().Bool("secret", "", false, "hidden");
  ASSERT_TRUE(sub.Flags().MarkHidden("secret").has_value());
  ASSERT_TRUE(sub.Flags().MarkRequired("pipe").has_value());
  auto& quiet = sub.AddCommand("quiet", "Quiet");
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

TEST(ConfigureCommandHelpTest, HidesAndNamesOnlyExistingCommands) {
  cli::Command root("velmor");
  for (const char* name : {"watch", "profile", "review", "task", "agent-hook"}) root.AddCommand(name);
  auto* watch = root.FindChild("watch");
  watch->AddCommand("hook");
  auto* task = root.FindChild("task");
  task->AddCommand("submit HANDLE");
  task->AddCommand("respond HANDLE");
  task->AddCommand("other", "Keep me");

  configureCommandHelp(root);

  EXPECT_TRUE(root.FindChild("watch")->hidden);
  EXPECT_TRUE(root.FindChild("profile")->hidden);
  EXPECT_FALSE(root.FindChild("review")->hidden);
  EXPECT_EQ(root.Commands().size(), 5u);  // nothing created for absent names
  EXPECT_EQ(watch->FindChild("hook")->short_, "Process watcher lifecycle hook JSON from stdin");
  EXPECT_EQ(watch->Commands().size(), 1u);
  EXPECT_EQ(root.FindChild("agent-hook")->short_, "Process an installed agent lifecycle hook from JSON on stdin");
  const auto* submit = task->FindChild("submit");
  EXPECT_EQ(submit->short_, "Upload the current source and start review for the existing task");
  EXPECT_EQ(submit->long_,
            "Upload the current source and start review for the existing task. Use the HANDLE returned by prepare and "
            "the same --profile and --api-url. Preserve the handle across retries and resumed sessions.");
  const auto* respond = task->FindChild("respond");
  EXPECT_EQ(respond->short_, "Read a JSON response array from stdin and deliver feedback for Quick findings");
  EXPECT_TRUE(respond->long_.starts_with("Read one JSON array from stdin and deliver a response"));
  EXPECT_TRUE(respond->example.starts_with("velmor task respond HANDLE <<'JSON'\n["));
  EXPECT_EQ(task->FindChild("other")->short_, "Keep me");
}

}  // namespace
}  // namespace velmor::cmd
