// The whole command tree: every command's help, kept as golden files.
#include <gtest/gtest.h>

#include <functional>

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/root.h"
#include "support/command_env.h"
#include "support/golden.h"
#include "support/run_root.h"

namespace velmor::cmd {
namespace {

// Every command of the tree, parents before children, the automatic help
// command included.
std::vector<std::vector<std::string>> CommandPaths() {
  auto root = NewRootCommand();
  root->InitDefaultHelpCmd();
  std::vector<std::vector<std::string>> paths;
  std::function<void(const cli::Command&, std::vector<std::string>)> walk = [&](const cli::Command& c,
                                                                                 std::vector<std::string> path) {
    paths.push_back(path);
    for (const cli::Command* child : c.Commands()) {
      auto next = path;
      next.push_back(child->Name());
      walk(*child, next);
    }
  };
  walk(*root, {});
  return paths;
}

TEST(CommandTreeTest, HelpOfEveryCommandMatchesItsGoldenFile) {
  testing::CommandEnv env;
  for (const auto& path : CommandPaths()) {
    std::string name = "velmor";
    for (const auto& word : path) name += "_" + word;
    SCOPED_TRACE(name);
    auto args = path;
    args.push_back("--help");
    auto root = NewRootCommand();
    auto got = testing::ExecuteRoot(*root, args, env);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    testing::ExpectGolden("help/" + name + ".md", got.out,
                          {{std::string(build::kDefaultAPIURL), "{{DEFAULT_API_URL}}"}});
  }
}

}  // namespace
}  // namespace velmor::cmd
