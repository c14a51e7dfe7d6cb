/*
 * Runs the skill installation end to end with shell stubs in place of npm and node, and checks
 * SKILL.md recognition on small files. Each fixture test builds SkillOptions, calls
 * installNPMSkill or execNPMSkill with an explicit child environment, then compares the arguments
 * the stub wrote to disk with the expected command line. The pinned-revision test also runs real
 * git against local repositories. The record file outlives a call, so a test that installs more
 * than once has to delete it before trusting what it reads next.
 */
#include "installer/skill_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::installer {
namespace skill_install_test {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A stand-in for npm (or node) that records its arguments one per line and,
// when the source it is handed holds the skill, the skill's name line: so
// a test sees both what was asked and what the checkout held at the time.
constexpr const char* kRecorder = R"(#!/bin/sh
printf '%s\n' "$@" > "$RECORD"
printf 'GIT_DIR=%s\n' "${GIT_DIR-}" > "$RECORD.env"
for a in "$@"; do
  if [ -f "$a/skills/velmor/SKILL.md" ]; then grep '^name' "$a/skills/velmor/SKILL.md" > "$RECORD.skill"; fi
done
exit "${STUB_EXIT:-0}"
)";

// Two environments are at work here. TMPDIR is set in the test process, where the scratch path is
// chosen, while PATH, RECORD and HOME go to the children through env(). The stubs, the record and
// the scratch directory sit under dir_, so tests do not share files.
class SkillInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    WriteFile(bin() + "/npm", kRecorder, 0755);
    // Same recorder as npm. When the script is run through node, the script path arrives as the
    // first recorded argument, which tells the two launch forms apart.
    WriteFile(dir_ / "node", kRecorder, 0755);
    // The pinned fetch's scratch directory goes here, so a test sees it go.
    std::filesystem::create_directories(scratch());
    env_vars_.Set("TMPDIR", scratch().c_str());
  }

  std::string bin() const { return dir_ / "bin"; }
  std::string scratch() const { return dir_ / "scratch"; }
  std::string record() const { return dir_ / "record"; }
  // Fetch directories still in the scratch directory (the test's own
  // repositories are made there too).
  int scratchLeft() const {
    int left = 0;
    // The prefix has to match the mkdtemp pattern in ScratchDir::Make; if the two drift apart, the
    // count stays 0 and the cleanup checks pass without testing anything. Each comparison adds 0
    // or 1.
    for (const auto& e : std::filesystem::directory_iterator(scratch()))
      left += e.path().filename().string().starts_with("velmor-skill-");
    return left;
  }

  base::Environment env(std::vector<std::string> extra = {}) const {
    // The stub directory comes first so that its npm wins over an installed one, while the system
    // directories still supply tools such as grep. HOME points into the test directory, which
    // keeps the developer's own ~/.gitconfig out of the git steps.
    std::vector<std::string> entries = {"PATH=" + bin() + ":/usr/bin:/bin", "RECORD=" + record(),
                                        "HOME=" + dir_.path()};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return base::Environment::FromEntries(entries);
  }

  // The arguments the stub was run with; empty when it never ran.
  std::vector<std::string> recorded() const {
    if (!std::filesystem::exists(record())) return {};
    std::vector<std::string> out;
    std::string text = ReadFile(record());
    // Relies on the newline the stub's printf puts after every argument: "exec\n--yes\n" gives
    // "exec" and "--yes", and the loop stops when at reaches the text's size. An argument holding
    // a newline would come back as two.
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }

  static SkillOptions options() {
    SkillOptions o;
    o.skills_npm_option = "--package=skills";
    o.skills_package = "skills@1.2.3";
    return o;
  }

  TempDir dir_;
  testing::ScopedEnv env_vars_;
  base::Context ctx_ = base::Context::Background();
};

// The expected npm command line, kept in step with execNPMSkill by hand. Agents are given as the
// skills installer spells them, so "claude" in a test's input is "claude-code" here. The source
// sits at index 6.
std::vector<std::string> npmArgs(const std::string& option, const std::string& source,
                                 std::vector<std::string> agents) {
  std::vector<std::string> args = {"exec", "--yes", option, "--", "skills", "add", source,
                                   "--skill", "velmor", "--global", "--yes", "--agent"};
  args.insert(args.end(), agents.begin(), agents.end());
  return args;
}

