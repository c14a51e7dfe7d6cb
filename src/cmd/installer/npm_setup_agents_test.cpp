/*
 * Checks the precedence rules of setupAgents with one table of cases, using lambdas for the PATH
 * lookup and the picker. Every outcome, whether agents, an error or a call of the picker, is
 * flattened into one string, so a single comparison per case covers it.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "cmd/installer/npm_setup_run.h"

namespace velmor::cmd {
namespace {

TEST(SetupAgentsTest, ModesFlagsSavedAndDetectedAgents) {
  struct Case {
    const char* name;
    npmSetupOptions o;
    std::vector<std::string> saved;
    bool interactive;
    std::vector<std::string> onPath;
    std::string want;  // agents joined by ",", or "error: ..."
  };
  const std::vector<Case> cases = {
      {"update keeps the saved agents whatever the flags say",
       {.mode = "update", .agents = "codex", .agentsGiven = true, .noHooks = true}, {"claude"}, true, {}, "claude"},
      {"update without saved agents configures none", {.mode = "update"}, {}, false, {"claude"}, ""},
      {"no hooks", {.mode = "install", .agents = "codex", .agentsGiven = true, .noHooks = true}, {"claude"}, false, {}, ""},
      {"blanks, empty and repeated items", {.mode = "install", .agents = " codex, ,claude ,codex", .agentsGiven = true},
       {}, false, {}, "codex,claude"},
      {"an empty --agent", {.mode = "onboard", .agents = "", .agentsGiven = true}, {"claude"}, false, {},
       "error: supported agents are claude and codex; use --no-hooks for CLI-only setup"},
      {"an unknown agent", {.mode = "install", .agents = "claude,cursor", .agentsGiven = true}, {}, false, {},
       "error: supported agents are claude and codex"},
      {"saved agents win over detection", {.mode = "install"}, {"codex"}, false, {"claude", "codex"}, "codex"},
      {"detected in a fixed order", {.mode = "install"}, {}, false, {"codex", "claude"}, "claude,codex"},
      {"nothing detected without a terminal", {.mode = "onboard"}, {}, false, {},
       "error: no supported agents detected; choose --agent claude,codex or --no-hooks"},
      {"a terminal asks, and may end with none", {.mode = "install"}, {}, true, {"codex"}, "picked:codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto onPath = [&c](const std::string& name) {
      return std::find(c.onPath.begin(), c.onPath.end(), name) != c.onPath.end();
    };
    std::vector<std::string> offered;
    bool asked = false;
    auto pick = [&](const std::vector<std::string>& pre) -> base::Result<std::vector<std::string>> {
      asked = true;
      offered = pre;
      // Answers with no agents whatever was offered, so the terminal case also shows that an empty
      // pick is not turned into an error.
      return std::vector<std::string>{};
    };
    auto got = setupAgents(c.o, c.saved, c.interactive, onPath, pick);
    std::string text = got ? base::Join(*got, ",") : "error: " + got.error().message();
    // A call of the picker leaves its mark in the text: "picked:codex" means that codex was
    // preselected and the answer was empty. A case that should not ask would fail on the prefix
    // even if its agents were right.
    if (asked) text = "picked:" + base::Join(offered, ",") + text;
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace velmor::cmd
