// onboard through the program's command tree, for a profile whose consent
// and hooks stand and a stand-in watcher that startManagedWatch starts
// detached: the refusals that must come before any change, the guidance of
// each case, the hook check and the refresh.
#include "cmd/onboard/onboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/watch/profile_fixture.h"
#include "support/tempdir.h"
#include "watch/task_handoff.h"

namespace velmor::cmd {
namespace onboard_test {

// Each word is put in single quotes, and a quote within a word becomes '"'"': close the string,
// add a double-quoted quote, open it again. So /it's here turns into '/it'"'"'s here', and the `;
// rm -rf ~` in a session stays text when the line is pasted. Without a session the agent's own
// option for the latest conversation is used, --last for codex and --continue for claude.
TEST(OnboardingResumeCommand, QuotesEveryWordTheUserPastes) {
  struct Case {
    std::string root, agent, session, want;
  };
  const std::vector<Case> cases = {
      {"/r", "codex", "t1", "cd '/r' && codex resume 't1' 'Resume after Velmor setup'"},
      {"/r", "codex", "", "cd '/r' && codex resume --last 'Resume after Velmor setup'"},
      {"/r", "claude", "s1", "cd '/r' && claude --resume 's1' 'Resume after Velmor setup'"},
      {"/r", "claude", "", "cd '/r' && claude --continue 'Resume after Velmor setup'"},
      {"/it's here", "codex", "a'b; rm -rf ~",
       "cd '/it'\"'\"'s here' && codex resume 'a'\"'\"'b; rm -rf ~' 'Resume after Velmor setup'"},
  };
  for (const Case& c : cases) EXPECT_EQ(onboardingResumeCommand(c.root, c.agent, c.session), c.want) << c.want;
}

// Drives `onboard` on the repository and profile that WatchProfile prepares. Consent and the hooks
// of both agents are in place before each test, so a test sees the command's own decisions and not
// a first installation.
class OnboardTest : public profile_fixture::WatchProfile {
 protected:
  void SetUp() override {
    WatchProfile::SetUp();
    Consent({root_});
    for (const char* agent : {"codex", "claude"}) InstallHook(agent);
    // Serves as the session when a Codex run gets no --session; the tests below rely on it and
    // sometimes replace it.
    env_.Set("CODEX_THREAD_ID", "thread-1");
  }

  // Builds a new command tree for each call, so flag values from one run cannot leak into the
  // next, and reads env_ anew, so a Set() between two calls takes effect.
  testing::Outcome Onboard(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"onboard", "--repo", root_});
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, args, env_, input);
  }

  // The lines the command itself prints after the watch step's, which
  // end with the line after its log's.
  std::string Guidance(const testing::Outcome& o) {
    // The match begins with the newline before "Log: ", hence log + 1: the inner find then stops
    // at the end of the log line and the outer one at the end of the line after it. Output without
    // a log line is returned whole.
    auto log = o.out.find("\nLog: ");
    if (log == std::string::npos) return o.out;
    auto end = o.out.find('\n', o.out.find('\n', log + 1) + 1);
    return o.out.substr(end + 1);
  }

  // The session is pasted between the quotes as it is, so a caller must pass it already escaped:
  // it's-1 is given as it'"'"'s-1.
  std::string CheckLine(const std::string& agent, const std::string& session) {
    return "'" + testing::TestExecutable() + "' --profile 'default' --api-url '" + profile_fixture::kAPI +
           "' onboard --repo '" + root_ + "' --agent " + agent + " --session '" + session + "' --check-hooks";
  }

  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
};

// {check} stands for the line CheckLine() builds; Fill() puts it in.
constexpr const char* kCodexVerify =
    "Verify live Codex hooks for this repository and session with:\n{check}\nContinue when status is ready, even if "
    "the hook returned no chat message. If pending, run one read-only tool in this repository and check once more. "
    "Report any error without repeating hook approval solely because of silence.\n";

// 7 is the length of "{check}". The text must contain it, as replace() throws when find() returns
// npos.
std::string Fill(std::string text, const std::string& check) {
  text.replace(text.find("{check}"), 7, check);
  return text;
}

