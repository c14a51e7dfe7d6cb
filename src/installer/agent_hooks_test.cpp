/*
 * Runs the installer's hook code on JSON templates and on real files in temporary directories, and
 * compares exact text, paths and error messages. The merge cases work on a parsed hooks object
 * alone. The settings cases go from an environment through npmAgentSettings to validate(),
 * skillPresent() or the list of files found. The install cases add a linked settings file, a setup
 * state and a small shell script as the executable, and follow installHooks or installNPMHookFile
 * down to the bytes on disk. Most expected commands come from npmHookCommand itself, whose quoting
 * has a literal test of its own.
 */
#include "installer/agent_hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "installer/npm_state.h"
#include "support/as_user.h"
#include "support/root.h"
#include "support/tempdir.h"

namespace velmor::installer {
namespace agent_hooks_test {

using agentfiles::ParseSpelled;
using agentfiles::SpelledJSON;
using agentfiles::WriteSpelledSorted;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The surrounding quotes are part of the result, so the templates write a placeholder bare, as in
// "command":$PROD.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  base::AppendQuoted(out, s);
  return out;
}

// text with each placeholder replaced by its JSON string.
std::string expand(std::string text, const std::map<std::string, std::string>& values) {
  // Each name is searched again from the start until it is gone, so a value that contains its own
  // placeholder would loop forever. Names are taken in sorted order, so one that is a prefix of
  // another, such as $C beside $CODEX, would eat the start of the longer one; no caller mixes such
  // names.
  for (const auto& [name, value] : values) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), jsonQuoted(value));
  }
  return text;
}

