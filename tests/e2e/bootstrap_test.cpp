// velmor bootstrap: the installed skill wrappers of the user's home and of
// a repository, inspected, upgraded after acceptance and deferred, through
// the built program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "managed/wrapper.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::bootstrap_e2e {
namespace {

using testing::Outcome;

// Runs the status, upgrade and defer forms of velmor bootstrap against wrapper files placed
// beforehand in a test home or a repository, then checks both the printed result and the bytes
// left on disk. Put plants the files, and Printed turns a successful run into its JSON object. The
// wrapper text comes from the program's own generator under one fixed policy, so an untouched file
// counts as current and one appended line is enough to make it modified.
const managed::Policy kPinned{2, "pinned", "2026.11.20.1", 0};

// Creates the parent directories first, because an ofstream does not. The stream is a temporary,
// so the file is flushed and closed before the next command reads it.
void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Its checks do not stop the test: after a failure the caller goes on with an empty object and its
// own expectations fail too.
base::JSON Printed(const Outcome& o) {
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("}\n")) << o.out;
  auto doc = base::Parse(o.out);
  EXPECT_TRUE(doc && doc->is_object()) << o.out;
  return doc ? *doc : base::JSON::object();
}

TEST(BootstrapE2E, PersonalWrappersAreInspectedUpgradedAndDeferred) {
  testing::CommandEnv env;
  std::string codex = env / ".agents/skills/velmor-review/SKILL.md";
  std::string claude = env / ".claude/skills/velmor-review/SKILL.md";
  std::string text = managed::BootstrapTextForScope(kPinned, "personal").value();
  Put(claude, text);

  base::JSON status = Printed(env.Run({"bootstrap", "status", "--personal"}));
  EXPECT_EQ(status["state"], "bootstrap_status");
  // Only the Claude-side file exists, so the list has one entry; the absent Codex-side wrapper is
  // not reported.
  ASSERT_EQ(status["bootstraps"].size(), 1u);
  EXPECT_EQ(status["bootstraps"][0]["path"], claude);
  EXPECT_EQ(status["bootstraps"][0]["state"], "current");

  // Accepting writes the missing Codex-side wrapper with the same policy.
  base::JSON upgraded = Printed(env.Run({"bootstrap", "upgrade", "--accept", "--personal"}));
  EXPECT_EQ(upgraded["state"], "bootstrap_upgraded");
  ASSERT_EQ(upgraded["bootstraps"].size(), 2u);
  // The Codex-side entry comes first, so index 0 is now the wrapper this upgrade created.
  EXPECT_EQ(upgraded["bootstraps"][0]["path"], codex);
  EXPECT_EQ(upgraded["bootstraps"][0]["state"], "current");
  EXPECT_EQ(testing::ReadFile(codex), text);
  EXPECT_EQ(testing::ReadFile(claude), text);

  base::JSON deferred = Printed(env.Run({"bootstrap", "defer", "--personal"}));
  EXPECT_EQ(deferred["state"], "bootstrap_deferred");
  EXPECT_EQ(deferred["acceptance_required"], false);

  // A wrapper the skills installer placed is left to that installer.
  std::string state = env / "state";
  // The lock file sits under a state directory that only the next upgrade is given through
  // XDG_STATE_HOME.
  Put(state + "/skills/.skill-lock.json",
      R"({"version":3,"skills":{"velmor-review":{"source":"velmor/skills","sourceType":"github"}}})");
  // The edit makes a rewrite visible: had the upgrade replaced the file, the last comparison would
  // lose this line.
  Put(claude, text + "edited\n");
  Outcome external = env.Run({"bootstrap", "upgrade", "--accept", "--personal"}, {.env = {{"XDG_STATE_HOME", state}}});
  base::JSON left = Printed(external);
  EXPECT_EQ(left["state"], "external_update_required");
  EXPECT_EQ(left["bootstraps"][0]["manual_update_command"],
            (std::vector<std::string>{"npx", "skills", "update", "velmor-review", "--global"}));
  EXPECT_EQ(testing::ReadFile(claude), text + "edited\n");
}

TEST(BootstrapE2E, RefusalsAreErrorsOnStandardError) {
  testing::CommandEnv env;
  testing::gitrepo::Repo repo;
  // A fresh repository holds no wrapper, and that is an error here rather than an empty list.
  Outcome none = env.Run({"bootstrap", "status", "--repo", repo.root()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no installed bootstrap in selected scope"), std::string::npos) << none.err;

  Put(repo.path(".claude/skills/velmor-review/SKILL.md"),
      managed::BootstrapTextForScope(kPinned, "project").value() + "local edit\n");
  Outcome modified = env.Run({"bootstrap", "upgrade", "--accept", "--repo", repo.root()});
  EXPECT_EQ(modified.status, 1);
  EXPECT_NE(modified.err.find("cannot replace modified bootstrap at "), std::string::npos) << modified.err;
  // The refusal comes before anything is written: the missing Codex-side wrapper was not created
  // either.
  EXPECT_FALSE(std::filesystem::exists(repo.path(".agents")));
}

}  // namespace
}  // namespace velmor::bootstrap_e2e
