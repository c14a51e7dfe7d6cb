/*
 * Checks that installer state survives a trip through disk: text is split into raw values per key,
 * changed through typed accessors, written back and compared byte for byte. Tests about files give
 * each read a state.json, or none, in a temporary home; tests about decoding build an
 * npmSetupState in memory instead. The last test covers writeNPMFile: the mode, the created
 * directory and what is left after a failed replace.
 */
#include "installer/npm_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "installer/npm_file.h"
#include "support/tempdir.h"

namespace velmor::installer {
namespace {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

TEST(NPMSetupState, MissingFileReadsAsDefaults) {
  TempDir home;
  auto state = readNPMSetupState(home.path());
  ASSERT_TRUE(state) << state.error().message();
  // Values are raw JSON text, so the default agents list is the two characters [] and the version
  // is the text 1, not a number.
  EXPECT_EQ(state->values(), (npmSetupState::Values{{"agents", "[]"}, {"grants", "[]"}, {"version", "1"}}));
  auto view = state->consent();
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->Version, 1);
  EXPECT_TRUE(view->Grants.empty());
}

// The launcher's keys and the spelling of every value the installer does
// not set come back byte for byte; keys are written in byte order, values
// set by the installer compact.
TEST(NPMSetupState, RewriteKeepsRawValuesAndOrdersKeys) {
  TempDir home;
  // 1.50e+3 and the 30-digit integer are values that a parse into a double and a fresh encoding
  // would alter. zeta appears twice, and the later value replaces the earlier one whole, nested
  // object included.
  WriteFile(home / "state.json",
            "{\"version\":1,\"zeta\" :  {\"nested\": [1, 2,\n    3],\n  \"x\": \"caf\\u00e9\"},\n"
            "\"Runtime\": \"/opt/launch.js\", \"api\": \"https://api.example.test\",\"agents\": [ \"claude\" ],"
            "\"é-key\": 1.50e+3, \"b<&>\": null, \"zeta\": \"second wins\", \"big\": 123456789012345678901234567890}");
  auto state = readNPMSetupState(home.path());
  ASSERT_TRUE(state) << state.error().message();
  std::vector<std::string> agents;
  ASSERT_TRUE(state->get("agents", agents));
  agents.push_back("codex");
  // set encodes anew, so the inner spaces of [ "claude" ] go here; a value merely read with get
  // keeps its spelling.
  state->set("agents", agents);
  state->set("hookFiles", std::vector<std::string>{"/h/.claude/settings.json"});
  ASSERT_TRUE(writeNPMSetupState(home.path(), *state));

  EXPECT_EQ(ReadFile(home / "state.json"),
            "{\n"
            "  \"Runtime\": \"/opt/launch.js\",\n"
            "  \"agents\": [\"claude\",\"codex\"],\n"
            "  \"api\": \"https://api.example.test\",\n"
            "  \"b\\u003c\\u0026\\u003e\": null,\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"grants\": [],\n"
            "  \"hookFiles\": [\"/h/.claude/settings.json\"],\n"
            "  \"version\": 1,\n"
            "  \"zeta\": \"second wins\",\n"
            "  \"é-key\": 1.50e+3\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / "state.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so a stray one would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // Read again, the file is its own fixed point, inner line breaks and all.
  WriteFile(home / "state.json", "{\"version\": 1, \"launcher\": {\"a\": [1,\n  2]}}");
  auto again = readNPMSetupState(home.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(writeNPMSetupState(home.path(), *again));
  const std::string once = ReadFile(home / "state.json");
  EXPECT_NE(once.find("\"launcher\": {\"a\": [1,\n  2]}"), std::string::npos) << once;
  auto reread = readNPMSetupState(home.path());
  ASSERT_TRUE(reread);
  // Equality is on raw text, which is stricter than equal JSON: [1,2] and [1, 2] would differ.
  EXPECT_EQ(*reread, *again);
}

// A default-constructed state has no keys at all: agents, grants and version are filled in by
// reading, not by the constructor.
TEST(NPMSetupState, EmptyMapText) { EXPECT_EQ(npmSetupState().text(), "{\n\n}\n"); }

TEST(NPMSetupState, RefusedFiles) {
  struct Case {
    std::string content;
    std::string message;
  };
  // There are two kinds of refusal. An object that has a managed key or is not version 1 gets the
  // bare unsupported-state message; text that is not exactly one JSON object gets the read prefix.
  // A managed key is enough even when null, and the version is judged strictly: "1" and 1.0 are
  // both refused.
  const Case cases[] = {
      {R"({"version":1,"managed":{"agents":["claude"]}})", "unsupported personal installer state"},
      {R"({"version":1,"managed":null})", "unsupported personal installer state"},
      {R"({"version":2})", "unsupported personal installer state"},
      {R"({"version":"1"})", "unsupported personal installer state"},
      {R"({"version":1.0})", "unsupported personal installer state"},
      {"null", "read installer state: <nil>"},
      {"  null \n", "read installer state: <nil>"},
      {R"({"version":1)", "read installer state: unexpected end of JSON input"},
      {R"(["version"])", "read installer state: json: cannot unmarshal array into value of type object"},
      {R"({"version":1} {})", "read installer state: invalid character '{' after top-level value"},
      {"", "read installer state: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    TempDir home;
    WriteFile(home / "state.json", c.content);
    auto state = readNPMSetupState(home.path());
    ASSERT_FALSE(state) << c.content;
    EXPECT_EQ(state.error().message(), c.message) << c.content;
  }
}

TEST(NPMSetupState, OutsideFilesAreRefusedWithoutWaiting) {
  TempDir home;
  // Over the watch state limit.
  WriteFile(home / "state.json", "{\"version\":1,\"pad\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}");
  // The pad alone is 4 × 1,048,576 = 4,194,304 bytes, and the JSON around it takes the file past
  // that.
  auto big = readNPMSetupState(home.path());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read installer state: watch state too large");

  // A FIFO in its place would block a plain open until a writer came.
  fs::remove(home / "state.json");
  ASSERT_EQ(::mkfifo((home / "state.json").c_str(), 0600), 0);
  auto fifo = readNPMSetupState(home.path());
  ASSERT_FALSE(fifo);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(fifo.error().message().rfind("read installer state: ", 0), 0u) << fifo.error().message();
}

TEST(NPMSetupState, TypedView) {
  npmSetupState state({{"version", "1"},
                       {"api", "\"https://api.example.test\""},
                       {"identities", R"({"https://api.example.test":"anon_x"})"},
                       {"credentialDirs", R"({"https://api.example.test":"/c"})"},
                       {"grants", R"([{"scope":"global","api":"https://api.example.test","approvedAt":"2026-01-02T03:04:05.006Z"}])"},
                       {"codexPolicies", R"([{"configPath":"/h/.codex/config.toml","extraPolicy":"p"}])"},
                       {"launcherOnly", R"({"api": 7})"}});
  // launcherOnly holds a nested api that is a number, and the view still decodes: only the
  // top-level api has to be a string.
  auto view = state.consent();
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->API, "https://api.example.test");
  EXPECT_EQ(view->Identities.at("https://api.example.test"), "anon_x");
  EXPECT_EQ(view->CredentialDirs.at("https://api.example.test"), "/c");
  ASSERT_EQ(view->Grants.size(), 1u);
  EXPECT_EQ(view->Grants[0].Scope, "global");
  EXPECT_FALSE(view->Grants[0].ApprovedAt.IsZero());
  ASSERT_EQ(view->CodexPolicies.size(), 1u);
  EXPECT_EQ(view->CodexPolicies[0].ExtraPolicy, "p");
  EXPECT_FALSE(view->Managed);

  // A member of the view with the wrong type fails the view.
  state.setRaw("api", "42");
  auto wrong = state.consent();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("cannot unmarshal number"), std::string::npos) << wrong.error().message();
}

TEST(NPMSetupState, GetLeavesTargetForAbsentKey) {
  npmSetupState state({{"cliVersion", "\"1.2.3\""}, {"skillPaths", "\"not a list\""}});
  std::string version = "kept";
  ASSERT_TRUE(state.get("missing", version));
  EXPECT_EQ(version, "kept");
  ASSERT_TRUE(state.get("cliVersion", version));
  EXPECT_EQ(version, "1.2.3");
  std::vector<std::string> paths;
  // The value is valid JSON of the wrong type, so get has to report it rather than hand back an
  // empty list.
  EXPECT_FALSE(state.get("skillPaths", paths));
}

TEST(WriteNPMFile, ReplacesWholeWithModeAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string dir = tmp / "a/b";
  ASSERT_TRUE(writeNPMFile(dir + "/velmor-1.0.0", "#!/bin/sh\n", 0755));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/velmor-1.0.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
  ASSERT_TRUE(writeNPMFile(dir + "/velmor-1.0.0", "new", 0600));
  EXPECT_EQ(ReadFile(dir + "/velmor-1.0.0"), "new");
  ASSERT_EQ(::stat((dir + "/velmor-1.0.0").c_str(), &st), 0);
  // The second write narrows the mode from 0755 to 0600: the mode follows the latest call and is
  // not inherited from the replaced file.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // A rename that cannot happen (a directory in the way) leaves the target
  // and no temporary file.
  fs::create_directories(dir + "/busy/inner");
  EXPECT_FALSE(writeNPMFile(dir + "/busy", "x", 0600));
  // The inner directory shows that the failed write did not clear the way by deleting what was
  // there.
  EXPECT_TRUE(fs::is_directory(dir + "/busy/inner"));
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_NE(e.path().filename().string().rfind(".velmor-install-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace velmor::installer
