// The hook adapter's command line run by a real shell, and hook-setup
// readiness and declines over real settings files and a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "hooks/hook_file.h"
#include "managed/hook_adapter.h"
#include "managed/store.h"
#include "runtimeversion/runtimeversion.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace {

// A file that is missing or cannot be opened reads as an empty string, so a test sees it as a
// mismatch in content and not as an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of its statement, so the data is on file before chmod and
// before a caller runs or reads it. chmod sets the mode exactly, whatever the umask. A failed
// assertion leaves only this helper; the calling test goes on.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Each argument the stub was started with, one per line, argv[0] first.
std::vector<std::string> recordedArgs(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Proves the quoting end to end: a stub in a directory with a quote and spaces in its name records
// what a shell passed to it, and the record is compared word for word with the values put in.
TEST(AdapterCommandLineTest, AShellRunsItWithEveryValueAsOneWord) {
  testing::TempDir dir;
  const std::string bin = dir.path() + "/it's a dir";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  const std::string record = dir.path() + "/args";
  const std::string stub = bin + "/velmor";
  // The stub writes $0 and its arguments with >, which drops the record of the case before, and
  // then appends the value of VELMOR_DEV_CLI as the last line. The record path stands in single
  // quotes inside the script, so it must not lie under the directory named with a quote.
  writeFile(stub, "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a; do printf '%s\\n' \"$a\"; done; } > '" + record +
                      "'\nprintf 'VELMOR_DEV_CLI=%s\\n' \"$VELMOR_DEV_CLI\" >> '" + record + "'\n",
            0755);

  struct Case {
    const char* name;
    AdapterLine line;
    std::vector<std::string> args;
    // The value of VELMOR_DEV_CLI the stub should see. Unset and empty print the same line, so ""
    // stands for both.
    std::string dev;
  };
  // Quotes, a space and a command substitution in one value: if the shell expanded $(false), the
  // recorded word would lose that text.
  const std::string state = dir.path() + "/state 'x' $(false)";
  const std::vector<Case> cases = {
      {"plain",
       {.executable = stub, .profile = "default", .api = "https://api.example.test/api", .agent = "codex"},
       {stub, "--profile", "default", "--api-url", "https://api.example.test/api", "agent-hook", "--agent", "codex",
        "--managed-task-adapter"},
       ""},
      {"quotes, spaces and a state root",
       {.executable = stub, .profile = "o'brien", .api = "http://127.0.0.1:1/a b'c", .agent = "claude", .state = state},
       {stub, "--profile", "o'brien", "--api-url", "http://127.0.0.1:1/a b'c", "agent-hook", "--agent", "claude",
        "--managed-task-adapter", "--state", state},
       ""},
      {"development",
       {.executable = stub, .profile = "local-dev", .api = "http://127.0.0.1:2/api", .agent = "codex",
        .development = true},
       {stub, "--profile", "local-dev", "--api-url", "http://127.0.0.1:2/api", "agent-hook", "--agent", "codex",
        "--managed-task-adapter"},
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = AdapterCommandLine(c.line);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_NE(line->find(kAdapterMarker), std::string::npos);
    // The line is handed to bash as one string so that the shell does the word splitting. Starting
    // the stub from a list of arguments would not test the quoting.
    auto run = base::Run(base::Context::Background(), {.argv = {"bash", "-c", *line}, .env = {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(run) << run.error().message();
    std::vector<std::string> want = c.args;
    // The stub appends this line after the arguments, so it has to come last here too.
    want.push_back("VELMOR_DEV_CLI=" + c.dev);
    EXPECT_EQ(recordedArgs(record), want) << *line;
  }

  // The agent stands bare in the line: nothing but the two names.
  for (const char* agent : {"other", "codex; rm -rf ~", ""}) {
    // An unknown name, a name that carries shell syntax and an empty one are refused with the same
    // error, before a line exists to run.
    auto refused = AdapterCommandLine({.executable = stub, .profile = "p", .api = "a", .agent = agent});
    ASSERT_FALSE(refused) << agent;
    EXPECT_TRUE(refused.error().Is(ErrAdapterAgent()));
  }
}

// Gives each test its own store root and its own home directory. env() and settings() both point
// at that home, so the hook files the tests inspect lie in the temporary directory.
class HookSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inspection takes the first word of the commands it offers from this value. It outlives
    // the fixture, so TearDown sets it back to empty for the tests that follow.
    runtimeversion::setInvokedAs("/opt/velmor/velmor");
    ASSERT_TRUE(store_.Init());
    evidence_ = ConsentEvidence{.account = "acct-1",
                                .repository = "repo-1",
                                .service = "https://api.example.test/api",
                                .profile = "default",
                                .agent = "codex"};
  }

  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // A task whose api and profile agree with evidence_. activated stands for a hook callback
  // already seen for this task, which the inspection reports as observed_for_task.
  Task task(std::string agent, bool activated = false) const {
    Task t = NewTask();
    t.handle = std::string(48, 'a');
    t.api = "https://api.example.test/api";
    t.profile = "default";
    t.agent = std::move(agent);
    t.hook_activated = activated;
    return t;
  }

  base::Environment env() const { return base::Environment::FromEntries({"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}); }

  std::string settings(const Task& t) const { return hooks::HookFile(home_.path(), t.agent, env()); }

  // Creates the agent's settings directory and puts a hook with the adapter marker in it. mkdir
  // fails on a directory that exists, so call this once per agent in a test.
  void install(const Task& t) const {
    ASSERT_EQ(::mkdir((home_.path() + (t.agent == "claude" ? "/.claude" : "/.codex")).c_str(), 0700), 0);
    ASSERT_TRUE(hooks::Install(settings(t), "'/x/velmor' agent-hook --managed-task-adapter", kAdapterMarker, false));
  }

  // Declared ahead of store_, whose initializer reads dir_.path(): members are built in the order
  // of declaration.
  testing::TempDir dir_;
  testing::TempDir home_;
  Store store_{.root = dir_.path() + "/managed", .now = [] { return base::Time::Unix(1'800'000'000); }};
  ConsentEvidence evidence_;
};

// Follows one decline through its life: pending with commands, declined without them, still
// pending in other scopes, and pending again once it is cleared.
TEST_F(HookSetupTest, MissingAdapterOffersCommandsUntilTheUserDeclinesThisScope) {
  const Task t = task("claude");
  HookSetup missing = InspectHookSetup(store_.root, evidence_, t, env());
  EXPECT_EQ(missing.state, "missing");
  EXPECT_EQ(missing.decision, "pending");
  EXPECT_EQ(missing.activation, "unverified");
  EXPECT_EQ(missing.config_path, home_.path() + "/.claude/settings.json");
  // Nine words: the program, two options with their values, task, hook-setup, the handle and
  // --allow. The values stand as plain argv entries, without shell quotes.
  ASSERT_EQ(missing.install_command.size(), 9u);
  EXPECT_EQ(missing.install_command, (std::vector<std::string>{"/opt/velmor/velmor", "--api-url", t.api, "--profile",
                                                                "default", "task", "hook-setup", t.handle, "--allow"}));
  EXPECT_EQ(missing.decline_command.back(), "--decline");
  EXPECT_NE(missing.action.find("velmor hooks install --agent claude"), std::string::npos);

  ASSERT_TRUE(RecordHookSetupDecline(store_.root, evidence_, t, env()));
  const std::string record = HookSetupDecisionPath(store_.root, evidence_, missing.config_path, t);
  // The record is a JSON string, so the quotes are part of the file: ten characters, not eight.
  EXPECT_EQ(readFile(record), "\"declined\"");
  HookSetup declined = InspectHookSetup(store_.root, evidence_, t, env());
  EXPECT_EQ(declined.decision, "declined");
  EXPECT_TRUE(declined.install_command.empty());
  EXPECT_TRUE(declined.decline_command.empty());
  // Compares the whole text, which also shows that the emptied commands and the empty error leave
  // no keys behind.
  EXPECT_EQ(base::Write(HookSetupJSON(declined)),
            R"({"state":"missing","config_path":")" + missing.config_path +
                R"(","activation":"unverified","decision":"declined","action":"The user declined this scoped hook installation. Preserve that choice across tasks and upgrades; do not ask again unless the user revisits it. Continue permitted per-call reviews."})");

  // Another account, repository or profile is another scope: the offer
  // comes back there.
  for (auto change : {+[](ConsentEvidence& e) { e.account = "acct-2"; },
                      +[](ConsentEvidence& e) { e.repository = "repo-2"; },
                      +[](ConsentEvidence& e) { e.profile = "work"; }}) {
    // A fresh copy for each round, so that exactly one field differs from the scope that was
    // declined.
    ConsentEvidence other = evidence_;
    change(other);
    EXPECT_EQ(InspectHookSetup(store_.root, other, t, env()).decision, "pending");
  }

  ASSERT_TRUE(ClearHookSetupDecline(store_.root, evidence_, t, env()));
  EXPECT_EQ(InspectHookSetup(store_.root, evidence_, t, env()).decision, "pending");
  // Clearing twice succeeds, so a caller need not check first whether a decline was recorded.
  ASSERT_TRUE(ClearHookSetupDecline(store_.root, evidence_, t, env())) << "a missing record is fine";
}

// Separates what the settings file shows, in state, from what is known of the hook really running,
// in activation.
TEST_F(HookSetupTest, InstalledAdapterReportsWhatTheHostShows) {
  {
    SCOPED_TRACE("codex before a callback");
    const Task t = task("codex");
    install(t);
    HookSetup h = InspectHookSetup(store_.root, evidence_, t, env());
    EXPECT_EQ(h.state, "configured");
    EXPECT_EQ(h.activation, "unverified");
    // With the hook in place there is nothing left to decide, so decision is empty and not
    // pending.
    EXPECT_EQ(h.decision, "");
    EXPECT_TRUE(h.install_command.empty());
    EXPECT_NE(h.action.find("choose Allow all"), std::string::npos) << h.action;
    // The settings file is the same as above; only hook_activated on the task differs. That flag
    // alone moves activation on and drops the advice to allow the hooks.
    HookSetup seen = InspectHookSetup(store_.root, evidence_, task("codex", true), env());
    EXPECT_EQ(seen.activation, "observed_for_task");
    EXPECT_EQ(seen.action.find("choose Allow all"), std::string::npos);
  }
  {
    SCOPED_TRACE("claude with every hook switched off");
    const Task t = task("claude", true);
    install(t);
    HookSetup on = InspectHookSetup(store_.root, evidence_, t, env());
    EXPECT_EQ(on.activation, "observed_for_task");
    // Edits the parsed settings in place of writing new ones, so the installed hook stays in the
    // file and state remains configured. The task still has hook_activated set, which shows that
    // the host's switch outranks an earlier callback.
    auto doc = base::Parse(readFile(settings(t))).value();
    doc["disableAllHooks"] = true;
    writeFile(settings(t), base::Write(doc));
    HookSetup off = InspectHookSetup(store_.root, evidence_, t, env());
    EXPECT_EQ(off.state, "configured");
    EXPECT_EQ(off.activation, "disabled_by_host");
    EXPECT_NE(off.action.find("disableAllHooks"), std::string::npos);
  }
}

// A FIFO stands first for the settings file and then for the decision record. Each must come back
// as a reported state with an error text, and neither may block.
TEST_F(HookSetupTest, UnreadableSettingsOrDecisionAreReportedNotFailed) {
  const Task t = task("codex");
  ASSERT_EQ(::mkdir((home_.path() + "/.codex").c_str(), 0700), 0);
  // A FIFO never holds up the inspection.
  ASSERT_EQ(::mkfifo(settings(t).c_str(), 0600), 0);
  // Opening a FIFO to read normally waits for a writer, and none comes here. An inspection that
  // waited would hang the test; the five seconds only bound a slow one.
  const auto start = std::chrono::steady_clock::now();
  HookSetup fifo = InspectHookSetup(store_.root, evidence_, t, env());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(fifo.state, "unreadable");
  EXPECT_NE(fifo.error, "");
  EXPECT_EQ(fifo.action, "Report hook configuration errors without changing trust or upload consent.");
  // With the FIFO gone the settings file is absent, so the second half gets state missing and
  // reaches the decision record.
  ASSERT_EQ(::unlink(settings(t).c_str()), 0);

  const std::string record = HookSetupDecisionPath(store_.root, evidence_, settings(t), t);
  // The directory must be the one HookSetupDecisionPath points into, or the mkfifo below fails for
  // want of a parent.
  ASSERT_EQ(::mkdir((store_.root + "/hook-setup-decisions").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  HookSetup undecided = InspectHookSetup(store_.root, evidence_, t, env());
  EXPECT_EQ(undecided.state, "missing");
  EXPECT_EQ(undecided.decision, "unreadable");
  EXPECT_NE(undecided.error, "");
  // An unreadable decision may be a decline, so no install command is offered, unlike with
  // pending.
  EXPECT_TRUE(undecided.install_command.empty());
}

// Checks both forms of the text: without a pending setup it opens with the scope rule, with one it
// opens with the read-only rule.
TEST(UnboundSessionGuidanceTest, QuotesTheSessionAndNamesThePendingSetup) {
  const std::string none = UnboundSessionGuidance("codex", "it's", "/w/my repo", "");
  EXPECT_TRUE(none.starts_with("Apply Velmor only to coding tasks")) << none;
  // The session it's closes its single quotes, adds a double-quoted apostrophe and opens them
  // again.
  EXPECT_NE(none.find("`velmor prepare --task HANDLE --session 'it'\"'\"'s'`"), std::string::npos) << none;
  EXPECT_NE(none.find("`velmor prepare --agent codex --session 'it'\"'\"'s' --repo '/w/my repo'`"), std::string::npos);
  EXPECT_TRUE(none.ends_with("do not ask whether to continue coding."));

  const std::string pending = UnboundSessionGuidance("claude", "s1", "/w/r", "abc");
  EXPECT_TRUE(pending.starts_with("For exploration-only or read-only requests")) << pending;
  EXPECT_NE(pending.find("`velmor prepare --task 'abc' --session 's1'`"), std::string::npos) << pending;
  EXPECT_NE(pending.find("`velmor prepare --agent claude --session 's1' --repo '/w/r' --prompt USER_REQUEST`"),
            std::string::npos);
  // The pending form names the real handle, so the placeholder must be gone.
  EXPECT_EQ(pending.find("HANDLE"), std::string::npos);
}

}  // namespace
}  // namespace velmor::managed
