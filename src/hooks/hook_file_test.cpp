/*
 * Checks installing, finding and removing hook handlers against real files in temporary
 * directories. The expected text is spelled out by hand and compared byte for byte in several
 * tests, so a change in key order, number spelling or escaping shows up. Other tests look at what
 * surrounds the content: file modes, links, owners and the number of backups left. The tests for
 * concurrent edits go through installWith, whose callback changes the file between the read and
 * the write.
 */
#include "hooks/hook_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace velmor::hooks {
namespace hook_file_test {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Has to be a substring of kCommand, or an installed handler would not be found again.
const std::string kMarker = "watch hook --state '/s'";
const std::string kCommand = "'/bin/velmor' watch hook --state '/s' --agent 'codex' 2>/dev/null || printf '{}'";
// The command as the compact writer spells it.
const std::string kCommandJSON =
    R"("'/bin/velmor' watch hook --state '/s' --agent 'codex' 2\u003e/dev/null || printf '{}'")";

// Uses lstat, so a link is not followed; to see the mode of a linked file, pass the path of the
// file itself. A failed call is reported and gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Looks only at direct entries of dir, in no fixed order, so callers compare counts or expect a
// single name.
std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".before-velmor-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The expected JSON of one of our groups, with keys in sorted order as the writer puts them. It
// does not use the code under test, so a change to the handler's fields must be made here too.
std::string group(std::string_view event, bool codex) {
  std::string handler = R"({"command":)" + kCommandJSON;
  if (codex) {
    // The last branch stands for Stop. With codex set, callers pass only the four events of
    // hooks.json, so PostToolUseFailure does not get here.
    std::string_view msg = event == "UserPromptSubmit" ? "Velmor: capture task"
                           : event == "PreToolUse"     ? "Velmor: track upcoming changes"
                           : event == "PostToolUse"    ? "Velmor: capture changes"
                                                       : "Velmor: review changes";
    handler += R"(,"statusMessage":")" + std::string(msg) + "\"";
  }
  handler += R"(,"timeout":32,"type":"command"})";
  bool tool = event != "UserPromptSubmit" && event != "Stop";
  return R"({"hooks":[)" + handler + "]" + (tool ? R"(,"matcher":".*")" : "") + "}";
}

TEST(HookFile, PathsAndEvents) {
  // Both variables are present but empty, which must give the same paths as if they were unset.
  auto none = base::Environment::FromEntries({"CLAUDE_CONFIG_DIR=", "CODEX_HOME="});
  EXPECT_EQ(HookFile("/h", "claude", none), "/h/.claude/settings.json");
  EXPECT_EQ(HookFile("/h", "codex", none), "/h/.codex/hooks.json");
  // A relative directory stays relative, a trailing slash is not doubled, and an agent name other
  // than "claude" leads to the hooks.json path.
  auto set = base::Environment::FromEntries({"CLAUDE_CONFIG_DIR=rel/c", "CODEX_HOME=/x/"});
  EXPECT_EQ(HookFile("/h", "claude", set), "rel/c/settings.json");
  EXPECT_EQ(HookFile("/h", "other", set), "/x/hooks.json");
  EXPECT_EQ(hookEvents("/a/settings.json").size(), 5u);
  EXPECT_EQ(hookEvents("/a/settings.json").back(), "PostToolUseFailure");
  EXPECT_EQ(hookEvents("/a/hooks.json").size(), 4u);
  EXPECT_EQ(hookEvents("/a/other.json").size(), 4u);
}

