/*
 * Builds the marked block of standing instructions and merges it into an agent's instruction file.
 * EnsureAgentInstructions inspects the path without following links, reads the old text, computes
 * the complete new text in memory and writes only if that differs. The result of the first
 * inspection steers everything after it: mode, ownership, and whether the final rename may replace
 * a file. Changes made by others between the read and the replacement end in an error instead of
 * being overwritten.
 */
#include "hooks/agent_instructions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/build_stamp.h"
#include "base/files.h"
#include "base/userfile.h"

namespace velmor::hooks {

namespace agent_instructions {
namespace {

// The text must end in a newline, because the line that follows it, either the managed end line or
// the end marker, is appended directly. Any change here makes installed copies differ, so the next
// EnsureAgentInstructions call rewrites them.
constexpr std::string_view kBody =
    "## Velmor code review\n"
    "\n"
    "Before each editing turn, read the installed velmor-review `SKILL.md` and its\n"
    "`references/install.md`: Codex uses `.agents/skills/velmor-review/` and Claude\n"
    "uses `.claude/skills/velmor-review/`, including Cowork and remote sessions.\n"
    "When the skill is absent from your catalog, read those files through the tool\n"
    "that reaches the checkout. Run the skill's checks in the environment that\n"
    "edits the checkout's files and report observed coverage failures before\n"
    "editing, following the skill's permission and recovery rules, explicit skips\n"
    "and skill-maintenance exemptions. Do not infer an unsupported runtime without\n"
    "checking.\n"
    "\n"
    "Velmor's trusted hooks capture tasks and edits and deliver review results; do\n"
    "not poll review state or run setup on every edit. Investigate feedback\n"
    "privately, fix confirmed issues within the user's scope, and record each\n"
    "response using the hook's instructions. Include the complete Velmor review\n"
    "link once in your final answer, also when no issues remain. Report completion\n"
    "only when the hook confirms that revision. Repository upload consent and\n"
    "coding-agent hook trust are separate user choices: if setup is missing, follow\n"
    "the skill's onboarding instructions; never approve uploads or hook trust on\n"
    "the user's behalf, and preserve a paused watcher.\n";

// Instruction files are a page or two; a bound keeps a hostile one from
// being read whole.
constexpr std::size_t kInstructionFileLimit = 4 << 20;

// The commit is pasted into an HTML comment, so accepting nothing but 40 lower-case hex digits
// also keeps a "-->" out of it. Forty times 'a' passes; 39 digits, an upper-case 'A' or forty
// zeros do not.
bool realCommit(std::string_view commit) {
  if (commit.size() != 40) return false;
  bool all_zero = true;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    all_zero = all_zero && c == '0';
  }
  return !all_zero;
}

// A regular file at path (not followed), or nothing there.
struct Inspected {
  bool exists = false;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};
// A missing file is a success with exists false and the defaults above, so a new file gets mode
// 0644. Other lstat failures are passed on. Lstat reports a symbolic link as itself, which is why
// a link fails the regular-file check even when its target is a plain file.
base::Result<Inspected> inspect(const std::string& path, std::string_view name) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return Inspected{};
    return std::unexpected(st.error());
  }
  if (!S_ISREG(st->st_mode)) return std::unexpected(base::Error::New(fmt::format("refusing to replace non-regular {}", name)));
  // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky.
  return Inspected{true, static_cast<mode_t>(st->st_mode & 0777), st->st_uid, st->st_gid};
}

// Each search resumes behind the previous match, so matches never overlap; two start markers on
// separate lines count as 2.
std::size_t occurrences(std::string_view text, std::string_view marker) {
  std::size_t n = 0;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) ++n;
  return n;
}

}  // namespace
}  // namespace agent_instructions

std::string installedAgentInstructions(std::string_view commit) {
  std::string block(kInstructionsStart);
  block += '\n';
  // The provenance header sits inside the outer markers, so it is replaced together with the body.
  // As it names the commit, a build from another real commit yields a different block even when
  // the body is unchanged.
  if (agent_instructions::realCommit(commit)) {
    block += "<!-- velmor-managed\npackage: brastwick/velmor\nrevision: ";
    block += commit;
    block += "\nsource: internal/watch/templates/agent-instructions\nkind: block\n-->\n";
    block += agent_instructions::kBody;
    block += "<!-- velmor-managed:end -->\n";
  } else {
    block += agent_instructions::kBody;
  }
  block += kInstructionsEnd;
  return block;
}

std::string installedAgentInstructions() { return installedAgentInstructions(build::kCommit); }