// Full paths of the backups directly in dir, in whatever order the directory yields them, so
// callers check the count before they use an element. A missing dir throws, which means a caller
// also relies on the directory having been created.
std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".before-velmor-node-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. A failed call is
// recorded without ending the test, and the caller then gets an all-zero struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A single quote cannot be escaped inside single quotes in a shell, so the quoted word is closed,
// a quote in double quotes is added and the word is opened again: it's becomes it'"'"'s. The agent
// and the marker stay bare.
TEST(NPMHookCommand, QuotesOnlyThePaths) {
  EXPECT_EQ(npmHookCommand("/opt/it's here/velmor", "codex", kNPMOwnerMarker, "/home/u/my home"),
            R"('/opt/it'"'"'s here/velmor' watch agent --agent=codex --owner=velmor-node --manager-home='/home/u/my home')");
}

// Each case merges one agent's wanted handlers into a small hooks object and looks at a single
// event afterwards, although the merge goes over all the installer's events.
TEST(NPMHookMerge, BringsEachEventToTheWantedHandler) {
  const std::string prod = npmHookCommand("/v", "claude", kNPMOwnerMarker, "/m");
  const std::string dev = npmHookCommand("/v", "claude", kNPMDevOwnerMarker, "/m");
  // $OLD differs from $PROD in the executable alone and still carries the marker, so it counts as
  // ours but out of date. $CODEX likewise has the production marker, which is how the codex cases
  // below recognise it as a handler to remove.
  const std::map<std::string, std::string> names = {
      {"$PROD", prod},
      {"$DEV", dev},
      {"$OLD", npmHookCommand("/old/velmor", "claude", kNPMOwnerMarker, "/m")},
      {"$CODEX", npmHookCommand("/v", "codex", kNPMOwnerMarker, "/m")},
  };
  // Keys stand in sorted order without blanks, because the result is compared as the text
  // WriteSpelledSorted gives.
  const std::string stop = R"({"hooks":[{"command":$PROD,"timeout":60,"type":"command"}]})";
  const std::string devStop = R"({"hooks":[{"command":$DEV,"timeout":60,"type":"command"}]})";
  // The word velmor-nodes begins with our marker but is longer, so a substring search would
  // wrongly claim this handler; it has to survive each merge. The first ten characters are
  // {"hooks":[ and substr(10) cuts them off, which lets a case below put this handler into one
  // group with an outdated handler of ours.
  const std::string foreign = R"({"hooks":[{"command":"lint --owner=velmor-nodes","type":"command"}]})";
  // Everything Claude wants, with a ".*" matcher that counts as none.
  const std::string claudeDone =
      R"({"PermissionDenied":[{"hooks":[{"command":$PROD,"timeout":5,"type":"command"}],"matcher":"Bash"}],)"
      R"("SessionEnd":[{"hooks":[{"command":$PROD,"timeout":15,"type":"command"}]}],)"
      R"("Stop":[{"hooks":[{"command":$PROD,"timeout":999,"type":"command"}]}],)"
      R"("UserPromptSubmit":[{"hooks":[{"command":$PROD,"timeout":45,"type":"command"}],"matcher":".*"}]})";
  struct Case {
    std::string name;
    std::string hooks;
    std::string agent;
    std::string_view marker;
    std::string event;
    std::string want;  // the event's groups afterwards; "" when the key is gone
    // Covers the whole merge and not just the event looked at. False therefore needs an input that
    // already holds each event the agent wants, as claudeDone does.
    bool changed = true;
  };
  // Handlers of ours that don't match are taken out and one fresh group is added, so stop,
  // foreign, stop ends as foreign, stop. The place of the new group depends on the other kind of
  // installation: production goes directly before a development group, development directly after
  // a production one, and with neither present it goes to the end. A group disappears when
  // removing our handler empties it, while a foreign group that was empty before is kept.
  const std::vector<Case> cases = {
      {"up to date: time-out not compared, .* as no matcher", claudeDone, "claude", kNPMOwnerMarker, "Stop",
       R"([{"hooks":[{"command":$PROD,"timeout":999,"type":"command"}]}])", false},
      {"changed command replaced in a new group", R"({"Stop":[{"hooks":[{"command":$OLD},)" + foreign.substr(10) + "]}",
       "claude", kNPMOwnerMarker, "Stop", "[" + foreign + "," + stop + "]"},
      {"two of ours become one", R"({"Stop":[)" + stop + "," + foreign + "," + stop + "]}", "claude", kNPMOwnerMarker,
       "Stop", "[" + foreign + "," + stop + "]"},
      {"async handler replaced",
       R"({"Stop":[{"hooks":[{"async":true,"command":$PROD,"timeout":60,"type":"command"}]}]})", "claude",
       kNPMOwnerMarker, "Stop", "[" + stop + "]"},
      {"production goes before development", R"({"Stop":[)" + foreign + "," + devStop + "]}", "claude",
       kNPMOwnerMarker, "Stop", "[" + foreign + "," + stop + "," + devStop + "]"},
      {"development goes after production", R"({"Stop":[)" + stop + "," + foreign + "]}", "claude",
       kNPMDevOwnerMarker, "Stop", "[" + stop + "," + devStop + "," + foreign + "]"},
      {"denied handler needs the Bash matcher",
       R"({"PermissionDenied":[{"hooks":[{"command":$PROD,"timeout":5,"type":"command"}]}]})", "claude",
       kNPMOwnerMarker, "PermissionDenied",
       R"([{"hooks":[{"command":$PROD,"timeout":5,"type":"command"}],"matcher":"Bash"}])"},
      {"unwanted group of ours goes, a foreign empty one stays",
       R"({"PermissionDenied":[{"hooks":[{"command":$CODEX}],"matcher":"Bash"},{"hooks":[]}]})", "codex",
       kNPMOwnerMarker, "PermissionDenied", R"([{"hooks":[]}])"},
      {"emptied event removed", R"({"SessionEnd":[{"hooks":[{"command":$CODEX}]}]})", "codex", kNPMOwnerMarker,
       "SessionEnd", ""},
      {"codex handlers carry a status message", "{}", "codex", kNPMDevOwnerMarker, "Interrupt",
       R"([{"hooks":[{"command":$CODEX,"statusMessage":"Velmor development: stop watch","timeout":15,"type":"command"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = ParseSpelled(expand(c.hooks, names));
    ASSERT_TRUE(hooks) << expand(c.hooks, names);
    // Built from the same /v and /m as the placeholders, so for claude it equals $PROD or $DEV,
    // depending on the case's marker.
    std::string command = npmHookCommand("/v", c.agent, c.marker, "/m");
    EXPECT_EQ(mergeNPMHooks(*hooks, c.agent, c.marker, command), c.changed);
    const SpelledJSON* got = hooks->Find(c.event);
    if (c.want.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      std::string want = expand(c.want, names);
      // The $CODEX in names has the production marker, but this one case merges with the
      // development marker. Its expected text is therefore expanded again from the template with
      // the command really used.
      if (c.name.starts_with("codex")) want = expand(c.want, {{"$CODEX", command}});
      EXPECT_EQ(WriteSpelledSorted(*got), want);
    }
    // A second merge finds nothing to do.
    EXPECT_FALSE(mergeNPMHooks(*hooks, c.agent, c.marker, command));
  }
}

// The settings are resolved once, before the file exists, and validate() reads the file anew on
// each call, so one object serves all the cases.
TEST(NPMHookSettings, ReadAndValidate) {
  TempDir dir;
  const std::string path = dir / "claude/settings.json";
  base::Environment env = base::Environment::FromEntries({"HOME=" + dir.path(), "CLAUDE_CONFIG_DIR=" + (dir / "claude")});
  auto settings = npmAgentSettings({"claude"}, env);
  ASSERT_TRUE(settings) << settings.error().message();
  struct Case {
    std::string content;
    std::string error;  // "" when valid
  };
  const std::string invalid = "invalid settings at " + path;
  // The first four fail as documents: broken JSON, a value that is not an object, and a second
  // value after the first all give the same message. The next ones are told apart by depth: the
  // hooks value itself, then an event's groups, then the handlers in a group, where a missing
  // hooks list is as wrong as a list holding a non-object. Notification and Custom are not events
  // of the installer, so their odd shapes pass.
  const std::vector<Case> cases = {
      {"{", invalid},
      {"null", invalid},
      {"[]", invalid},
      {"{} {}", invalid},
      {R"({"hooks":[]})", path + ": invalid hook settings"},
      {R"({"hooks":{"Stop":{}}})", path + ": invalid Stop hook groups"},
      {R"({"hooks":{"Stop":[1]}})", path + ": invalid Stop hook groups"},
      {R"({"hooks":{"SessionEnd":[{"matcher":"x"}]}})", path + ": invalid SessionEnd hook handlers"},
      {R"({"hooks":{"PostToolUseFailure":[{"hooks":[[]]}]}})", path + ": invalid PostToolUseFailure hook handlers"},
      {R"({"hooks":{"Notification":5,"Custom":[1]},"n":1.50})", ""},
      {R"({"hooks":{}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(path, c.content);
    base::Status got = settings->validate();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // A missing file is an empty object, and valid.
  std::filesystem::remove(path);
  auto read = npmReadSettings(path);
  ASSERT_TRUE(read);
  // Tells a missing file from one that really contains {}, since both give the same object.
  EXPECT_FALSE(read->file.exists);
  EXPECT_EQ(WriteSpelledSorted(read->object), "{}");
  EXPECT_TRUE(settings->validate());
}

// CODEX_HOME points away from ~/.codex, so the configured file, the default home's file and the
// profiles can each be seen to be included or left out separately.
TEST(NPMHookSettings, CodexFilesFollowOurMarkers) {
  TempDir dir;
  const std::string home = dir / "home";
  const std::string profiles = home + "/Library/Application Support/Codex Accounts/profiles";
  WriteFile(home + "/.codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"v --owner=velmor-node"}]}]}})");
  // The second kind of marker, which counts for production and development alike: this profile is
  // in both expected lists below. It sits under a key that is not a hook at all, so finding it
  // does not depend on the shape of the hooks.
  WriteFile(profiles + "/b/home/hooks.json", R"({"x":"velmor hooks --managed-task-adapter"})");
  WriteFile(profiles + "/a/home/hooks.json", R"({"x":"--owner=velmor-node"})");
  WriteFile(profiles + "/c/home/hooks.json", R"({"x":"someone else's"})");
  WriteFile(profiles + "/d", "a file, not a profile");
  std::filesystem::create_directories(profiles + "/e/home");
  // A link to profile a, which already qualifies. It must not be listed, or the same hooks.json
  // would be installed into under two paths.
  std::filesystem::create_directory_symlink(profiles + "/a", profiles + "/f");

  std::vector<std::string> base = {"HOME=" + home, "CODEX_HOME=" + (dir / "codex")};
  auto codex = npmAgentSettings({"codex"}, base::Environment::FromEntries(base));
  ASSERT_TRUE(codex) << codex.error().message();
  // CODEX_HOME's file comes first although it does not exist and so holds no marker; only the
  // further homes need one. The profiles follow by name, a before b, though b was written first.
  EXPECT_EQ(codex->hook_files.at("codex"),
            (std::vector<std::string>{dir / "codex/hooks.json", home + "/.codex/hooks.json",
                                      profiles + "/a/home/hooks.json", profiles + "/b/home/hooks.json"}));
  EXPECT_EQ(codex->marker, kNPMOwnerMarker);
  EXPECT_EQ(codex->skill_dirs, (std::vector<std::string>{home + "/.agents/skills/velmor",
                                                          home + "/.claude/skills/velmor", dir / "codex/skills/velmor"}));

  // Without codex selected the other homes are not looked at; the
  // development marker only finds development handlers.
  auto claude = npmAgentSettings({"claude"}, base::Environment::FromEntries(base));
  ASSERT_TRUE(claude);
  // The configured Codex file is still recorded when only claude is selected, so an entry in
  // hook_files does not mean that its agent was chosen.
  EXPECT_EQ(claude->hook_files.at("codex"), std::vector<std::string>{dir / "codex/hooks.json"});
  // Stays in base for the rest of the test, so the last call with the unreadable profiles path
  // also runs in development mode.
  base.push_back("VELMOR_DEV_INSTALL=1");
  auto dev = npmAgentSettings({"codex"}, base::Environment::FromEntries(base));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->marker, kNPMDevOwnerMarker);
  // The files of ~/.codex and profile a hold just the production marker and drop out.
  EXPECT_EQ(dev->hook_files.at("codex"),
            (std::vector<std::string>{dir / "codex/hooks.json", profiles + "/b/home/hooks.json"}));

  // A profiles path that cannot be listed is an error, not an empty list.
  std::filesystem::remove_all(home + "/Library/Application Support/Codex Accounts");
  WriteFile(home + "/Library/Application Support/Codex Accounts/profiles", "not a directory");
  EXPECT_FALSE(npmAgentSettings({"codex"}, base::Environment::FromEntries(base)));
}

TEST(NPMHookSettings, SkillPresence) {
  TempDir dir;
  base::Environment env = base::Environment::FromEntries({"HOME=" + dir.path()});
  const std::map<std::string, std::string> dirs = {
      {"shared", dir / ".agents/skills/velmor"}, {"claude", dir / ".claude/skills/velmor"},
      {"codex", dir / ".codex/skills/velmor"}};
  struct Case {
    std::vector<std::string> agents;
    std::vector<std::string> present;
    bool want;
  };
  // With no agent the shared directory decides. Claude counts only its own directory, while Codex
  // accepts the shared one or its own. With both selected each must be satisfied, which is why the
  // shared directory alone fails in the last case.
  const std::vector<Case> cases = {
      {{}, {"shared"}, true},        {{}, {"claude", "codex"}, false},
      {{"claude"}, {"claude"}, true}, {{"claude"}, {"shared"}, false},
      {{"codex"}, {"shared"}, true},  {{"codex"}, {"codex"}, true},
      {{"codex"}, {"claude"}, false}, {{"claude", "codex"}, {"claude", "codex"}, true},
      {{"codex", "claude"}, {"shared"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.agents) + " " + ::testing::PrintToString(c.present));
    // All cases share one temporary directory, so a skill left from the case before would make a
    // later one pass wrongly.
    std::filesystem::remove_all(dir / ".agents");
    std::filesystem::remove_all(dir / ".claude");
    std::filesystem::remove_all(dir / ".codex");
    for (const std::string& name : c.present) WriteFile(dirs.at(name) + "/SKILL.md", "---\nname: velmor\n---\n");
    auto settings = npmAgentSettings(c.agents, env);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->skillPresent(), c.want);
  }
}

// Both agents' files as their documentation shapes them, installed into
// for real: every byte of the Claude file we did not mean to change keeps
// its spelling, a linked file stays linked, and every installed line runs
// under bash with paths holding blanks and quotes.
class NPMHookInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes each argument it gets on a line of its own to the file named by RECORD, which shows
    // later whether a path with blanks arrived as one word. It has to be executable, because the
    // installed command line starts it directly.
    WriteFile(executable(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RECORD\"\n", 0755);
    std::filesystem::create_directories(manager());
    // Readable by others on purpose, so that mode 0600 after the install can only come from the
    // rewrite.
    WriteFile(dotfile(), kClaudeSettings, 0644);
    std::filesystem::create_directories(home() + "/.claude");
    std::filesystem::create_symlink(dotfile(), claudeFile());
  }

  std::string home() const { return dir_ / "home"; }
  std::string executable() const { return dir_ / "it's a bin/velmor"; }
  std::string manager() const { return dir_ / "state \"home\""; }
  std::string dotfile() const { return dir_ / "dotfiles/claude.json"; }
  std::string claudeFile() const { return home() + "/.claude/settings.json"; }
  // Its directory is not made in SetUp, so installing for Codex has to create it.
  std::string codexFile() const { return home() + "/.codex/hooks.json"; }
  base::Environment env() const { return base::Environment::FromEntries({"HOME=" + home()}); }
  HookOptions options() const { return HookOptions{.executable = executable(), .manager_home = manager()}; }

  // Holds what a careless rewrite would lose: the number spelled 20.50, foreign handlers in two
  // events, and the characters <, & and >. The json delimiter is needed because the text contains
  // )" itself, which would end a plain raw string.
  static constexpr const char* kClaudeSettings = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "permissions": {"allow": ["Bash(npm run lint)"], "deny": ["Read(./.env)"]},
  "cleanupPeriodDays": 20.50,
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/usr/local/bin/check.sh", "timeout": 30}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done <&>"}]}]
  }
}
)json";

  TempDir dir_;
};