TEST(HookFile, InstallsIntoMissingFileByteForByte) {
  TempDir home;
  std::string path = home / ".codex/hooks.json";
  ASSERT_TRUE(Install(path, kCommand, kMarker, false));
  // Events come out in sorted order, PostToolUse first, not in the order hookEvents lists them.
  EXPECT_EQ(ReadFile(path), R"({"hooks":{"PostToolUse":[)" + group("PostToolUse", true) + R"(],"PreToolUse":[)" +
                                group("PreToolUse", true) + R"(],"Stop":[)" + group("Stop", true) +
                                R"(],"UserPromptSubmit":[)" + group("UserPromptSubmit", true) + "]}}");
  EXPECT_EQ(modeOf(home / ".codex"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // No file was there to read, so there is nothing to back up.
  EXPECT_TRUE(backups(home / ".codex").empty());
  EXPECT_EQ(Installed(path, kMarker).value(), true);
  // The same program installed for another state directory does not count as this one.
  EXPECT_EQ(Installed(path, "watch hook --state '/other'").value(), false);

  // Claude's file gets a fifth event, with a matcher and no status message.
  std::string claude = home / ".claude/settings.json";
  ASSERT_TRUE(Install(claude, kCommand, kMarker, false));
  EXPECT_NE(ReadFile(claude).find(R"("PostToolUseFailure":[)" + group("PostToolUseFailure", false) + "]"),
            std::string::npos);
  EXPECT_EQ(ReadFile(claude).find("statusMessage"), std::string::npos);
}

// A settings file as users keep it: a link into a dotfiles folder, mode
// 0644, other tools' handlers beside ours, unknown keys at every level and
// numbers that doubles cannot hold.
TEST(HookFile, KeepsWhatIsNotOurs) {
  TempDir home;
  std::string dotfiles = home / "dotfiles/claude-settings.json";
  std::filesystem::create_directories(home / "dotfiles");
  std::filesystem::create_directories(home / ".claude");
  // PreToolUse holds four groups: a foreign handler beside one of ours, one with only ours, an
  // empty one, and one whose command is null. After the install the first has lost our handler,
  // the second and third are gone, the fourth is unchanged and our new group comes last.
  WriteFile(dotfiles,
            R"({"z":1.50,"big":12345678901234567890123,"huge":1e400,"n":null,"nested":{"x":[1e400,-0.0]},)"
            R"("hooks":{"Custom":[{"hooks":[]}],"PreToolUse":[)"
            R"({"matcher":"Bash","extra":{"k":2.50},"hooks":[{"type":"command","command":"lint","timeout":1.50,"u":true},)"
            R"({"type":"command","command":"old watch hook --state '/s' --agent x"}]},)"
            R"({"hooks":[{"command":"only ours watch hook --state '/s'"}]},)"
            R"({"hooks":[]},{"hooks":[{"command":null}]}]}})",
            0644);
  std::string path = home / ".claude/settings.json";
  std::filesystem::create_symlink(dotfiles, path);

  ASSERT_TRUE(Install(path, kCommand, kMarker, false));
  // The file behind the link is replaced, not the link, so the user's dotfiles setup keeps
  // working.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(modeOf(dotfiles), 0600u);
  std::string got = ReadFile(dotfiles);
  // Custom keeps its empty group because it is not in the file's event set, while the empty group
  // under PreToolUse is dropped. Keys are sorted at every level, but 1.50, 1e400 and the 23-digit
  // number keep their spelling.
  EXPECT_EQ(got, R"({"big":12345678901234567890123,"hooks":{"Custom":[{"hooks":[]}],)"
                 R"("PostToolUse":[)" + group("PostToolUse", false) + R"(],"PostToolUseFailure":[)" +
                     group("PostToolUseFailure", false) +
                     R"(],"PreToolUse":[{"extra":{"k":2.50},"hooks":[{"command":"lint","timeout":1.50,"type":"command","u":true}],"matcher":"Bash"},)"
                     R"({"hooks":[{"command":null}]},)" +
                     group("PreToolUse", false) + R"(],"Stop":[)" + group("Stop", false) + R"(],"UserPromptSubmit":[)" +
                     group("UserPromptSubmit", false) +
                     R"(]},"huge":1e400,"n":null,"nested":{"x":[1e400,-0.0]},"z":1.50})");
  // The backup beside the link holds exactly the bytes that were there.
  auto saved = backups(home / ".claude");
  ASSERT_EQ(saved.size(), 1u);
  // The original was 0644; the backup does not take over that wider mode.
  EXPECT_EQ(modeOf(saved[0]), 0600u);
  EXPECT_NE(ReadFile(saved[0]).find(R"("huge":1e400)"), std::string::npos);
  EXPECT_NE(ReadFile(saved[0]).find("only ours"), std::string::npos);

  // Again: still one group of ours per event, last; removal leaves the
  // others and empty lists.
  ASSERT_TRUE(Install(path, kCommand, kMarker, false));
  // The second install takes our groups out and appends equal ones, so the bytes do not change.
  EXPECT_EQ(ReadFile(dotfiles), got);
  // The command is not used when removing, so an empty one will do; the marker alone selects what
  // goes.
  ASSERT_TRUE(Install(path, "", kMarker, true));
  std::string removed = ReadFile(dotfiles);
  EXPECT_NE(removed.find(R"("Stop":[],"UserPromptSubmit":[])"), std::string::npos) << removed;
  EXPECT_NE(removed.find(R"("command":"lint")"), std::string::npos);
  EXPECT_EQ(removed.find("watch hook"), std::string::npos);
  // Two installs and one removal leave three backups: an install that changes no bytes still makes
  // one.
  EXPECT_EQ(backups(home / ".claude").size(), 3u);
}

TEST(HookFile, Removal) {
  TempDir home;
  // Nothing to remove from: neither file nor backup appears.
  ASSERT_TRUE(Install(home / "hooks.json", "", kMarker, true));
  EXPECT_FALSE(std::filesystem::exists(home / "hooks.json"));
  EXPECT_TRUE(backups(home.path()).empty());
  // A file without hooks gets an empty list for every event.
  WriteFile(home / "hooks.json", R"({"a":1})");
  ASSERT_TRUE(Install(home / "hooks.json", "", kMarker, true));
  // Removal writes the file even when it held none of our handlers, which is why the lists and one
  // backup appear.
  EXPECT_EQ(ReadFile(home / "hooks.json"),
            R"({"a":1,"hooks":{"PostToolUse":[],"PreToolUse":[],"Stop":[],"UserPromptSubmit":[]}})");
  EXPECT_EQ(backups(home.path()).size(), 1u);
}

// Each case must leave the content and mode as they were and give the exact error. The early cases
// fail on the top-level value, the middle ones while the event's groups are edited, and the last
// two in the shape check on the finished result.
TEST(HookFile, RefusesBadShapesWithoutWriting) {
  struct Case {
    std::string content;
    std::string error;
  };
  TempDir home;
  std::string path = home / "hooks.json";
  std::vector<Case> cases = {
      {"null", "invalid hook settings: " + path},
      {"[]", "invalid hook settings: " + path},
      {"{", "invalid hook settings: " + path},
      // Deeper than any reader here goes.
      {R"({"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}", "invalid hook settings: " + path},
      {R"({"hooks":"x"})", "invalid hooks in " + path},
      {R"({"hooks":{"Stop":{}}})", "invalid Stop hooks"},
      {R"({"hooks":{"Stop":[1]}})", "invalid hook group"},
      {R"({"hooks":{"Stop":[{}]}})", "invalid handlers"},
      {R"({"hooks":{"Stop":[{"hooks":[1]}]}})", "invalid handler"},
      // Events and keys the edit leaves alone still pass the installed
      // check's reading before anything is written.
      {R"({"hooks":{"Notification":[{"hooks":[1]}]}})",
       "invalid hook settings: " + path + ": hooks.Notification: handler is not an object"},
      {R"({"hooks":{"stop":[{"HOOKS":[{"command":1}]}]}})",
       "invalid hook settings: " + path + ": hooks.stop: command is not a string"},
  };
  for (const Case& c : cases) {
    // Written as 0644 each time, because a replaced file would show up as 0600 even if its content
    // were equal.
    WriteFile(path, c.content, 0644);
    auto st = Install(path, kCommand, kMarker, false);
    ASSERT_FALSE(st) << c.content;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(modeOf(path), 0644u);
  }
  // The cases share one directory, so this single look at the end covers them all.
  EXPECT_TRUE(backups(home.path()).empty());
  // A FIFO in its place is refused without waiting.
  std::string fifo = home / "fifo/hooks.json";
  std::filesystem::create_directories(home / "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(Install(fifo, kCommand, kMarker, false));
  EXPECT_FALSE(Installed(fifo, kMarker));
}

// The settings file ends with mode 0600 whatever it had, through a
// dotfile manager's link, still its owner's.
TEST(HookFile, ReplacesWithModeSixHundredKeepingOwnerAndLink) {
  TempDir home;
  std::string real = home / "dotfiles/settings.json", link = home / ".claude/settings.json";
  WriteFile(real, R"({"a":1.50})", 0644);
  std::filesystem::create_directories(home / ".claude");
  // The link text is relative to the directory holding the link, so it leads from .claude to the
  // real file only if it is resolved from there.
  std::filesystem::create_symlink("../dotfiles/settings.json", link);
  // Giving a file to another user needs root, so the owner checks run only then; the rest of the
  // test runs for any user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1000, 1000), 0);
  }
  ASSERT_TRUE(Install(link, kCommand, kMarker, false));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(ReadFile(real).starts_with(R"({"a":1.50,"hooks":{)")) << ReadFile(real);
  EXPECT_EQ(modeOf(real), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  if (root) {
    // The test process is root here, so a replacement made without restoring the owner would show
    // uid 0 instead of 1000.
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }
}

// Another process writes the file between our read and our write: its
// edit is read and merged again, never overwritten.
TEST(HookFile, MergesAgainWhenTheFileChanges) {
  TempDir home;
  std::string path = home / "hooks.json";
  WriteFile(path, R"({"first":1})", 0644);
  int writes = 0;
  auto other_tool = [&] {
    // Only the first attempt is disturbed. The second finds the file unchanged since its read and
    // succeeds.
    if (writes++ > 0) return;
    // The path arrives as the script's $0, so it needs no quoting inside the script text.
    base::Command cmd{.argv = {"/bin/sh", "-c", "printf '{\"second\":2}' > \"$0\"", path}};
    auto run = base::Run(base::Context::Background(), cmd);
    ASSERT_TRUE(run) << run.error().message();
  };
  ASSERT_TRUE(hook_file_detail::installWith(path, kCommand, kMarker, false, other_tool));
  std::string got = ReadFile(path);
  // The other tool replaced the whole content, so "first" is rightly gone. Finding "second" beside
  // our hooks shows that the new content was read and merged, not the stale copy.
  EXPECT_TRUE(got.starts_with(R"({"hooks":{)")) << got;
  EXPECT_TRUE(got.ends_with(R"(},"second":2})")) << got;
  EXPECT_EQ(got.find("first"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);

  // A file that never holds still fails, naming it, and keeps the last
  // writer's content.
  int n = 0;
  // Every call writes a new number, so each attempt meets a changed file until the attempts run
  // out. With four attempts the file ends as {"n":4}, and the check below takes the number from n.
  auto busy = [&] { WriteFile(path, "{\"n\":" + std::to_string(++n) + "}", 0644); };
  auto st = hook_file_detail::installWith(path, kCommand, kMarker, false, busy);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(path), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadFile(path), "{\"n\":" + std::to_string(n) + "}");
}

TEST(HookFile, InstalledContent) {
  std::string full;
  // Builds the four events every file has, each with a bare command, as the check needs neither
  // type nor timeout. The same text fails for settings.json, which also needs PostToolUseFailure.
  for (auto e : {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"})
    full += std::string(full.empty() ? "" : ",") + "\"" + e + R"(":[{"hooks":[{"command":"x watch hook y"}]}])";
  struct Case {
    std::string path, content;
    bool want;
  };
  std::vector<Case> cases = {
      {"/a/hooks.json", "{\"hooks\":{" + full + "}}", true},
      // Keys as a record decoder matches them, numbers of any size around.
      {"/a/hooks.json", "{\"n\":1e400,\"HOOKS\":{" + full + "}}", true},
      {"/a/settings.json", "{\"hooks\":{" + full + "}}", false},
      {"/a/hooks.json", "{}", false},
      {"/a/hooks.json", "null", false},
  };
  for (const Case& c : cases) {
    auto got = InstalledContent(c.path, c.content, "watch hook");
    ASSERT_TRUE(got) << c.content << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
  // Broken content must give an error, not false. The text after the path differs by case, so only
  // the common start is compared.
  for (std::string bad : {"{", "[]", R"({"hooks":[]})", R"({"hooks":{"Stop":[{"hooks":[{"command":1}]}]}})"}) {
    auto got = InstalledContent("/a/hooks.json", bad, "watch hook");
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("invalid hook settings: /a/hooks.json: ")) << got.error().message();
  }
  TempDir home;
  EXPECT_EQ(Installed(home / "missing.json", "watch hook").value(), false);
}

}  // namespace hook_file_test
}  // namespace velmor::hooks
