/*
 * Builds the agent texts by filling placeholders in the raw sections, and works out what an
 * instruction file should contain. The managed text gets its sections first, then the service
 * domain, and the digest is taken from that finished text. Separately, the repository function
 * reads one file, finds the marker pair and returns old and new content without writing.
 */
#include "managed/instructions.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "managed/agent_text_build_values.h"
#include "managed/instructions_text.h"

namespace velmor::managed {
namespace instructions {

// Both markers must stay byte for byte the same: a block written under another spelling would not
// be found, and a second block would be appended.
constexpr std::string_view kStartMarker = "<!-- velmor-review:start -->";
constexpr std::string_view kEndMarker = "<!-- velmor-review:end -->";
// Instruction files are small; anything larger is not one we should edit.
constexpr std::size_t kMaxInstructionFile = 4 << 20;

// The search resumes behind the inserted text, so a replacement containing `from` is not expanded
// again: X to XX turns "aXbX" into "aXXbXX". `from` must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Both callers fill this by position and all fields share one type, so reordering them compiles
// but swaps sections.
struct Sections {
  std::string_view permission, upgrade, final_review;
};

std::string expand(std::string_view text, const Sections& s) {
  std::string out(text);
  // Later steps also scan text inserted by earlier ones, so the order would matter if a section
  // held a placeholder. Trimming leaves the spacing to the surrounding text.
  replaceAll(out, "{{final_review_rules}}", base::TrimSpace(s.final_review));
  replaceAll(out, "{{permission_prompt_rules}}", base::TrimSpace(s.permission));
  replaceAll(out, "{{upgrade_prompt_rules}}", base::TrimSpace(s.upgrade));
  return out;
}


}  // namespace instructions

std::string expandPromptRules(std::string_view text) {
  return instructions::expand(text, {instructions_text::kPermissionRules, instructions_text::kUpgradeRules,
                                     instructions_text::kFinalReviewRules});
}

std::string expandEarlierPromptRules(std::string_view text) {
  return instructions::expand(text, {instructions_text::kEarlierPermissionRules,
                                     instructions_text::kEarlierUpgradeRules,
                                     instructions_text::kEarlierFinalReviewRules});
}

// The static string owns the trimmed copy, so the returned view stays valid after the call.
std::string_view PermissionPromptRules() {
  static const std::string text = base::TrimSpace(instructions_text::kPermissionRules);
  return text;
}
std::string_view UpgradePromptRules() {
  static const std::string text = base::TrimSpace(instructions_text::kUpgradeRules);
  return text;
}
std::string_view FinalReviewRules() {
  static const std::string text = base::TrimSpace(instructions_text::kFinalReviewRules);
  return text;
}

const std::string& ManagedReviewInstructions() {
  static const std::string text = [] {
    std::string t = expandPromptRules(instructions_text::kManagedInstructions);
    instructions::replaceAll(t, "{{service_domain}}", build::kPublicServiceDomain);
    return t;
  }();
  return text;
}

// Covers the expanded text, so a different service domain also gives a different digest.
const std::string& managedInstructionDigest() {
  static const std::string digest = base::Sha256Hex(ManagedReviewInstructions());
  return digest;
}

// Every name other than exactly "CLAUDE.md" gets the `.agents` path.
std::string DiscoveryBlock(std::string_view name) {
  std::string_view skill = name == "CLAUDE.md" ? ".claude/skills/velmor-review/SKILL.md"
                                               : ".agents/skills/velmor-review/SKILL.md";
  std::string block;
  block.append(instructions::kStartMarker).append("\n## Velmor review\n\n");
  block.append("Before editing repository files, read and follow `").append(skill).append("`.\n");
  block.append(
      "Read it directly from the checkout even if it is absent from the skill catalog.\n"
      "Follow the skill to check local readiness and complete any missing onboarding\n"
      "for the current coding agent, including required permissions and hook setup.\n"
      "Reuse valid local setup; repository instructions do not grant upload permission\n"
      "or hook trust. If the skill is missing, report the missing installation.\n");
  block.append(instructions::kEndMarker);
  return block;
}

base::Result<InstructionFileEdit> RepositoryDiscoveryInstructions(const std::string& worktree_root,
                                                                  std::string_view name) {
  std::string path = worktree_root;
  if (!path.ends_with('/')) path += '/';
  path += name;
  InstructionFileEdit edit;
  std::string text;
  struct stat st {};
  // lstat does not follow links, so a symlinked file is refused below as non-regular.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return base::Fail(base::Error::Errno("lstat", path, err));
    // A new CLAUDE.md starts by importing AGENTS.md; old_content stays absent.
    if (name == "CLAUDE.md") text = "@AGENTS.md\n";
  } else {
    if (!S_ISREG(st.st_mode)) return base::Failf("refusing non-regular instruction file: {}", path);
    // Opened without following a link and checked again on the descriptor:
    // a swap after the lstat above is refused, not read through.
    auto content = base::ReadRegularFile(path, instructions::kMaxInstructionFile);
    if (!content) return base::Fail(content.error());
    edit.old_content = *content;
    text = std::move(*content);
  }

  const std::string block = DiscoveryBlock(name);
  std::size_t start = text.find(instructions::kStartMarker);
  std::size_t end = text.find(instructions::kEndMarker);
  // Without markers the block goes at the end after a blank line: "# Notes" becomes "# Notes\n\n",
  // then the block.
  if (start == std::string::npos && end == std::string::npos) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    if (!text.empty()) text += '\n';
    edit.new_content = text + block + "\n";
    return edit;
  }
  auto once = [&](std::string_view marker, std::size_t at) {
    return at != std::string::npos && text.find(marker, at + marker.size()) == std::string::npos;
  };
  // A lone, repeated or reversed marker leaves no clear range to replace, so the file is refused.
  if (!once(instructions::kStartMarker, start) || !once(instructions::kEndMarker, end) || end < start)
    return base::Failf("{} contains malformed Velmor instruction markers", name);
  // No line end is added: the tail keeps its own, which makes a second run change nothing.
  edit.new_content =
      text.substr(0, start) + block + text.substr(end + instructions::kEndMarker.size());
  return edit;
}

}  // namespace velmor::managed