TEST_F(NPMHookInstall, InstallsOnceAndEveryLineRuns) {
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root can give a file away. With another owner set, the later uid and gid checks show
    // that the replacement file was handed back and not left to root.
    ASSERT_EQ(::chown(dotfile().c_str(), 1000, 1000), 0);
  }
  auto settings = npmAgentSettings({"claude", "codex"}, env());
  ASSERT_TRUE(settings) << settings.error().message();
  ASSERT_TRUE(settings->validate());
  npmSetupState state;
  // Three seeded entries with different fates: the foreign path in hookFiles must stay, hookRoot
  // must be dropped, and runtime must pass through untouched. The values are raw JSON text, hence
  // the inner quotes.
  state.setRaw("hookFiles", R"(["/elsewhere/settings.json"])");
  state.setRaw("hookRoot", R"("/old")");
  state.setRaw("runtime", "\"launcher\"");
  base::Status installed = settings->installHooks(options(), state);
  ASSERT_TRUE(installed) << installed.error().message();

  const std::string claude = npmHookCommand(executable(), "claude", kNPMOwnerMarker, manager());
  const std::string codex = npmHookCommand(executable(), "codex", kNPMOwnerMarker, manager());
  const std::map<std::string, std::string> names = {{"$CLAUDE", claude}, {"$CODEX", codex}};
  EXPECT_EQ(ReadFile(claudeFile()),
            expand(R"({"$schema":"https://json.schemastore.org/claude-code-settings.json","cleanupPeriodDays":20.50,)"
                   R"("hooks":{"PermissionDenied":[{"hooks":[{"command":$CLAUDE,"timeout":5,"type":"command"}],"matcher":"Bash"}],)"
                   R"("PreToolUse":[{"hooks":[{"command":"/usr/local/bin/check.sh","timeout":30,"type":"command"}],"matcher":"Bash"}],)"
                   R"("SessionEnd":[{"hooks":[{"command":$CLAUDE,"timeout":15,"type":"command"}]}],)"
                   R"("Stop":[{"hooks":[{"command":"notify-send done \u003c\u0026\u003e","type":"command"}]},)"
                   R"({"hooks":[{"command":$CLAUDE,"timeout":60,"type":"command"}]}],)"
                   R"("UserPromptSubmit":[{"hooks":[{"command":$CLAUDE,"timeout":45,"type":"command"}]}]},)"
                   R"j("permissions":{"allow":["Bash(npm run lint)"],"deny":["Read(./.env)"]}})j",
                   names));
  // Codex gets three events against Claude's four: Interrupt instead of SessionEnd and
  // PermissionDenied, each with a status message.
  EXPECT_EQ(ReadFile(codexFile()),
            expand(R"({"hooks":{"Interrupt":[{"hooks":[{"command":$CODEX,"statusMessage":"Velmor: stop watch","timeout":15,"type":"command"}]}],)"
                   R"("Stop":[{"hooks":[{"command":$CODEX,"statusMessage":"Velmor: stop watch","timeout":60,"type":"command"}]}],)"
                   R"("UserPromptSubmit":[{"hooks":[{"command":$CODEX,"statusMessage":"Velmor: start watch","timeout":45,"type":"command"}]}]}})",
                   names));

  // The dotfile manager's link still stands; its target took the change,
  // private now and still its owner's; the backup holds the old bytes,
  // private. The new Codex file is private and has no backup.
  EXPECT_TRUE(S_ISLNK(statOf(claudeFile()).st_mode));
  EXPECT_EQ(statOf(dotfile()).st_mode & 0777, 0600u);
  if (root) {
    EXPECT_EQ(statOf(dotfile()).st_uid, 1000u);
    EXPECT_EQ(statOf(dotfile()).st_gid, 1000u);
  }
  // The backup lies beside the link the installer was pointed at, not in the target's directory.
  std::vector<std::string> claudeBackups = backups(home() + "/.claude");
  ASSERT_EQ(claudeBackups.size(), 1u);
  EXPECT_EQ(ReadFile(claudeBackups[0]), kClaudeSettings);
  EXPECT_EQ(statOf(claudeBackups[0]).st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(codexFile()).st_mode & 0777, 0600u);
  EXPECT_TRUE(backups(home() + "/.codex").empty());
  EXPECT_FALSE(std::filesystem::exists(claudeFile() + ".lock"));

  // Read back from disk, so this proves the state was saved and not just changed in memory.
  auto saved = readNPMSetupState(manager());
  ASSERT_TRUE(saved) << saved.error().message();
  // New paths are appended after the one already there, Claude's before Codex's, and the link's
  // own path is recorded, not that of its target.
  EXPECT_EQ(saved->raw("hookFiles"), expand(R"(["/elsewhere/settings.json",$C,$X])",
                                            {{"$C", claudeFile()}, {"$X", codexFile()}}));
  EXPECT_FALSE(saved->has("hookRoot"));
  EXPECT_EQ(saved->raw("runtime"), "\"launcher\"");

  // Every line of ours runs under bash and hands watch agent its words.
  for (const auto& [file, agent] : {std::pair{dotfile(), "claude"}, std::pair{codexFile(), "codex"}}) {
    auto doc = ParseSpelled(ReadFile(file));
    ASSERT_TRUE(doc);
    // Counts the handlers run, since the loops would pass without a single check if none of ours
    // were found.
    int ran = 0;
    const SpelledJSON* hooks = doc->Find("hooks");
    for (const SpelledJSON& groups : hooks->items) {
      for (const SpelledJSON& group : groups.items) {
        for (const SpelledJSON& handler : group.Find("hooks")->items) {
          // The foreign commands, check.sh and notify-send, must not be started by the test.
          if (!npmOwnsHook(handler, kNPMOwnerMarker)) continue;
          base::Command bash;
          bash.argv = {"bash", "-c", handler.Find("command")->text};
          bash.env = {"PATH=/usr/bin:/bin", "RECORD=" + (dir_ / "record")};
          bash.stdin_data = R"({"hook_event_name":"Stop"})";
          ASSERT_TRUE(base::Run(base::Context::Background(), bash));
          // The script truncates the record on each run, so it holds the words of this handler
          // alone.
          EXPECT_EQ(ReadFile(dir_ / "record"), "watch\nagent\n--agent=" + std::string(agent) +
                                                   "\n--owner=velmor-node\n--manager-home=" + manager() + "\n");
          ++ran;
        }
      }
    }
    // One handler per wanted event: UserPromptSubmit, Stop, SessionEnd and PermissionDenied for
    // Claude; UserPromptSubmit, Stop and Interrupt for Codex.
    EXPECT_EQ(ran, std::string(agent) == "claude" ? 4 : 3);
  }

  // A second run changes no file, the state file included, and writes no
  // backup.
  struct stat claudeBefore = statOf(dotfile()), codexBefore = statOf(codexFile());
  const struct stat stateBefore = statOf(manager() + "/state.json");
  ASSERT_TRUE(settings->installHooks(options(), state));
  struct stat claudeAfter = statOf(dotfile()), codexAfter = statOf(codexFile());
  // Replacing a file by renaming a new one over it changes the inode, so an equal number shows
  // that the state file was left in place.
  EXPECT_EQ(statOf(manager() + "/state.json").st_ino, stateBefore.st_ino);
  // One that no longer holds the state is written again all the same.
  const std::string committed = ReadFile(manager() + "/state.json");
  // The state in memory is unchanged here, so a run that compared only against memory would skip
  // the write and leave this content standing.
  WriteFile(manager() + "/state.json", "{\"version\":1}\n");
  ASSERT_TRUE(settings->installHooks(options(), state));
  EXPECT_EQ(ReadFile(manager() + "/state.json"), committed);
  // Both sides were taken around the second run, before the state file was overwritten. The inode
  // reveals a replaced file, the modification time one written in place.
  EXPECT_EQ(claudeAfter.st_ino, claudeBefore.st_ino);
  EXPECT_EQ(claudeAfter.st_mtim.tv_nsec, claudeBefore.st_mtim.tv_nsec);
  EXPECT_EQ(codexAfter.st_ino, codexBefore.st_ino);
  EXPECT_EQ(backups(home() + "/.claude").size(), 1u);
  EXPECT_TRUE(backups(home() + "/.codex").empty());
}

