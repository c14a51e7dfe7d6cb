// The hidden managed commands through the built program: the agent
// settings a deployment installs, and the hook and enrolment, which on a
// machine without managed preferences (or as root) fail quietly for the
// agent and in fixed words for the user.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/command_env.h"

namespace velmor::mdm_e2e {
namespace {

TEST(MDME2E, AgentConfigPrintsOrRefuses) {
  testing::CommandEnv env;
  auto codex = env.Run({"mdm", "agent-config", "--agent", "codex"});
  ASSERT_EQ(codex.status, 0) << codex.err;
  auto doc = base::Parse(codex.out);
  ASSERT_TRUE(doc) << codex.out;
  EXPECT_EQ((*doc)["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"],
            "/usr/local/libexec/velmor-mdm/velmor mdm hook --agent codex");
  EXPECT_EQ((*doc)["hooks"].size(), 3u);

  for (std::vector<std::string> bad : {std::vector<std::string>{"--agent", "claude", "--merge-codex", "/etc/codex/hooks.json"},
                                       {"--agent", "codex", "--merge-codex", env / "hooks.json"}}) {
    bad.insert(bad.begin(), {"mdm", "agent-config"});
    auto got = env.Run(bad);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "invalid managed agent config request\n");
  }
}

TEST(MDME2E, HookAndEnrolmentWithoutAManagedUser) {
  testing::CommandEnv env;
  auto hook = env.Run({"mdm", "hook", "--agent", "claude"},
                      {.stdin_data = R"({"hook_event_name":"UserPromptSubmit","session_id":"s"})"});
  EXPECT_EQ(hook.status, 0);
  EXPECT_EQ(hook.out, "{}\n");
  EXPECT_EQ(hook.err, "");
  auto enrol = env.Run({"mdm", "enroll"});
  EXPECT_EQ(enrol.status, 1);
  EXPECT_EQ(enrol.out, "");
  EXPECT_EQ(enrol.err, "Managed Velmor setup unavailable.\n");
}

}  // namespace
}  // namespace velmor::mdm_e2e