// Bad flags and bad tasks must fail with nothing on standard output. The state is looked at once,
// after the last case, so a change made by any of them would show up there.
TEST_F(OnboardTest, RefusesBeforeChangingAnything) {
  const std::string taskError = "task requires a session and 1\u20133000 characters of original request";
  std::string tooLong;
  // Each character takes two bytes in UTF-8, so 3001 of them are 6002 bytes: too many characters,
  // yet well below the byte limit that the next case meets.
  for (int i = 0; i < 3001; ++i) tooLong += "\u00e9";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string err;  // exact, or a part of the framework's own text
  };
  // The limits are hit from just outside. "x" and 16000 spaces would trim to a single character
  // and is still refused, so the size of the raw input counts as well. The 257-character session
  // fails with the same message as an empty one, and the pairs of modes fail in the flag parser,
  // whose text is matched in part.
  const std::vector<Case> cases = {
      {"agent letter case", {"--agent", "Codex"}, "", "--agent must be codex or claude"},
      {"3001 characters", {"--task-stdin"}, "  " + tooLong + "\n", taskError},
      {"16001 bytes", {"--task-stdin"}, "x" + std::string(16000, ' '), taskError},
      {"blank task", {"--task-stdin"}, " \n\t", taskError},
      {"explicit empty session", {"--task-stdin", "--session", ""}, "task", taskError},
      {"session too long", {"--task-stdin", "--session", std::string(257, 's')}, "task", taskError},
      {"check without session", {"--check-hooks", "--session", ""}, "", "--check-hooks requires a current session ID"},
      {"check and refresh", {"--check-hooks", "--refresh"}, "", "none of the others can be"},
      {"check and task", {"--check-hooks", "--task-stdin"}, "", "none of the others can be"},
      {"refresh and restart", {"--refresh", "--restart"}, "", "none of the others can be"},
      {"refresh and resume", {"--refresh", "--resume"}, "", "none of the others can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Outcome o = Onboard(c.args, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  // A directory outside Git fails in every mode.
  const std::string outside = env_.Home();
  for (const char* mode : {"--refresh", "--check-hooks", "--restart"}) {
    // Onboard() would put root_ in as the repository, so the tree is run directly here.
    auto root = NewRootCommand(env_.Env());
    testing::Outcome o = testing::ExecuteRoot(*root, {"onboard", "--repo", outside, mode}, env_);
    EXPECT_EQ(o.status, 1) << mode;
  }
  // No watcher, no instruction file and no saved task may be left by any of the refusals above.
  EXPECT_FALSE(watch::runningWatch(state_).running);
  EXPECT_FALSE(Exists(root_ + "/AGENTS.md"));
  EXPECT_FALSE(Exists(state_ + "/task-handoffs"));
}

// The runs build on each other: the first starts the watcher, the later ones find it running and
// differ in how the user gets back to the conversation. The whole guidance is compared where the
// wording steers an agent.
TEST_F(OnboardTest, CodexGuidanceFollowsHowTheAgentRuns) {
  // 3000 two-byte characters with white space around them: characters
  // count, not bytes.
  std::string task;
  // 3000 characters is the highest accepted count, here 6000 bytes; the white space around them
  // must be trimmed before counting.
  for (int i = 0; i < 3000; ++i) task += "\u00e9";
  env_.Set("CODEX_THREAD_ID", "it's-1");
  testing::Outcome first = Onboard({"--task-stdin"}, "\n  " + task + "  \n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Background watcher started.\n"), std::string::npos) << first.out;
  // The hooks stood before this run: no restart is needed.
  EXPECT_EQ(Guidance(first),
            "Velmor is configured and the watcher is running. Hook trust remains a user choice; continue your task.\n" +
                Fill(kCodexVerify, CheckLine("codex", "it'\"'\"'s-1")));
  // The task is filed under the session as given, with its plain quote; the escaping belongs to
  // the printed shell line alone.
  EXPECT_TRUE(Exists(watch::taskHandoffPath(state_, root_, "it's-1")));
  EXPECT_NE(testing::ReadFile(root_ + "/AGENTS.md").find("velmor"), std::string::npos);

  // An explicit --session wins over CODEX_THREAD_ID, and both the resume line and the check line
  // must carry s2.
  testing::Outcome restart = Onboard({"--restart", "--task-stdin", "--session", "s2"}, "fix the bug");
  ASSERT_EQ(restart.status, 0) << restart.err;
  EXPECT_EQ(Guidance(restart),
            "\nOne restart left. Your task is saved.\n1. Copy the command below.\n2. Exit Codex with Ctrl+C until you "
            "reach your terminal.\n3. Paste and run:\n\ncd '" +
                root_ +
                "' && codex resume 's2' 'Resume after Velmor setup'\n\nReview and trust the Velmor hooks when "
                "prompted. The watcher is already running; the trusted hook supplies your saved task. Do not run "
                "setup again after resuming.\n" +
                Fill(kCodexVerify, CheckLine("codex", "s2")));

  // An explicitly empty session stays empty: no verification lines.
  testing::Outcome noSession = Onboard({"--restart", "--session", ""});
  ASSERT_EQ(noSession.status, 0) << noSession.err;
  EXPECT_NE(Guidance(noSession).find("Your conversation stays in Codex.\n"), std::string::npos);
  EXPECT_NE(Guidance(noSession).find("codex resume --last 'Resume after Velmor setup'\n"), std::string::npos);
  EXPECT_EQ(Guidance(noSession).find("Verify live Codex hooks"), std::string::npos);

  // Odd letter case and surrounding blanks must not matter in recognizing the desktop app. There
  // the user stays in the chat, so no resume command is printed even with --restart.
  env_.Set("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", " codex DESKTOP ");
  testing::Outcome desktop = Onboard({"--restart", "--task-stdin"}, "keep going");
  ASSERT_EQ(desktop.status, 0) << desktop.err;
  EXPECT_EQ(Guidance(desktop),
            "\nStay in this Codex desktop chat. Review and approve Velmor's hooks using Review hooks beside the "
            "composer, or open Settings > Hooks if that button is not visible.\nAfter approving, send \"Resume after "
            "Velmor setup\" in this chat so Velmor can verify live hook delivery. The watcher is running. Hook "
            "activation remains unverified until a current-session callback is received.\nYour task is saved. The "
            "trusted hook restores it when you send that message in this chat.\n" +
                Fill(kCodexVerify, CheckLine("codex", "it'\"'\"'s-1")));
}