// A user whose settings file links to one of root's: the check before
// anything is committed refuses it, and the install itself writes neither
// the file nor a backup. A backup already holding the bytes is not written
// twice.
TEST_F(NPMHookInstall, RefusesAFileItCannotGiveBackAndBacksUpOnce) {
  // Root is needed to own the files and then to act as another user.
  VELMOR_NEED_ROOT();
  // Opened to everyone, so that the other user can reach and write these directories and the
  // refusal can come only from the check of the file's owner.
  for (const std::string& d : {dir_.path(), home(), home() + "/.claude", dir_ / "dotfiles"})
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  auto settings = npmAgentSettings({"claude"}, env());
  ASSERT_TRUE(settings);
  // Names the settings path as given, although the file that would be replaced is the link's
  // target.
  const std::string refusal = "refusing to replace " + claudeFile() +
                              ": it belongs to uid 0 gid 0, not to the user running velmor (uid 65534)";
  {
    // Lasts to the end of the block. The same install is refused in here and succeeds below, where
    // the test is root again.
    testing::AsUser nobody;
    base::Status valid = settings->validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(), refusal);
    base::Status got = installNPMHookFile(claudeFile(), "claude", kNPMOwnerMarker, "x --owner=velmor-node");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), refusal);
  }
  EXPECT_EQ(ReadFile(dotfile()), kClaudeSettings);
  EXPECT_TRUE(backups(home() + "/.claude").empty());

  // Planted with the same bytes as the current settings, so the install below must recognise it by
  // content and add no second backup.
  WriteFile(claudeFile() + ".before-velmor-node-1", kClaudeSettings, 0600);
  ASSERT_TRUE(installNPMHookFile(claudeFile(), "claude", kNPMOwnerMarker, "x --owner=velmor-node"));
  // Without a real change no backup would be due, and the count of one would prove nothing.
  EXPECT_NE(ReadFile(dotfile()), kClaudeSettings);
  EXPECT_EQ(backups(home() + "/.claude").size(), 1u);
}

TEST_F(NPMHookInstall, HeldLockAndNoAgents) {
  // The lock is a directory beside the link, so creating it by hand looks like another run holding
  // it.
  std::filesystem::create_directory(claudeFile() + ".lock");
  base::Status got = installNPMHookFile(claudeFile(), "claude", kNPMOwnerMarker, "x --owner=velmor-node");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("lock " + claudeFile() + ": ")) << got.error().message();
  EXPECT_EQ(ReadFile(dotfile()), kClaudeSettings);

  // No agent selected: neither the state nor any settings file is touched.
  auto none = npmAgentSettings({}, env());
  ASSERT_TRUE(none);
  npmSetupState state;
  // Claude's lock directory still stands at this point, so an attempt to install into that file
  // would fail here as well.
  ASSERT_TRUE(none->installHooks(options(), state));
  EXPECT_FALSE(std::filesystem::exists(manager() + "/state.json"));
  EXPECT_FALSE(std::filesystem::exists(codexFile()));
}

}  // namespace agent_hooks_test
}  // namespace velmor::installer
