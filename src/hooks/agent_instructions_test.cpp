/*
 * Checks the instruction block as a string and then its installation into real temporary
 * directories. Expected file contents are built from installedAgentInstructions() itself, so they
 * hold whether or not this build carries a real commit. The write test goes through creation,
 * appending, the unchanged case and replacement, reusing one directory so that each step starts
 * from the file the previous one left. The refusal test checks that rejected text files and a
 * link's target keep their contents.
 */
#include "hooks/agent_instructions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velmor::hooks {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// lstat makes this the mode of the entry itself, so a link would not be reported with its target's
// bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(AgentInstructions, Block) {
  std::string plain = installedAgentInstructions("");
  EXPECT_TRUE(plain.starts_with(std::string(kInstructionsStart) + "\n## Velmor code review\n\n"));
  EXPECT_TRUE(plain.ends_with(".\n" + std::string(kInstructionsEnd)));
  // Skips the start marker and its newline. The end marker has no newline after it, so the loop
  // stops before it and measures only the lines of the body.
  std::string body = plain.substr(kInstructionsStart.size() + 1);
  // The condition sets nl before the body and the step use it; each pass measures the bytes
  // between at and the next newline, without the newline.
  for (std::size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1) {
    EXPECT_LE(nl - at, 80u) << body.substr(at, nl - at);
  }
  std::string commit(40, 'a');
  // The middle part is cut out of the plain block by dropping the start marker, its newline and
  // the end marker, so both forms must share the same body.
  EXPECT_EQ(installedAgentInstructions(commit),
            std::string(kInstructionsStart) +
                "\n<!-- velmor-managed\npackage: brastwick/velmor\nrevision: " + commit +
                "\nsource: internal/watch/templates/agent-instructions\nkind: block\n-->\n" +
                plain.substr(kInstructionsStart.size() + 1, plain.size() - kInstructionsStart.size() - 1 - kInstructionsEnd.size()) +
                "<!-- velmor-managed:end -->\n" + std::string(kInstructionsEnd));
  // Anything but a real commit gives the plain block.
  for (std::string other : {std::string(40, '0'), std::string(40, 'A'), std::string(39, 'a')}) {
    // Forty zeros, upper-case digits and a length of 39 each break one of the conditions for a
    // real commit.
    EXPECT_EQ(installedAgentInstructions(other), plain) << other;
  }
}

TEST(AgentInstructions, WritesAndRewrites) {
  TempDir dir;
  std::string block = installedAgentInstructions();
  ASSERT_TRUE(EnsureAgentInstructions(dir.path(), "codex"));
  EXPECT_EQ(ReadFile(dir / "AGENTS.md"), block + "\n");
  EXPECT_EQ(modeOf(dir / "AGENTS.md"), 0644u);

  // A new CLAUDE.md imports AGENTS.md.
  ASSERT_TRUE(EnsureAgentInstructions(dir.path(), "claude"));
  EXPECT_EQ(ReadFile(dir / "CLAUDE.md"), "@AGENTS.md\n\n" + block + "\n");

  // Text with trailing newlines gets one blank line before the block.
  TempDir other;
  WriteFile(other / "AGENTS.md", "# Notes\n\n\n", 0640);
  ASSERT_TRUE(EnsureAgentInstructions(other.path(), "codex"));
  EXPECT_EQ(ReadFile(other / "AGENTS.md"), "# Notes\n\n" + block + "\n");
  EXPECT_EQ(modeOf(other / "AGENTS.md"), 0640u);

  // The current block is left alone: same inode, nothing written.
  struct stat before {};
  ASSERT_EQ(::stat((other / "AGENTS.md").c_str(), &before), 0);
  ASSERT_TRUE(EnsureAgentInstructions(other.path(), "codex"));
  struct stat after {};
  ASSERT_EQ(::stat((other / "AGENTS.md").c_str(), &after), 0);
  // A replacement through a temporary file and rename would give the path a new inode, so an equal
  // one shows that the file was not swapped.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // An older block is replaced, the text around it kept byte for byte.
  std::string old = "intro\r\n" + std::string(kInstructionsStart) + "\nrevision: old\n" + std::string(kInstructionsEnd) + "tail  \n\n";
  // The sample has a CRLF before the start marker and text directly after the end marker, so any
  // newline conversion, trimming or added separator would show up in the comparison.
  WriteFile(other / "AGENTS.md", old, 0640);
  // Run as root in a user's checkout: the user keeps the file.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root can give a file away, so the ownership part runs only then; the replacement must
    // hand the new file back to 1000:1000.
    ASSERT_EQ(::chown((other / "AGENTS.md").c_str(), 1000, 1000), 0);
  }
  ASSERT_TRUE(EnsureAgentInstructions(other.path(), "codex"));
  EXPECT_EQ(ReadFile(other / "AGENTS.md"), "intro\r\n" + block + "tail  \n\n");
  EXPECT_EQ(modeOf(other / "AGENTS.md"), 0640u);
  if (root) {
    struct stat owned {};
    ASSERT_EQ(::stat((other / "AGENTS.md").c_str(), &owned), 0);
    EXPECT_EQ(owned.st_uid, 1000u);
    EXPECT_EQ(owned.st_gid, 1000u);
  }
  // By now this directory has seen an append, an unchanged call and a replacement; none may leave
  // a temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(other.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmor-agents-")) << e.path();
  }
}

TEST(AgentInstructions, Refusals) {
  TempDir dir;
  std::string start(kInstructionsStart), end(kInstructionsEnd);
  // In turn: two starts with one end, the markers in reverse order, an end alone, and one start
  // with two ends.
  for (std::string bad : {start + "\n" + start + "\n" + end, end + "\n" + start, "x " + end, start + end + end}) {
    WriteFile(dir / "AGENTS.md", bad, 0644);
    auto st = EnsureAgentInstructions(dir.path(), "codex");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "AGENTS.md contains malformed Velmor markers");
    EXPECT_EQ(ReadFile(dir / "AGENTS.md"), bad);
  }

  WriteFile(dir / "real.md", "x", 0644);
  // The target is an ordinary file, so only a check of the link itself can refuse it; the target's
  // "x" must survive.
  ASSERT_EQ(::symlink((dir / "real.md").c_str(), (dir / "CLAUDE.md").c_str()), 0);
  auto link = EnsureAgentInstructions(dir.path(), "claude");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "refusing to replace non-regular CLAUDE.md");
  EXPECT_EQ(ReadFile(dir / "real.md"), "x");

  TempDir fifo_dir;
  // Opening a FIFO for reading can block until a writer appears. The refusal has to come from the
  // inspection, before any open.
  ASSERT_EQ(::mkfifo((fifo_dir / "AGENTS.md").c_str(), 0644), 0);
  auto fifo = EnsureAgentInstructions(fifo_dir.path(), "codex");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "refusing to replace non-regular AGENTS.md");
  TempDir dir_dir;
  std::filesystem::create_directory(dir_dir / "AGENTS.md");
  EXPECT_FALSE(EnsureAgentInstructions(dir_dir.path(), "codex"));

  // The agent name is checked before any path is built, so the files left in dir play no part.
  auto agent = EnsureAgentInstructions(dir.path(), "gemini");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "unsupported coding agent: gemini");
}

}  // namespace
}  // namespace velmor::hooks
