// The texts this release hands to coding agents: the managed review
// instructions that come with every prepared task, the prompt-rule
// sections they share with the skill wrapper, and the discovery block
// `install` places in a repository's AGENTS.md and CLAUDE.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::managed {

// The managed review instructions with the shared sections expanded,
// built on first use and kept for the life of the process.
const std::string& ManagedReviewInstructions();

// Lower-case hex SHA-256 of ManagedReviewInstructions(): the instruction
// digest `runtime-info` reports.
const std::string& managedInstructionDigest();

// Replaces every {{final_review_rules}}, then {{permission_prompt_rules}},
// then {{upgrade_prompt_rules}} by the current version of its section.
std::string expandPromptRules(std::string_view text);

// The sections wrappers before the current revision carried, for
// rendering those wrappers again: the same placeholders, earlier texts.
std::string expandEarlierPromptRules(std::string_view text);

// The shared sections' current texts, white space trimmed (the upgrade
// offer quotes the upgrade section).
std::string_view PermissionPromptRules();
std::string_view UpgradePromptRules();
std::string_view FinalReviewRules();

// The new content of the instruction file name ("AGENTS.md", "CLAUDE.md")
// in the worktree root with the discovery block in place of any marked
// block. Nothing is written; the caller compares and writes.
struct InstructionFileEdit {
  // Absent when the file does not exist.
  std::optional<std::string> old_content;
  std::string new_content;
};
base::Result<InstructionFileEdit> RepositoryDiscoveryInstructions(const std::string& worktree_root,
                                                                  std::string_view name);

// The nine-line marked block pointing at the skill path, without a final
// line end.
std::string DiscoveryBlock(std::string_view name);

}  // namespace velmor::managed
