/*
 * Checks the edits against outside readers as well as fixed expectations: bash decides whether a
 * sample command line parses, and python's TOML reader decodes the patched files. Hook tables are
 * compared as JSON values, while kept TOML and policy texts are compared byte for byte. The
 * refusal cases hold the expected error texts, so changing a message in the edits means changing
 * it here.
 */
#include "agentfiles/reset_edits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/tempdir.h"
#include "support/tomllib.h"

namespace velmor::agentfiles {
namespace reset_edits_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Each single quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. std::system hands the command to a shell, which would otherwise expand or split the
// sample before bash sees it.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether bash itself accepts the line, so the table's parse column is the
// shell's and not ours.
bool BashParses(const std::string& line) {
  // With -n bash reads the line without running it, so none of the sample commands is executed.
  std::string cmd = "bash -n -c " + ShellQuote(line) + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The lines vary executable and subcommand separately: velmor watch status has the right program
// with the wrong words, /usr/bin/other watch hook the reverse.
TEST(ResetVelmorCommand, RecognisesOnlyOurHookWherever_ItRuns) {
  struct Case {
    std::string line;
    bool own;
    // The verdict expected from bash; only the unterminated quote sets it to false.
    bool parses = true;
  } cases[] = {
      // The installed watch hook line, global command and side by side.
      {"'/home/u s/.local/bin/velmor' --profile 'default' --api-url 'https://a' watch hook --state '/c' --agent "
       "'codex' 2>/dev/null || printf '{}'",
       true},
      {"env VELMOR_CONFIG_DIR='/x '\\''y' '/opt/v/velmor' --profile 'p' --api-url 'u' watch hook --state '/s' "
       "--dispatch --agent 'claude' 2>/dev/null || printf '{}'",
       true},
      {"env FOO=1 /usr/local/bin/velmor-beta agent-hook --agent codex --managed-task-adapter", true},
      {"velmor agent-hook", true},
      {"velmor --profile \"$P\" watch hook", true},
      {"true && { x=$(velmor watch hook); }", true},
      {"velmor watch status", false},
      {"velmor review", false},
      {"/usr/bin/other watch hook", false},
      {"$VELMOR watch hook", false},
      {"sh -c 'velmor watch hook'", false},
      {"'/home/u/.velmor/bin/velmor' watch agent --agent=codex --owner=velmor-node --manager-home='/home/u/.velmor'",
       false},
      {"'/opt/velmor' mdm hook --agent claude", false},
      {"velmor watch hook 'unterminated", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResetVelmorCommand(c.line), c.own) << c.line;
    EXPECT_EQ(BashParses(c.line), c.parses) << c.line;
  }
}

// Text that does not parse is recorded as a failure and read as null, so the test goes on without
// dereferencing a failed result.
base::JSON J(std::string_view text) {
  auto v = base::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::JSON();
}

TEST(ResetHookGroups, RemovesOurHandlersAndNamesTheirTrustKeys) {
  // PreToolUse loses group 1 whole and the first handler of group 2. Stop loses its only handler
  // and so disappears. In PermissionDenied the group that was empty from the start goes too, but
  // adds nothing to the four counted removals.
  base::JSON table = J(R"({
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "other-tool check"}]},
      {"hooks": [{"type": "command", "command": "velmor watch hook --agent codex"}]},
      {"hooks": [{"command": "velmor watch hook"}, {"command": "other-tool after"}]}
    ],
    "Stop": [{"hooks": [{"command": "env A=1 velmor-beta agent-hook"}]}],
    "PermissionDenied": [{"hooks": []}, {"hooks": [{"command": "velmor agent-hook"}, {"timeout": 5}]}],
    "state": {"x": 1}
  })");
  auto r = ResetHookGroups(table, "/h/.codex/hooks.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, 4);
  // Sorted, so the comparison does not depend on the order in which the table yields its events.
  std::vector<std::string> keys = r->trust_keys;
  std::sort(keys.begin(), keys.end());
  // The indexes are those of the input: the handler in group 2 keeps 2:0 although group 1 is gone
  // from the result.
  EXPECT_EQ(keys, (std::vector<std::string>{"/h/.codex/hooks.json:permissiondenied:1:0",
                                            "/h/.codex/hooks.json:pre_tool_use:1:0",
                                            "/h/.codex/hooks.json:pre_tool_use:2:0", "/h/.codex/hooks.json:stop:0:0"}));
  EXPECT_EQ(table, J(R"({
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "other-tool check"}]},
      {"hooks": [{"command": "other-tool after"}]}
    ],
    "PermissionDenied": [{"hooks": [{"timeout": 5}]}],
    "state": {"x": 1}
  })"));
}