base::Status EnsureAgentInstructions(const std::string& dir, std::string_view agent) {
  std::string name;
  if (agent == "claude") {
    name = "CLAUDE.md";
  } else if (agent == "codex") {
    name = "AGENTS.md";
  } else {
    return std::unexpected(base::Error::New(fmt::format("unsupported coding agent: {}", agent)));
  }
  std::string path = dir + "/" + name;
  auto inspected = agent_instructions::inspect(path, name);
  if (!inspected) return std::unexpected(inspected.error());

  // Read once, through a descriptor that refuses what the inspection
  // refused, should the path have changed since.
  std::string old;
  if (inspected->exists) {
    auto read = base::ReadRegularFile(path, agent_instructions::kInstructionFileLimit);
    if (!read) {
      // ELOOP is what an open that refuses links reports for a symbolic link, so a link swapped in
      // after the inspection gets the same message as one found by it.
      if (read.error().Is(base::ErrNotRegular()) || read.error().Errno() == ELOOP) {
        return std::unexpected(base::Error::New(fmt::format("refusing to replace non-regular {}", name)));
      }
      // A file that vanished since the inspection leaves old empty while inspected->exists stays
      // true, so last_check below still compares the path with that empty text.
      if (!base::IsNotExist(read.error())) return std::unexpected(read.error());
    } else {
      old = std::move(*read);
    }
  }
  std::string content = old;
  if (agent == "claude" && !inspected->exists) {
    // A new CLAUDE.md imports the Codex instructions beside it.
    auto agents = agent_instructions::inspect(dir + "/AGENTS.md", "AGENTS.md");
    // An AGENTS.md that is missing, or that the inspection refuses, merely leaves out the import;
    // it does not fail the call.
    if (agents && agents->exists) content = "@AGENTS.md\n";
  }

  std::string block = installedAgentInstructions();
  std::string updated;
  auto start = content.find(kInstructionsStart);
  auto end = content.find(kInstructionsEnd);
  // Neither marker is present, so the block goes to the end. "# Notes\n\n\n" is cut to "# Notes"
  // and then gets two newlines, which makes exactly one blank line before the block.
  if (start == std::string::npos && end == std::string::npos) {
    std::string_view text = content;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    updated = std::string(text) + "\n\n" + block + "\n";
    // With empty content the two separating newlines would come first; this makes the file begin
    // with the start marker. The search always finds something, since the block itself is not all
    // newlines.
    updated.erase(0, updated.find_first_not_of('\n'));
  } else {
    // At least one marker exists here. Anything but one start followed by one end is refused,
    // because the span to replace would be ambiguous and the user's own text could be cut out with
    // it.
    if (start == std::string::npos || end == std::string::npos || end < start ||
        agent_instructions::occurrences(content, kInstructionsStart) != 1 ||
        agent_instructions::occurrences(content, kInstructionsEnd) != 1) {
      return std::unexpected(base::Error::New(fmt::format("{} contains malformed Velmor markers", name)));
    }
    // For "intro\r\n" before the marker, start is 7: those 7 bytes stay, and the tail resumes
    // right behind the end marker, with no newline added or removed.
    updated = content.substr(0, start) + block + content.substr(end + kInstructionsEnd.size());
  }
  // The comparison is with old, not content, because content may already hold an import line that
  // is not on disk. For a missing file old is empty, so it always gets written.
  if (updated == old) return base::Ok();

  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(dir));
  base::Replacement how;
  how.mode = inspected->mode;
  // For a new file uid and gid are only the zero defaults, so ownership is kept just for a file
  // that existed.
  how.keep_owner = inspected->exists;
  how.uid = inspected->uid;
  how.gid = inspected->gid;
  how.temp_prefix = ".velmor-agents-";
  // last_check has nothing to compare for a new file; the no-replace rename takes its place and
  // fails if someone created the file meanwhile. That failure is turned into the same "changed"
  // error below.
  if (!inspected->exists) how.rename_flags = RENAME_NOREPLACE;
  // An edit saved since the read is not overwritten.
  how.last_check = [&]() -> base::Status {
    if (!inspected->exists) return base::Ok();
    auto now = base::ReadRegularFile(path, old.size());
    if (now && *now == old) return base::Ok();
    return base::Fail(base::Error::Wrapf(base::ErrUserFileChanged(), fmt::format("{} changed since it was read", path)));
  };
  base::Status written = base::ReplaceInDirectory(root, name, updated, how);
  if (!written && !inspected->exists && base::IsExist(written.error())) {
    return base::Fail(base::Error::Wrapf(base::ErrUserFileChanged(), fmt::format("{} changed since it was read", path)));
  }
  return written;
}

}  // namespace velmor::hooks