// Claude needs no restart, so its guidance depends on whether a session is known. The hook check
// then tells a setup that waits for its first callback from one that is not there.
TEST_F(OnboardTest, ClaudeBeginsActivationAndItsCheckNeedsTheSetup) {
  // CODEX_THREAD_ID is set in the fixture, but a Claude run must not take it for its own session.
  testing::Outcome noSession = Onboard({"--agent", "claude"});
  ASSERT_EQ(noSession.status, 0) << noSession.err;
  EXPECT_EQ(Guidance(noSession),
            "Claude hooks are configured. A session ID was not supplied, so live delivery cannot be confirmed. "
            "Inspect /hooks if feedback does not arrive; restart only if the definitions have not loaded.\n");
  EXPECT_NE(testing::ReadFile(root_ + "/CLAUDE.md").find("velmor"), std::string::npos);

  testing::Outcome withSession = Onboard({"--agent", "claude", "--session", "c1"});
  ASSERT_EQ(withSession.status, 0) << withSession.err;
  EXPECT_EQ(Guidance(withSession),
            "\nClaude can load these hooks without restarting. After this command returns, verify actual hook "
            "delivery with:\n" +
                CheckLine("claude", "c1") +
                "\nContinue when status is ready; no restart or extra trust prompt is needed. If waiting_for_hooks, "
                "check once more after the next tool result. If still unconfirmed, inspect /hooks and any workspace "
                "trust or managed-policy restrictions; do not assume a restart is required.\n");

  testing::Outcome check = Onboard({"--agent", "claude", "--session", "c1", "--check-hooks"});
  ASSERT_EQ(check.status, 0) << check.err;
  // The hooks are installed and the watcher runs, but no hook has called back for c1 yet.
  EXPECT_EQ(check.out, "{\"status\":\"waiting_for_hooks\"}\n");

  // Taking the hook file away changes the answer but not the exit status: the check reports its
  // findings as JSON and still succeeds.
  std::filesystem::remove(hooks::HookFile(env_.Home(), "claude", env_.Env()));
  check = Onboard({"--agent", "claude", "--session", "c1", "--check-hooks"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "{\"status\":\"setup_unavailable\"}\n");
}

// The check looks at the setup first and at the receipt second. The same command therefore gives
// "error" while no watcher runs and "pending" once one does.
TEST_F(OnboardTest, CodexCheckReportsTheSetupBeforeTheReceipt) {
  // Nothing runs yet: whatever a receipt says, the setup is unavailable.
  testing::Outcome stopped = Onboard({"--check-hooks", "--session", "s<1>"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  auto j = base::Parse(stopped.out);
  ASSERT_TRUE(j) << stopped.out;
  EXPECT_EQ((*j)["status"], "error");
  EXPECT_EQ((*j)["session"], "s<1>");
  EXPECT_EQ((*j)["repository"], root_);
  // Compared up to the opening quote of repository_status, whose text is left open. Of the listed
  // conditions, watcher_running is the one not met.
  EXPECT_TRUE((*j)["detail"].get<std::string>().starts_with(
      "Repository setup unavailable (approved=true, paused=false, hooks_installed=true, watcher_running=false, "
      "repository_status=\""))
      << stopped.out;
  EXPECT_NE(stopped.out.find("s\\u003c1\\u003e"), std::string::npos) << stopped.out;

  // A plain run starts the watcher, which removes the reason for the error above.
  ASSERT_EQ(Onboard({}).status, 0);
  testing::Outcome running = Onboard({"--check-hooks"});  // the session of CODEX_THREAD_ID
  ASSERT_EQ(running.status, 0) << running.err;
  // Exact text, so the order of the keys and the single line are part of what is checked.
  EXPECT_EQ(running.out, "{\"detail\":\"No hook receipt for this repository and session.\",\"repository\":\"" + root_ +
                             "\",\"session\":\"thread-1\",\"status\":\"pending\"}\n");
}

// A refresh replaces the watcher process and nothing else: it must not start one where none ran,
// nor act for a repository without approval.
TEST_F(OnboardTest, RefreshReplacesOnlyARunningWatcherOfAnApprovedRepository) {
  testing::Outcome none = Onboard({"--refresh"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"status\":\"not_running\"}\n");
  EXPECT_FALSE(watch::runningWatch(state_).running);

  ASSERT_EQ(Onboard({}).status, 0);
  // Taken before the refresh to compare with: the process ID has to change, while the working
  // directory and the watched directories carry over.
  const watch::watchProcess old = Record();
  testing::Outcome refreshed = Onboard({"--refresh"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_EQ(refreshed.out, "{\"status\":\"refreshed\"}\n");
  const watch::watchProcess now = Record();
  EXPECT_NE(now.pid, old.pid);
  EXPECT_EQ(now.working_directory, old.working_directory);
  EXPECT_EQ(now.directories, old.directories);
  EXPECT_TRUE(watch::runningWatch(state_).running);

  // Another repository, never approved: refused, the watcher untouched.
  testing::gitrepo::Repo other;
  other.write("b.txt", "two\n");
  other.commitAll();
  auto root = NewRootCommand(env_.Env());
  // Same profile and same running watcher, but another --repo, which Onboard() cannot pass. The
  // refusal has to come before the old process is stopped, as the unchanged process ID below
  // shows.
  testing::Outcome refused =
      testing::ExecuteRoot(*root, {"onboard", "--repo", other.root(), "--refresh"}, env_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "refresh requires existing approval; run normal onboarding first\n");
  EXPECT_EQ(Record().pid, now.pid);
}

}  // namespace onboard_test
}  // namespace velmor::cmd