TEST(ResetHookGroups, RefusesLayoutsItCannotRead) {
  // One case for each level that can be malformed: the event's value, a group, the handler list
  // (wrong type, then missing) and a handler.
  struct Case {
    std::string table, error;
  } cases[] = {
      {R"({"PreToolUse": {"hooks": []}})", "unsupported hook layout: PreToolUse"},
      {R"({"Stop": ["x"]})", "invalid hook group"},
      {R"({"Stop": [{"hooks": {}}]})", "invalid hook handlers"},
      {R"({"Stop": [{"matcher": "x"}]})", "invalid hook handlers"},
      {R"({"Stop": [{"hooks": [3]}]})", "invalid hook handler"},
  };
  for (const Case& c : cases) {
    base::JSON table = J(c.table);
    auto r = ResetHookGroups(table, "f");
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The document as python's own TOML reader decodes it.
std::string TomlLib(const TempDir& tmp, const std::string& toml) {
  testing::WriteFile(tmp / "in.toml", toml);
  return testing::TomlLibJSON(tmp / "in.toml");
}

TEST(ResetPatchTable, CutsTheTableAndKeepsEveryOtherByte) {
  TempDir tmp;
  const std::string head = "model = \"o3\" # default\n\n[profiles.work]\nmodel = 'x'\n";
  // The array spread over several lines checks that the cut reaches its closing bracket and not
  // just the end of the line where args starts.
  const std::string hooksPart =
      "[hooks]\nenabled = true\n\n# our hook\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ncommand = \"velmor watch hook\"\n"
      "args = [\n  1,\n  2,\n]\n";
  // The comment and blank line above the next table belong to it.
  const std::string between = "\n# the projects we trust\n";
  const std::string projects = "[projects.\"/src/a\"]\ntrust_level = \"trusted\"\n";
  // A second hooks section, parted from the first by the projects table, so two separate ranges
  // have to be cut.
  const std::string statePart = "[hooks.state]\n\"k\" = { a = 1 }\n";
  // The comment directly follows a hooks section but stands above [tui], so it has to stay.
  const std::string tail = "# end\n[tui]\nnotifications = [\"a\", 'b']\n";
  const std::string file = head + hooksPart + between + projects + statePart + tail;

  // Values that are awkward in TOML: both kinds of quotes in one string, a key with a space, an
  // empty table, objects inside arrays and a fraction.
  base::JSON remaining = J(R"({"enabled": true, "Stop": [{"hooks": [{"command": "other \"q\" 'x'", "timeout": 60}]}],
                              "state": {"k": {"a": 1}, "z y": {}}, "ratio": 0.5})");
  auto r = ResetPatchTable(file, "hooks", remaining);
  ASSERT_TRUE(r) << r.error().message();
  const std::string kept = head + between + projects + tail;
  ASSERT_TRUE(r->starts_with(kept + "\n[hooks]\n")) << *r;
  auto want = base::Parse(TomlLib(tmp, kept));
  ASSERT_TRUE(want);
  (*want)["hooks"] = remaining;
  auto got = base::Parse(TomlLib(tmp, *r));
  ASSERT_TRUE(got) << *r;
  // Keys are sorted on both sides because the replacement is written with plain keys ahead of
  // sub-tables: ratio comes before state, unlike in the input.
  EXPECT_EQ(base::Write(*got, {.sort_keys = true}), base::Write(*want, {.sort_keys = true}));

  // An empty replacement appends nothing, not even a blank line, so the result equals the kept
  // text.
  auto emptied = ResetPatchTable(file, "hooks", base::JSON::object());
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_EQ(*emptied, kept);
}

TEST(ResetPatchTable, RefusesWhatItCannotCutCleanly) {
  // The first two are valid TOML that defines hooks without a header; the third is broken, and
  // only the start of its message is compared.
  struct Case {
    std::string toml, error;
  } cases[] = {
      {"hooks = { Stop = [] }\n", "unsupported inline hooks layout; manual cleanup required"},
      {"hooks.Stop = []\n", "unsupported inline hooks layout; manual cleanup required"},
      {"[hooks\n", "toml: line 1"},
  };
  for (const Case& c : cases) {
    auto r = ResetPatchTable(c.toml, "hooks", base::JSON::object());
    ASSERT_FALSE(r) << c.toml;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST(ResetRemovePolicies, CutsOnlyBlocksThatRenderExactly) {
  const std::string heading = "Velmor repository review authorization\n";
  // Renders only lines that begin with a brace, so the scope "not json" yields no block and its
  // text stays.
  auto render = [&](std::string_view line) -> std::optional<std::string> {
    if (!line.starts_with('{')) return std::nullopt;
    return heading + "Scope:\n" + std::string(line) + "\nAllow the review.\n";
  };
  const std::string block = heading + "Scope:\n{\"a\":1}\nAllow the review.\n";
  const std::string notJSON = heading + "Scope:\nnot json\nAllow the review.\n";
  // The scope renders, but the last line differs from the rendering, so the block must not be cut.
  const std::string edited = heading + "Scope:\n{\"a\":1}\nAllow the review, please.\n";

  // The doubled block checks that the search resumes at the place of the cut. The last text has no
  // line break after its scope, so there is no complete line to render.
  struct Case {
    std::string text, left;
    int removed;
  } cases[] = {
      {"mine\n" + block + block + "tail", "mine\ntail", 2},
      {block + notJSON, notJSON, 1},
      {edited + block, edited, 1},
      {heading + "Scope:\n{}", heading + "Scope:\n{}", 0},
  };
  for (const Case& c : cases) {
    ResetPolicies r = ResetRemovePolicies(c.text, render);
    EXPECT_EQ(r.text, c.left) << c.text;
    EXPECT_EQ(r.removed, c.removed) << c.text;
  }
}

TEST(ResetCheckDirectory, RefusesLinksAndFilesOnTheWay) {
  TempDir tmp;
  fs::create_directories(tmp / "real/velmor");
  fs::create_symlink(tmp / "real", tmp / "link");
  testing::WriteFile(tmp / "file", "x");
  EXPECT_TRUE(ResetCheckDirectory(tmp / "real/velmor"));
  // A real directory lies beyond the link, yet the error names the link itself, the outermost
  // component that fails.
  struct Case {
    std::string path, error;
  } cases[] = {
      {tmp / "link/velmor", "not a regular directory: " + tmp / "link"},
      {tmp / "file", "not a regular directory: " + tmp / "file"},
  };
  for (const Case& c : cases) {
    auto r = ResetCheckDirectory(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Absence has to stay distinct from refusal, so the system's own error must come through.
  auto missing = ResetCheckDirectory(tmp / "none/velmor");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace reset_edits_test
}  // namespace velmor::agentfiles