TEST_F(SkillInstall, SourcesAndOptionsReachTheSkillsInstaller) {
  struct Case {
    std::string name;
    std::vector<std::string> agents;
    std::string option;
    std::string skill_source;
    std::string default_source;
    std::vector<std::string> want;  // empty: refused before anything runs
    std::string error;
  };
  const std::string abs = dir_ / "checkout";
  // Each refused case has a single bad input, so its message has one possible cause.
  // "--prefix=rel/dir" loses its prefix and leaves "rel/dir", which does not begin with a slash;
  // "--package=other" has no prefix to strip and begins with a dash. For revisions, 40 times 'A'
  // has the right length but fails the lower-case hex test, 39 times 'a' fails on length, and
  // "other/skills#" fails on the repository prefix. The first case's "relative" default would be
  // refused too, but a given skill_source is taken before the default is looked at.
  const std::vector<Case> cases = {
      {"checkout over default, public package pinned", {"claude", "codex"}, "--package=skills", abs, "relative",
       npmArgs("--package=skills@1.2.3", abs, {"claude-code", "codex"}), ""},
      {"absolute default passed unchecked", {"codex", "claude"}, "--package=skills", "", "/no/such/dir",
       npmArgs("--package=skills@1.2.3", "/no/such/dir", {"codex", "claude-code"}), ""},
      {"no agent asks for codex", {}, "--prefix=/fixture", abs, "", npmArgs("--prefix=/fixture", abs, {"codex"}), ""},
      {"absolute option passed whole", {"claude"}, "/opt/skills", abs, "", npmArgs("/opt/skills", abs, {"claude-code"}),
       ""},
      {"relative prefix", {"claude"}, "--prefix=rel/dir", abs, "", {}, "invalid upstream skills npm option"},
      {"another package", {"claude"}, "--package=other", abs, "", {}, "invalid upstream skills npm option"},
      {"empty option", {"claude"}, "", abs, "", {}, "invalid upstream skills npm option"},
      {"empty default", {"claude"}, "--package=skills", "", "", {}, "invalid pinned Velmor skill revision"},
      {"upper-case revision", {"claude"}, "--package=skills", "", "brastwick/skills#" + std::string(40, 'A'), {},
       "invalid pinned Velmor skill revision"},
      {"39 characters", {"claude"}, "--package=skills", "", "brastwick/skills#" + std::string(39, 'a'), {},
       "invalid pinned Velmor skill revision"},
      {"other repository", {"claude"}, "--package=skills", "", "other/skills#" + std::string(40, 'a'), {},
       "invalid pinned Velmor skill revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a refused case would read the arguments left by the case before it.
    std::filesystem::remove(record());
    SkillOptions o = options();
    o.skills_npm_option = c.option;
    o.skill_source = c.skill_source;
    o.default_skill_source = c.default_source;
    base::Status got = installNPMSkill(ctx_, env(), c.agents, o);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Checked for refused cases too: want is empty there, so a stub that ran despite the error
    // fails the test.
    EXPECT_EQ(recorded(), c.want);
  }
}

TEST_F(SkillInstall, NpmScriptRunsThroughNodeOnlyWithAScriptExtension) {
  struct Case {
    std::string npm;
    bool through_node;
  };
  // The extension is looked for in the last path component alone: "/lib/npm.d/bin/npm" is cut to
  // "npm", which has no dot, so the one in "npm.d" does not count. "lib/npm-cli.js" has the
  // extension but is not absolute, so npm from PATH runs instead.
  for (const Case& c : std::vector<Case>{{"/lib/npm/bin/npm-cli.cjs", true},
                                         {"/lib/npm/bin/npm-cli.js", true},
                                         {"/lib/npm/bin/npm-cli.mjs", true},
                                         {"/lib/npm.d/bin/npm", false},
                                         {"lib/npm-cli.js", false}}) {
    SCOPED_TRACE(c.npm);
    std::filesystem::remove(record());
    SkillOptions o = options();
    o.node = dir_ / "node";
    o.npm = c.npm;
    // Calls execNPMSkill directly, which skips the choice of source. "/src" need not exist, since
    // the stub just records it.
    ASSERT_TRUE(execNPMSkill(ctx_, env(), {"codex"}, "/src", o));
    std::vector<std::string> want = npmArgs("--package=skills@1.2.3", "/src", {"codex"});
    // Through node the script comes first; npm from the search path gets
    // the arguments alone.
    if (c.through_node) want.insert(want.begin(), c.npm);
    EXPECT_EQ(recorded(), want);
  }
}

TEST_F(SkillInstall, FailingInstallerIsReported) {
  SkillOptions o = options();
  o.skill_source = "/src";
  // The stub still records its arguments, then exits with STUB_EXIT.
  base::Status got = installNPMSkill(ctx_, env({"STUB_EXIT=3"}), {"claude"}, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "install the Velmor skill: exit status 3");

  // No npm to run at all.
  got = installNPMSkill(ctx_, base::Environment::FromEntries({"PATH=" + (dir_ / "empty")}), {"claude"}, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("install the Velmor skill: ")) << got.error().message();
}

// The pinned revision comes from the skills repository by commit id, with
// the caller's GIT_DIR exported: the user's repository stays as it was.
TEST_F(SkillInstall, PinnedRevisionFetchedBesideTheUsersRepository) {
  testing::gitrepo::Repo skills;
  skills.write("skills/velmor/SKILL.md", "---\nname: velmor\n---\nfirst\n");
  skills.git({"add", "."});
  skills.git({"commit", "-q", "-m", "one"});
  // Taken before the second commit, so the pinned id is not the branch tip. A fetch that followed
  // the branch would deliver "velmor-later" and fail below.
  std::string pinned = testing::gitrepo::trimmed(skills.git({"rev-parse", "HEAD"}));
  skills.write("skills/velmor/SKILL.md", "---\nname: velmor-later\n---\n");
  skills.git({"commit", "-q", "-am", "two"});
  std::string bare = dir_ / "skills.git";
  testing::gitrepo::gitIn(dir_.path(), {"clone", "-q", "--bare", skills.root(), bare});

  testing::gitrepo::Repo user;
  user.write("a.txt", "mine\n");
  user.git({"add", "."});
  user.git({"commit", "-q", "-m", "user"});
  std::string user_head = user.git({"rev-parse", "HEAD"});
  std::string user_refs = user.git({"for-each-ref"});

  SkillOptions o = options();
  o.default_skill_source = "brastwick/skills#" + pinned;
  o.repository_url = "file://" + bare;
  // Both variables name the user's repository, so a git step that honoured them would work there
  // instead of in the scratch checkout.
  base::Environment hostile = env({"GIT_DIR=" + user.path(".git"), "GIT_WORK_TREE=" + user.root()});
  base::Status got = installNPMSkill(ctx_, hostile, {"claude"}, o);
  ASSERT_TRUE(got) << got.error().message();

  // The installer saw the pinned commit's skill, not the later one.
  EXPECT_EQ(ReadFile(record() + ".skill"), "name: velmor\n");
  EXPECT_EQ(ReadFile(record() + ".env"), "GIT_DIR=\n");
  std::vector<std::string> args = recorded();
  // Twelve fixed arguments plus one agent. The size is asserted first because args[6], the source,
  // is read next.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_TRUE(args[6].starts_with(scratch() + "/velmor-skill-")) << args[6];
  EXPECT_TRUE(args[6].ends_with("/checkout")) << args[6];
  EXPECT_EQ(scratchLeft(), 0);

  EXPECT_EQ(user.git({"rev-parse", "HEAD"}), user_head);
  EXPECT_EQ(user.git({"for-each-ref"}), user_refs);
  // A fetch with --depth=1 writes shallow and FETCH_HEAD into the repository it runs in, so either
  // file here would show that the fetch landed in the user's repository even with its refs
  // unchanged.
  EXPECT_FALSE(std::filesystem::exists(user.path(".git/shallow")));
  EXPECT_FALSE(std::filesystem::exists(user.path(".git/FETCH_HEAD")));
  EXPECT_EQ(ReadFile(user.path("a.txt")), "mine\n");

  // A revision the repository does not have fails the fetch, runs no
  // installer, and leaves no scratch directory either.
  std::filesystem::remove(record());
  // Forty times 'e' is well formed and passes the revision check, so the failure comes from git,
  // as the message prefix below confirms.
  o.default_skill_source = "brastwick/skills#" + std::string(40, 'e');
  got = installNPMSkill(ctx_, hostile, {"claude"}, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("fetch pinned Velmor skill: ")) << got.error().message();
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(scratchLeft(), 0);
}

TEST(SkillName, LineTest) {
  TempDir dir;
  struct Case {
    std::string text;
    bool want;
  };
  // The key must start the line and run right up to the colon: "  name", "name " and "names" all
  // differ from "name". The value is trimmed before comparing, so "velmor\r" and "  velmor  "
  // match, while "velmor-review" does not, as the whole value has to be equal. Front matter fences
  // are not required.
  const std::vector<Case> cases = {
      {"---\nname: velmor\ndescription: x\n---\n", true},
      {"---\ndescription: x\nname:velmor\r\n---\n", true},
      {"title: a\nname:  velmor  \n", true},
      {"---\n  name: velmor\n---\n", false},
      {"---\nname: velmor-review\n---\n", false},
      {"name : velmor\n", false},
      {"names: velmor\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "SKILL.md", c.text);
    EXPECT_EQ(npmSkillExists(dir / "SKILL.md"), c.want);
  }
  EXPECT_FALSE(npmSkillExists(dir / "missing.md"));
  // A path that exists but is not a regular file must also give false rather than an error.
  std::filesystem::create_directory(dir / "dir.md");
  EXPECT_FALSE(npmSkillExists(dir / "dir.md"));
}

}  // namespace skill_install_test
}  // namespace velmor::installer
