// The activation evidence and the "activated" event as the hook handler
// leaves them for real tool events in an approved checkout.
#include "git/root.h"
#include "hooks/hook_fixture.h"
#include "watch/activation_queue.h"
#include "watch/activation_queue_json.h"
#include "watch/agent_activation.h"
#include "watch/installation_id.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

// Codex counts as ready after one prompt and a single PreToolUse, while the Claude test below
// needs the PostToolUse too. The status read from f.dir covers the receipt, and the lifecycle file
// read back afterwards covers the queued event.
TEST(ActivationHooks, CodexToolHookLeavesAReceiptAndQueuesActivated) {
  HookFixture f;
  f.opts.config.ActivationReporting = true;
  f.opts.config.InstallationID = watch::NewInstallationAttemptID().value();
  // The attempt ID, not the installation ID, is passed to the lifecycle lookup below, so both must
  // use this same value.
  f.opts.config.InstallationAttemptID = watch::NewInstallationAttemptID().value();
  // With this originator in the environment the event is expected to name codex-desktop as its
  // client, while its file is still looked up under plain "codex".
  f.opts.env = f.opts.env.With("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex Desktop");
  f.Run(HookFixture::Prompt("s", "rename the flag", "t1", f.root));
  f.Run(HookFixture::Tool("PreToolUse", "s", "Read", "r1", f.root));
  auto [status, message] = watch::CodexActivationStatus(f.dir, f.root, "s", f.clock);
  EXPECT_EQ(status, "ready") << message;

  std::string identity = git::RepositoryIdentity(base::Context::Background(), f.opts.env, f.root).value();
  watch::activationRecord rec;
  ASSERT_TRUE(watch::Read(watch::lifecycleFile(f.dir, identity, f.opts.config.InstallationAttemptID, "codex",
                                               watch::kStageActivated),
                          rec));
  EXPECT_EQ(rec.Event.Client, "codex-desktop");
  EXPECT_EQ(rec.Event.Repository.substr(0, 6), "local/");
  EXPECT_EQ(rec.Attempts, 0);
}

TEST(ActivationHooks, ClaudeOnboardingBecomesReadyThroughToolEvents) {
  HookFixture f;
  f.opts.agents = {"claude"};
  ASSERT_TRUE(watch::BeginClaudeActivation(f.dir, f.root, "s", "tidy the docs", f.clock));
  // Claude's events carry no turn id.
  f.Run(HookFixture::Tool("PreToolUse", "s", "Read", "r1", f.root, base::JSON::object(), ""));
  EXPECT_EQ(watch::ClaudeActivationStatus(f.dir, f.root, "s", f.clock), "waiting_for_hooks");
  // No prompt event has run yet, so this text comes from BeginClaudeActivation and has to survive
  // the tool event.
  EXPECT_EQ(f.Turn("s").Prompt, "tidy the docs");
  // The result carries the same call ID, r1, as the PreToolUse above; the pair together makes the
  // evidence complete.
  f.Run(HookFixture::Tool("PostToolUse", "s", "Read", "r1", f.root, base::JSON::object(), ""));
  EXPECT_EQ(watch::ClaudeActivationStatus(f.dir, f.root, "s", f.clock), "ready");
  // A new prompt restarts the evidence for its turn.
  f.Run(HookFixture::Prompt("s", "now the tests", "", f.root));
  EXPECT_EQ(watch::ClaudeActivationStatus(f.dir, f.root, "s", f.clock), "waiting_for_hooks");
}

}  // namespace
}  // namespace velmor::hooks
