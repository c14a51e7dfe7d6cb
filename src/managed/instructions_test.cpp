/*
 * Checks the assembled agent texts and the discovery block edit. The first test looks at
 * placeholder expansion, the order of key phrases and the digest; the second runs the edit on real
 * files in temporary directories and compares both the result and the untouched file.
 */
#include "managed/instructions.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace instructions_test {

using testing::TempDir;

TEST(Instructions, ExpandInTheirOrderWithADigest) {
  const std::string& text = ManagedReviewInstructions();
  // A placeholder left in the text means its name and the name expand replaces no longer agree.
  for (std::string_view placeholder : {"{{permission_prompt_rules}}", "{{upgrade_prompt_rules}}",
                                       "{{final_review_rules}}", "{{service_domain}}"})
    EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder;
  ASSERT_TRUE(text.starts_with("# Velmor managed review\n"));
  std::size_t at = 0;
  for (std::string_view part : {"`velmor task context HANDLE`", "`velmor prepare --task HANDLE`",
                                "## Complete first-time onboarding before review", "`wait_command`",
                                "## Permission decisions", "`state_access_required`", "## Skill upgrade decisions",
                                "`defer_command`", "velmor preflight --agent AGENT --repo .", "`velmor task revoke HANDLE`",
                                "`velmor hooks --agent AGENT`", "`required_host`", "`no_changes: true`",
                                "`velmor task retry HANDLE`", "velmor has-permission --managed --agent AGENT --json REPOSITORY",
                                "velmor task claude-permissions HANDLE --allow", "velmor task codex-policy HANDLE --allow",
                                "`velmor task respond HANDLE`", "## Final source review",
                                "velmor review get REVIEW_ID --workspace --format json",
                                "velmor task consent HANDLE --allow --all-repositories",
                                "velmor task revoke HANDLE --all-repositories"}) {
    // Each search starts where the previous phrase was found, so the list must follow the order of
    // the text. Moving a section in the managed instructions means moving its phrases here too.
    std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order";
    at = found;
  }
  EXPECT_EQ(managedInstructionDigest(), base::Sha256Hex(text));
  // Comparing addresses, not contents, shows that a second call returns the same object.
  EXPECT_EQ(&ManagedReviewInstructions(), &text);  // built once

  // Two occurrences prove that replacement goes on after the first match.
  EXPECT_EQ(expandPromptRules("a {{final_review_rules}} b {{final_review_rules}}"),
            "a " + std::string(FinalReviewRules()) + " b " + std::string(FinalReviewRules()));
  EXPECT_TRUE(UpgradePromptRules().starts_with("## Skill upgrade decisions\n"));
  // Guards against the earlier and current wording becoming the same text.
  EXPECT_NE(expandEarlierPromptRules("{{permission_prompt_rules}}"), PermissionPromptRules());
}

TEST(Instructions, PlacesTheDiscoveryBlock) {
  const std::string agents = DiscoveryBlock("AGENTS.md");
  const std::string claude = DiscoveryBlock("CLAUDE.md");
  EXPECT_NE(agents.find("read and follow `.agents/skills/velmor-review/SKILL.md`.\n"), std::string::npos);
  EXPECT_NE(claude.find("read and follow `.claude/skills/velmor-review/SKILL.md`.\n"), std::string::npos);
  EXPECT_TRUE(agents.ends_with("report the missing installation.\n<!-- velmor-review:end -->"));
  // Nine line breaks and none after the end marker, since the caller supplies what follows.
  EXPECT_EQ(std::count(agents.begin(), agents.end(), '\n'), 9);

  // A block with the same markers but other contents, to show that whatever stands between the
  // markers is replaced.
  const std::string hooks_block = "<!-- velmor-review:start -->\n<!-- managed by hooks -->\nold\n<!-- velmor-review:end -->";
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> content;  // absent: no file
    std::string want;                    // new content, or the error
  };
  // The cases cover absent files, appending, replacing and refusing. "its own output" proves that
  // a second run is stable, and the "\r\n" case that bytes outside the markers survive.
  std::vector<Case> cases = {
      {"missing CLAUDE.md", "CLAUDE.md", std::nullopt, "@AGENTS.md\n\n" + claude + "\n"},
      {"missing AGENTS.md", "AGENTS.md", std::nullopt, agents + "\n"},
      {"no final newline", "AGENTS.md", "# Notes", "# Notes\n\n" + agents + "\n"},
      {"its own output", "AGENTS.md", "# Notes\n\n" + agents + "\n", "# Notes\n\n" + agents + "\n"},
      {"hooks block replaced", "AGENTS.md", "top\r\n" + hooks_block + "\r\ntail", "top\r\n" + agents + "\r\ntail"},
      {"end before start", "AGENTS.md", "<!-- velmor-review:end -->\n<!-- velmor-review:start -->\n",
       "AGENTS.md contains malformed Velmor instruction markers"},
      {"two starts", "AGENTS.md", hooks_block + "\n<!-- velmor-review:start -->\n",
       "AGENTS.md contains malformed Velmor instruction markers"},
      {"start only", "CLAUDE.md", "<!-- velmor-review:start -->\n", "CLAUDE.md contains malformed Velmor instruction markers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.content) testing::WriteFile(root / c.file, *c.content);
    auto got = RepositoryDiscoveryInstructions(root.path(), c.file);
    // One field serves both outcomes: a refused case compares its error message with `want`.
    EXPECT_EQ(got ? got->new_content : got.error().message(), c.want);
    if (got) {
      // Also covers the absent file, where both optionals must be empty.
      EXPECT_EQ(got->old_content, c.content);
    }
    if (c.content) {
      EXPECT_EQ(testing::ReadFile(root / c.file), *c.content);  // never written
    }
  }

  // The link points to a valid regular file, so only a check of the link itself can refuse it. The
  // directory takes the same branch, and both errors name the full path.
  TempDir root;
  testing::WriteFile(root / "AGENTS.md", "# Notes\n");
  ASSERT_EQ(::symlink("AGENTS.md", (root / "CLAUDE.md").c_str()), 0);
  std::filesystem::create_directory(root / "dir.md");
  for (std::string name : {"CLAUDE.md", "dir.md"}) {
    auto got = RepositoryDiscoveryInstructions(root.path(), name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "refusing non-regular instruction file: " + (root / name));
  }
}

}  // namespace instructions_test
}  // namespace velmor::managed
