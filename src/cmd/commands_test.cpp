// The command table and the whole command tree built from it.
#include "cmd/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/all_rows_fixture.h"
#include "cmd/root.h"
#include "support/command_env.h"
#include "support/golden.h"
#include "support/run_root.h"

namespace velmor::cmd {
namespace {

// Every command of a tree, parents before children, the automatic help
// command included.
std::vector<cli::Command*> TreeCommands(cli::Command& root) {
  // The help command joins the root's children only through this call, so it has to come before
  // the walk or the walk would miss it.
  root.InitDefaultHelpCmd();
  std::vector<cli::Command*> all;
  // A std::function is used because the lambda calls itself by name; it is captured by reference,
  // so it must outlive the recursion started below.
  std::function<void(cli::Command&)> walk = [&](cli::Command& c) {
    all.push_back(&c);
    for (cli::Command* child : c.Commands()) walk(*child);
  };
  walk(root);
  return all;
}

// The comparison with the full table runs one way: a row of this table must exist there with equal
// traits, but a row found only in the full table is not reported here.
TEST(CommandTableTest, RowsBuildTheirCommandsWithTheTraitsOfTheFullTable) {
  auto root = NewRootCommand(base::Environment());
  std::set<std::string_view> names;
  for (const CommandRow& row : commandTable()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "two rows";
    ASSERT_NE(row.factory, nullptr);
    cli::Command* cmd = root->FindChild(row.name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->Name(), row.name);
    EXPECT_EQ(cmd->hidden, row.hidden);
    const auto& full = all_rows::Rows();
    auto same = std::find_if(full.begin(), full.end(), [&](const CommandRow& r) { return r.name == row.name; });
    ASSERT_NE(same, full.end()) << "no row in the full table";
    EXPECT_TRUE(all_rows::SameTraits(row, *same));
  }
  // The table is the root's whole list, in order, then the help command.
  root->InitDefaultHelpCmd();
  auto children = root->Commands();
  // This stops the test on a wrong count because the next loop indexes children by table position.
  // With three rows, four children are expected, the fourth being the help command.
  ASSERT_EQ(children.size(), commandTable().size() + 1);
  for (size_t i = 0; i < commandTable().size(); ++i) EXPECT_EQ(children[i]->Name(), commandTable()[i].name);
  EXPECT_EQ(children.back(), root->HelpCommand());
}

TEST(CommandTableTest, EveryCommandHasHelpAndNoNameOrShorthandTwice) {
  auto root = NewRootCommand(base::Environment());
  for (cli::Command* cmd : TreeCommands(*root)) {
    SCOPED_TRACE(cmd->CommandPath());
    EXPECT_FALSE(cmd->Name().empty());
    EXPECT_FALSE(cmd->short_.empty()) << "no short help";

    std::map<std::string, std::string> words;  // name or alias -> command
    for (const cli::Command* child : cmd->Commands()) {
      // The lambda returns a temporary vector, which the range-for keeps alive for the whole loop.
      // A child whose alias repeats its own name is reported too.
      for (const std::string& word : [&] {
             std::vector<std::string> w = child->aliases;
             w.push_back(child->Name());
             return w;
           }()) {
        // On a duplicate, emplace leaves the first entry in place and returns an iterator to it,
        // so the message can name both the earlier owner and this child.
        auto [it, fresh] = words.emplace(word, child->Name());
        EXPECT_TRUE(fresh) << word << " names both " << it->second << " and " << child->Name();
      }
    }

    // Every flag the command accepts: its own, its persistent ones and
    // those of its ancestors, none sharing a name or shorthand.
    std::vector<const cli::Flag*> flags;
    for (const cli::Flag* f : cmd->Flags().All()) flags.push_back(f);
    // The climb starts at the command itself, not its parent, so its own persistent flags are
    // checked against its local ones as well as against those inherited from above.
    for (const cli::Command* c = cmd; c != nullptr; c = c->Parent()) {
      for (const cli::Flag* f : const_cast<cli::Command*>(c)->PersistentFlags().All()) flags.push_back(f);
    }
    std::set<std::string> flagNames, shorthands;
    for (const cli::Flag* f : flags) {
      EXPECT_TRUE(flagNames.insert(f->name).second) << "--" << f->name << " twice";
      if (!f->shorthand.empty()) {
        EXPECT_TRUE(shorthands.insert(f->shorthand).second) << "-" << f->shorthand << " twice";
      }
      EXPECT_FALSE(f->usage.empty()) << "--" << f->name << " without usage";
    }
    // The framework's own -h and -v must stay free where it adds them.
    if (!flagNames.contains("help")) {
      EXPECT_FALSE(shorthands.contains("h"));
    }
    // The shorthand -v is reserved only on a root that has a version and no version flag of its
    // own; subcommands may use it.
    if (!cmd->HasParent() && !cmd->version.empty() && !flagNames.contains("version")) {
      EXPECT_FALSE(shorthands.contains("v"));
    }
  }
}

TEST(CommandTableTest, HelpOfEveryCommandMatchesItsGoldenFile) {
  testing::CommandEnv env;
  // This tree only supplies the paths. Each command is then run on a fresh root, so flag values
  // parsed in one run cannot reach the next.
  auto tree = NewRootCommand(env.Env());
  for (cli::Command* cmd : TreeCommands(*tree)) {
    const std::string path = cmd->CommandPath();
    SCOPED_TRACE(path);
    // The path starts with the root's own name, which is not an argument. A path of "root finding
    // get" becomes finding, get, --help, and the root alone becomes just --help.
    auto args = base::Fields(path);
    args.erase(args.begin());
    args.push_back("--help");
    auto root = NewRootCommand(env.Env());
    auto got = testing::ExecuteRoot(*root, args, env);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    std::string file = path;
    std::replace(file.begin(), file.end(), ' ', '_');
    // The golden name is the path with underscores for blanks. The default API URL is paired with
    // a placeholder because it comes from the build configuration and would tie the golden files
    // to one build.
    testing::ExpectGolden("help/" + file + ".md", got.out, {{std::string(build::kDefaultAPIURL), "{{DEFAULT_API_URL}}"}});
  }
}

TEST(CommandTableTest, HooksOfARowDecideWhichOfTheRootsRun) {
  auto root = all_rows::Tree();
  std::vector<std::string> ran;
  // The root's real hooks are replaced by recorders, so the cases observe which hook the framework
  // picks without doing the real pre-run's work.
  root->persistent_pre_run = [&ran](cli::Command&, const cli::Args&) -> base::Status {
    ran.push_back("pre");
    return base::Ok();
  };
  root->persistent_post_run = [&ran](cli::Command&, const cli::Args&) -> base::Status {
    ran.push_back("post");
    return base::Ok();
  };
  struct Case {
    cli::Args args;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {{"whoami"}, {"pre", "post"}},
      {{"finding", "get"}, {"pre", "post"}},
      {{"version"}, {"post"}},
      {{"runtime-info"}, {"post"}},
      {{"upgrade"}, {}},
      {{"mdm", "enroll"}, {}},
      {{"notices"}, {"pre"}},
      {{"doctor"}, {"doctor", "post"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ran.clear();
    // Both records outlive a single case, so both are cleared; otherwise hooks of the previous
    // command would show up in this one.
    all_rows::OwnHooksRun().clear();
    ASSERT_TRUE(root->Execute(c.args));
    // The commands' own hooks are put first, then the root's. The joined list shows which hooks
    // ran, but not how an own hook was ordered against one of the root's.
    std::vector<std::string> got = all_rows::OwnHooksRun();
    got.insert(got.end(), ran.begin(), ran.end());
    EXPECT_EQ(got, c.ran);
  }
}

TEST(CommandTableTest, PublishingGoesToTheDirectChildrenTheRowNames) {
  auto root = all_rows::Tree();
  struct Case {
    cli::Args args;
    bool wired;
  };
  // The parent is false while pack and push are true, so the trait covers children only, and init
  // shows the exception list at work. The empty argument list finds the root, which has no row.
  const std::vector<Case> cases = {
      {{"ziruvovod", "pack"}, true},  {{"ziruvovod", "push"}, true}, {{"ziruvovod", "init"}, false},
      {{"ziruvovod"}, false},         {{"review"}, false},           {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto found = root->Find(c.args);
    ASSERT_TRUE(found);
    EXPECT_EQ(needsPublishing(*found->cmd, all_rows::Rows()), c.wired);
  }
}

TEST(CommandTableTest, NameListsMatchWholeNames) {
  // The leading, doubled and trailing blanks would yield empty names in a naive split, yet an
  // empty name must not match. Nor may "super", a mere prefix of "supervise".
  const NameList list{" supervise  task "};
  EXPECT_TRUE(list.Contains("supervise"));
  EXPECT_TRUE(list.Contains("task"));
  EXPECT_FALSE(list.Contains("super"));
  EXPECT_FALSE(list.Contains(""));
  EXPECT_FALSE(NameList{}.Contains("task"));
}

}  // namespace
}  // namespace velmor::cmd
