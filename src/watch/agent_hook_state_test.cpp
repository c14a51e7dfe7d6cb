/*
 * Exercises the installer state on both sides: endpoint choice and consent against a state built
 * in memory, then the reading of state.json from a temporary home. The consent checks share one
 * state value that is changed on the way, so their order matters: the managed policy set near the
 * end would refuse the codex checks made before it.
 */
#include "watch/agent_hook_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/build_config.h"
#include "support/tempdir.h"

namespace velmor::watch {
namespace agent_hook_state_test {

TEST(AgentHookState, EndpointAndConsentFromTheInstallerGrants) {
  auto [def, ok] = agentHookAPI("", "", "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(def, build::kDefaultAPIURL);
  // All three sources are set here, so the result shows that the flag wins, and that both trailing
  // slashes go, not just one.
  EXPECT_EQ(agentHookAPI("https://f.example/api//", "https://e.example", "https://s.example").first,
            "https://f.example/api");
  EXPECT_EQ(agentHookAPI("", "https://e.example", "https://s.example").first, "https://e.example");
  // An endpoint taken from the state passes the same URL check as the others, so an ftp address
  // there is refused.
  EXPECT_FALSE(agentHookAPI("", "", "ftp://s.example").second);

  agentHookState st;
  base::Time t = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  // The grants differ in service, directory and agent, so a lookup that skipped one of these
  // comparisons would pick a wrong one.
  st.Grants = {{"global", "https://other.example/api", "", {}, t},
               {"repository", "https://svc.example/api", "/src/app", {"codex"}, t},
               {"repository", "https://svc.example/api", "/src/lib", {"claude"}, t}};
  // With no directory given, codex gets /src/app alone; /src/lib has the same service but was
  // granted to claude.
  auto any = agentHookConsent("https://svc.example/api", "codex", "", st);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->Directories, std::vector<std::string>{"/src/app"});
  EXPECT_EQ(any->Profile, "node-codex");
  EXPECT_TRUE(any->ExplicitConsent);
  EXPECT_FALSE(any->AllRepositories);
  EXPECT_TRUE(agentHookConsent("https://svc.example/api", "codex", "/src/app", st));
  auto other = agentHookConsent("https://svc.example/api", "codex", "/src/other", st);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "upload approval is required for this service; run the installer’s onboard command");
  // The global grant names no agents and still serves claude, so an empty agent list does not
  // restrict the grant.
  auto global = agentHookConsent("https://other.example/api", "claude", "/anything", st);
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->AllRepositories);
  // The codex grant is still in place and the service matches, so the refusal can only come from
  // the managed agent list.
  st.Managed = agentHookManaged{{"claude"}};
  st.API = "https://svc.example/api";
  EXPECT_EQ(agentHookConsent("https://svc.example/api", "codex", "", st).error().message(),
            "agent or service is outside managed Velmor policy");
}

TEST(AgentHookState, ReadsTheInstallersStateAsOutsideInput) {
  testing::TempDir home;
  testing::WriteFile(home.path() + "/real.json",
                     R"({"version":1,"api":"https://svc.example/api","future":true,)"
                     R"("identities":{"https://svc.example/api":"tok"},)"
                     R"("credentialDirs":{"https://svc.example/api":"/cfg"},)"
                     R"("grants":[{"scope":"global","api":"https://svc.example/api","approvedAt":"2026-01-02T03:04:05Z"}]})");
  ASSERT_EQ(::symlink((home.path() + "/real.json").c_str(), (home.path() + "/state.json").c_str()), 0);
  // A link in place of the state could make a hook read anything.
  EXPECT_FALSE(readAgentHookState(home.path()));
  // rename replaces the link itself with the real file. The same bytes are now accepted, which
  // shows that the link, not the content, caused the refusal.
  ASSERT_EQ(::rename((home.path() + "/real.json").c_str(), (home.path() + "/state.json").c_str()), 0);
  auto st = readAgentHookState(home.path());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Identities.at("https://svc.example/api"), "tok");
  EXPECT_EQ(st->CredentialDirs.at("https://svc.example/api"), "/cfg");
  ASSERT_EQ(st->Grants.size(), 1u);
  EXPECT_EQ(st->Grants[0].Scope, "global");
}

}  // namespace agent_hook_state_test
}  // namespace velmor::watch
