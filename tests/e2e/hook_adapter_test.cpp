// The managed hook adapter through the built program: `agent-hook` for an
// unbound, a bound and a completed task's session and with its child still
// running when the adapter is killed; `hooks` installing the adapter beside
// other handlers; `task hook-setup` declining and installing it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "ferrowick/config_store.h"
#include "hooks/hook_file.h"
#include "managed/hook_adapter.h"
#include "managed/session.h"
#include "managed/wrapper.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "support/process_gone.h"
#include "support/release_fixture.h"
#include "e2e/task_result.h"

namespace velmor::hook_adapter_e2e {
namespace {

using testing::Outcome;
using e2e::ParsedResult;
// Builds the JSON an agent writes to a hook's standard input, from event name, working directory
// and session ID.
constexpr auto event = e2e::HookEvent;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SetUp provides what the adapter needs to regard the checkout as managed: a commit, a signed-in
// account and a personal wrapper. Tests then save a task, usually through bound(), feed one event
// to adapter() and look at the reply or at what the task's release did. The state root passed with
// --state connects the two, so both sides must use the same one.
class HookAdapterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.WithAPIURL(srv_->BaseURL());
    repo_.write("src/app.c", "int main(void) { return 0; }\n");
    repo_.commitAll("base");
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
    // The personal wrapper that puts the checkout under managed reviews.
    auto wrapper = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, "personal");
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    const std::string path = env_ / std::string(managed::kAgentsBootstrapPath);
    // Needed first, because an output stream does not create missing directories.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << *wrapper;
    // The adapter prints the checkout's resolved path, which differs from root() when the
    // temporary directory is reached through a symbolic link.
    root_ = std::filesystem::canonical(repo_.root()).string();
  }

  // The profile and URL are global flags and go before the subcommand; the rest belongs to
  // agent-hook.
  std::vector<std::string> adapterArgs(const std::string& state) const {
    return {"--profile", "default", "--api-url", srv_->BaseURL(), "agent-hook", "--agent", "codex",
            "--managed-task-adapter", "--state", state};
  }

  Outcome adapter(const std::string& input, std::string state = "") const {
    // An empty state selects the store in the test's configuration directory, not a run without
    // --state; that case is built by hand further down.
    if (state.empty()) state = env_.ConfigDir() + "/managed";
    return env_.Run(adapterArgs(state), {.dir = repo_.root(), .stdin_data = input});
  }

  // A task prepared with the session and bound to it, as prepare leaves it.
  testing::SavedManagedTask bound(const std::string& session, testing::ManagedTaskOptions o = {}) const {
    // The repository, URL and session are overwritten here, so callers choose only the remaining
    // options, such as the stage.
    o.repo = repo_.root();
    o.api = srv_->BaseURL();
    o.session = session;
    testing::SavedManagedTask made = testing::SaveManagedTask(env_, o);
    // EXPECT instead of ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(managed::BindSession(made.store.root, made.task));
    return made;
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string root_;
};

TEST_F(HookAdapterE2E, UnboundSessionsGetGuidanceExceptAtStop) {
  // The event comes from a subdirectory and its session ID contains a quote. The suggested command
  // has to name the checkout's root and quote the ID for a shell: 'it'"'"'s' closes the string,
  // adds a double-quoted apostrophe and opens it again.
  Outcome prompt = adapter(event("UserPromptSubmit", repo_.root() + "/src", "it's"));
  ASSERT_EQ(prompt.status, 0) << prompt.err;
  base::JSON out = ParsedResult(prompt);
  EXPECT_EQ(out["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  const std::string text = out["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_NE(text.find("--session 'it'\"'\"'s' --repo '" + root_ + "'"), std::string::npos) << text;
  // No setup task exists yet, so the text carries a placeholder where the next check expects a
  // real handle.
  EXPECT_NE(text.find("--task HANDLE"), std::string::npos);

  // The scope's one open setup task without a session is offered instead.
  testing::SavedManagedTask setup =
      testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .prompt = ""});
  const std::string pending =
      ParsedResult(adapter(event("UserPromptSubmit", repo_.root(), "s9")))["hookSpecificOutput"]["additionalContext"];
  EXPECT_NE(pending.find("--task '" + setup.task.handle + "' --session 's9'"), std::string::npos) << pending;

  // An empty state stands for the default store and an empty err means that the error text is not
  // compared. The expected output counts only for cases that exit with 0.
  struct Case {
    const char* name;
    std::string input;
    std::string state;
    int status;
    std::string out;
    std::string err;
  };
  testing::TempDir outside;
  // Input the adapter cannot use gets an empty JSON object and status 0, while a relative state
  // path or a directory outside Git is an error with status 1.
  const std::vector<Case> cases = {
      {"Stop", event("Stop", repo_.root(), "s1"), "", 0, "{}\n", ""},
      {"not JSON", "not json", "", 0, "{}\n", ""},
      {"no session", event("PreToolUse", repo_.root(), ""), "", 0, "{}\n", ""},
      {"relative state", event("PreToolUse", repo_.root(), "s1"), "managed", 1, "", "hook state must be absolute"},
      {"outside Git", event("PreToolUse", outside.path(), "s1"), "", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.state.empty() ? adapter(c.input)
                                : env_.Run(adapterArgs(c.state), {.dir = repo_.root(), .stdin_data = c.input});
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      EXPECT_EQ(o.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }

  // Without --state the store's default place is used, and not created.
  testing::CommandEnv fresh;
  {
    // This second home gets a wrapper but neither an account nor a service URL, so the guidance
    // expected below must be possible without them.
    auto wrapper = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, "personal");
    const std::string path = fresh / std::string(managed::kAgentsBootstrapPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << wrapper.value();
  }
  Outcome unset = fresh.Run({"agent-hook", "--managed-task-adapter"},
                            {.dir = repo_.root(), .stdin_data = event("UserPromptSubmit", repo_.root(), "s1")});
  ASSERT_EQ(unset.status, 0) << unset.err;
  EXPECT_TRUE(ParsedResult(unset).contains("hookSpecificOutput"));
  EXPECT_FALSE(std::filesystem::exists(fresh.ConfigDir() + "/managed"));

  // Without a wrapper for the agent nothing is managed here.
  std::filesystem::remove(env_ / std::string(managed::kAgentsBootstrapPath));
  // Comes last because every earlier check in this test depends on the wrapper. The same event
  // that brought guidance before now gets an empty object.
  EXPECT_EQ(adapter(event("UserPromptSubmit", repo_.root(), "s1")).out, "{}\n");
}

TEST_F(HookAdapterE2E, BoundSessionHandsTheEventToTheTasksRelease) {
  // Has to stand before any set-up, since the rest of the test runs a real release.
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  testing::SavedManagedTask made = bound("s1");
  // Establishes the starting point: the flag turning true later proves something only if it is
  // false now.
  ASSERT_FALSE(made.task.hook_activated);
  // Consent is given through the task's own release, not the program under test.
  Outcome consent = env_.Run({"task", "consent", made.task.handle, "--allow"}, {.program = made.executable});
  ASSERT_EQ(consent.status, 0) << consent.err;
  Outcome pre = adapter(event("PreToolUse", repo_.root() + "/src", "s1"));
  ASSERT_EQ(pre.status, 0) << pre.err;
  EXPECT_TRUE(base::Parse(pre.out)) << pre.out;
  // Only the release's task hook writes the task: the event reached it.
  EXPECT_TRUE(made.store.Load(made.task.handle).value().hook_activated);

  // A linked worktree is another checkout: its events are not this task's.
  const std::string linked = repo_.tmp() + "/linked";
  repo_.git({"worktree", "add", "-q", linked});
  // The session ID is still "s1", yet the reply is the guidance for unbound sessions: a task is
  // matched by session and checkout together.
  base::JSON other = ParsedResult(adapter(event("UserPromptSubmit", linked, "s1")));
  EXPECT_TRUE(other.contains("hookSpecificOutput")) << other.dump();

  // A release changed after its installation is not run.
  std::ofstream(made.executable, std::ios::app) << "tampered";
  // Appending to the executable has to wait until now, as the earlier steps needed it intact. The
  // adapter answers with status 1 and the release's name instead of feedback for the agent.
  Outcome refused = adapter(event("PreToolUse", repo_.root(), "s1"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("task release " + made.task.release + " is unavailable or modified"), std::string::npos)
      << refused.err;
}

TEST_F(HookAdapterE2E, CompletedTaskAnswersFromItsRecordAlone) {
  // The session is bound as for a running task; only the stage differs, and that alone decides
  // that no release gets started.
  testing::SavedManagedTask made = bound("s1", {.stage = "complete"});
  // Nothing is started: the release may be gone.
  std::filesystem::remove(made.executable);
  Outcome stop = adapter(event("Stop", repo_.root(), "s1"));
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(base::Parse(stop.out)) << stop.out;
  EXPECT_EQ(stop.out.back(), '\n');
}

// The stub writes its arguments one per line, then its configuration directory, then its standard
// input, and ends with status 1 after printing something that is not JSON.
TEST_F(HookAdapterE2E, FailingTaskHookBecomesTheFailedCheckFeedback) {
  testing::SavedManagedTask made = bound("s1");
  const std::string seen = env_ / "seen";
  // A release whose task hook records what it was given and fails.
  testing::InstallStubRelease(env_.Home(), made.task.release,
                              "{ printf '%s\\n' \"$@\"; echo \"VELMOR_CONFIG_DIR=$VELMOR_CONFIG_DIR\"; cat; } > '" + seen +
                                  "'\necho 'not a result'\nexit 1\n");
  // Kept in a variable because the same bytes are expected again at the end of the recorded file.
  const std::string input = event("Stop", repo_.root(), "s1");
  // The child's configuration is the one holding the state root, whatever
  // the adapter's own is.
  Outcome stop = env_.Run(adapterArgs(made.store.root), {.dir = repo_.root(),
                                                          .stdin_data = input,
                                                          .env = {{"VELMOR_CONFIG_DIR", env_ / "elsewhere"}}});
  // The adapter still exits with 0: the child's failure reaches the agent as a message in the
  // reply, not as a broken hook.
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("Velmor could not check the review."), std::string::npos) << stop.out;
  // One comparison covers the order of the arguments, the configuration directory and the
  // unchanged event. The directory is the one that holds the state root, although the adapter
  // itself was started with "elsewhere".
  EXPECT_EQ(readFile(seen), "--api-url\n" + srv_->BaseURL() + "\n--profile\ndefault\ntask\nhook\n" + made.task.handle +
                                "\nVELMOR_CONFIG_DIR=" + env_.ConfigDir() + "\n" + input);
}

TEST_F(HookAdapterE2E, KilledAdapterTakesItsChildAlong) {
  testing::SavedManagedTask made = bound("s1");
  // The stub writes its process ID to a temporary name and renames it, so the polling loop never
  // finds a half-written file. Its final exec keeps the same process ID, which makes the recorded
  // number that of the sleep itself.
  const std::string pidFile = env_ / "child.pid";
  // A release whose task hook never answers.
  testing::InstallStubRelease(env_.Home(), made.task.release, "echo $$ > '" + pidFile + ".tmp'\nmv '" + pidFile +
                                                                   ".tmp' '" + pidFile + "'\nexec sleep 600\n");
  // env_.Run waits for the command to end, but here the adapter has to be killed midway, so it is
  // started directly as a child process.
  std::vector<std::string> argv = {testing::VelmorBinary()};
  for (const std::string& a : adapterArgs(made.store.root)) argv.push_back(a);
  auto adapterProcess = base::Child::Start(base::Context::Background(),
                                           {.argv = argv,
                                            .env = env_.Environment(),
                                            .dir = repo_.root(),
                                            .stdin_mode = base::Stdio::kPipe,
                                            .stdout_mode = base::Stdio::kNull,
                                            .stderr_mode = base::Stdio::kNull});
  ASSERT_TRUE(adapterProcess) << adapterProcess.error().message();
  {
    // Taking the pipe into this block closes it at the closing brace, and the adapter then sees
    // the end of its input.
    base::UniqueFd in = adapterProcess->Take(base::Stream::kStdin);
    const std::string e = event("PreToolUse", repo_.root(), "s1");
    ASSERT_EQ(::write(in.get(), e.data(), e.size()), static_cast<ssize_t>(e.size()));
  }
  // The file's appearance is the signal that the child runs. Checking the adapter on each round
  // ends the wait if it stops before that.
  while (!std::filesystem::exists(pidFile)) {
    ASSERT_FALSE(adapterProcess->Exited()) << "the adapter ended before starting its child";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The adapter's child, not the adapter: this is the process whose end is checked after the kill.
  const pid_t child = std::stoi(readFile(pidFile));
  // Signal 0 delivers nothing and only asks whether the process exists. Without this check, a
  // child that had already died would let the last expectation pass.
  ASSERT_EQ(::kill(child, 0), 0);
  // As an agent ends a hook that overran its time-out: no chance to clean up.
  ASSERT_TRUE(adapterProcess->Signal(SIGKILL));
  ASSERT_TRUE(adapterProcess->Wait(base::Context::Background()));
  // The child may outlive the adapter by a moment, hence the allowance of 10 seconds. It would
  // otherwise sleep for 600, so its disappearance cannot be a normal end.
  EXPECT_TRUE(testing::ProcessGone(child, std::chrono::seconds(10)));
}

TEST_F(HookAdapterE2E, HooksReplaceOnlyTheAdaptersHandlers) {
  const std::string file = env_ / ".codex/hooks.json";
  std::filesystem::create_directories(env_ / ".codex");
  // Two handlers are in place beforehand: a watch hook of the same program and a command of
  // another one. Both have to survive, which shows that replacement goes by the adapter's own
  // marker.
  ASSERT_TRUE(hooks::Install(file, "'/opt/velmor' watch hook --state '/x'", "watch hook --state '/x'", false));
  ASSERT_TRUE(hooks::Install(file, "/usr/bin/foreign-hook", "foreign-hook", false));

  // The second round must print the same result and must not add handlers; the count further down
  // would show duplicates.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Outcome o = env_.Run({"hooks", "--agent", "codex"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The output is compared as a whole, including the order of the keys. The hooks are configured
    // at this point but not activated, as no event has passed through them.
    EXPECT_EQ(o.out, R"({"action":"Complete the agent's hook trust controls. Bind each task with prepare --session using that agent's actual session ID.","config_path":")" +
                         file + R"(","hook_activated":false,"state":"hooks_configured"})" + "\n");
  }
  for (const char* marker : {"--managed-task-adapter", "watch hook --state '/x'", "foreign-hook"}) {
    EXPECT_TRUE(hooks::Installed(file, marker).value()) << marker;
  }
  const std::string settings = readFile(file);
  // The state root is written into the command as an absolute, quoted path, since the agent may
  // start the hook from any directory.
  const std::string store = "--state '" + env_.ConfigDir() + "/managed'";
  EXPECT_NE(settings.find(store), std::string::npos) << settings;
  // Once per event, twice installed.
  std::size_t count = 0;
  // Neither of the two older commands contains "agent-hook", so each match is a handler of the
  // adapter. One per event is expected; two installations that piled up would give twice as many.
  for (std::size_t at = settings.find("agent-hook"); at != std::string::npos; at = settings.find("agent-hook", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, hooks::hookEvents(file).size());

  // The explicit "install" form is accepted as well as the bare command used above. Without a task
  // the permissions are only reported, which is why the action says that they remain to be done.
  Outcome claude = env_.Run({"hooks", "install", "--agent", "claude"});
  ASSERT_EQ(claude.status, 0) << claude.err;
  base::JSON c = ParsedResult(claude);
  EXPECT_TRUE(c.contains("claude_permissions"));
  EXPECT_TRUE(c["action"].get<std::string>().starts_with("Hooks are installed. Review-command permissions remain"));

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // No task with the second row's handle was saved, yet the complaint is about the agent, so the
  // flags are checked against each other before the task is looked up.
  for (const Refusal& r : std::vector<Refusal>{
           {{"hooks", "--agent", "other"}, "agent must be codex or claude"},
           {{"hooks", "--agent", "codex", "--task", std::string(48, 'a')},
            "--task for hook permissions requires agent claude"}}) {
    Outcome o = env_.Run(r.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
  }
}

TEST_F(HookAdapterE2E, TaskHookSetupDeclinesThenInstalls) {
  testing::SavedManagedTask made = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL()});
  // The first element of `extra` is the subcommand and the handle goes right after it:
  // {"hook-setup", "--allow"} becomes "task hook-setup HANDLE --allow". The list must therefore
  // not be empty.
  auto task = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"task", extra.front(), made.task.handle};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    return env_.Run(args, {.program = made.executable, .dir = repo_.root()});
  };
  Outcome noConsent = task({"hook-setup", "--allow"});
  EXPECT_EQ(noConsent.status, 0) << noConsent.err;
  // Missing consent is reported as a state with exit status 0, not as an error, and has to be
  // settled before the hook question is offered.
  EXPECT_EQ(ParsedResult(noConsent)["state"], "consent_required");
  ASSERT_EQ(task({"consent", "--allow"}).status, 0);

  Outcome offered = task({"status"});
  // Read after the consent but before any answer, so the hooks are missing and the decision is
  // still open.
  base::JSON hookSetup = ParsedResult(offered)["hook_setup"];
  EXPECT_EQ(hookSetup["state"], "missing") << offered.out;
  EXPECT_EQ(hookSetup["decision"], "pending");
  ASSERT_TRUE(hookSetup.contains("decline_command"));

  // Declining comes before allowing on purpose: the later steps show that a recorded refusal can
  // be taken back.
  Outcome declined = task({"hook-setup", "--decline"});
  ASSERT_EQ(declined.status, 0) << declined.err;
  base::JSON d = ParsedResult(declined);
  EXPECT_EQ(d["state"], "hook_setup_declined");
  EXPECT_EQ(d["hook_setup"]["decision"], "declined") << declined.out;

  Outcome allowed = task({"hook-setup", "--allow"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  base::JSON a = ParsedResult(allowed);
  EXPECT_EQ(a["state"], "hook_setup_checked");
  EXPECT_EQ(a["hook_setup"]["state"], "configured") << allowed.out;
  EXPECT_TRUE(hooks::Installed(env_ / ".codex/hooks.json", managed::kAdapterMarker).value());
  // The earlier refusal must leave nothing behind: the directory for decisions is either absent or
  // empty.
  EXPECT_FALSE(std::filesystem::exists(env_.ConfigDir() + "/managed/hook-setup-decisions") &&
               !std::filesystem::is_empty(env_.ConfigDir() + "/managed/hook-setup-decisions"));
}

TEST_F(HookAdapterE2E, ClaudeOnboardingTaskInstallsPermissionsWithTheHooks) {
  testing::SavedManagedTask made =
      testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL(), .agent = "claude"});
  // Runs the installed program, not the task's release, and from inside the checkout, which the
  // task's scope is compared with.
  auto hooksFor = [&](const std::string& handle) {
    return env_.Run({"hooks", "--agent", "claude", "--task", handle}, {.dir = repo_.root()});
  };
  // The refusal has to come before anything is written; the missing settings file below confirms
  // that the hooks were not installed on their own.
  Outcome unapproved = hooksFor(made.task.handle);
  EXPECT_EQ(unapproved.status, 1);
  EXPECT_NE(unapproved.err.find("Claude onboarding needs current Velmor upload approval before installing "
                                "review-command permissions"),
            std::string::npos)
      << unapproved.err;
  EXPECT_FALSE(std::filesystem::exists(env_ / ".claude/settings.json"));

  // The only change between the refused and the successful attempt is this consent.
  ASSERT_EQ(env_.Run({"task", "consent", made.task.handle, "--allow"}, {.program = made.executable}).status, 0);
  Outcome installed = hooksFor(made.task.handle);
  ASSERT_EQ(installed.status, 0) << installed.err;
  base::JSON out = ParsedResult(installed);
  EXPECT_EQ(out["state"], "hooks_configured");
  EXPECT_EQ(out["claude_permissions"]["state"], "configured") << installed.out;
  // Unlike the installation without a task, the action no longer mentions outstanding permissions,
  // because they were written together with the hooks.
  EXPECT_TRUE(out["action"].get<std::string>().starts_with("Complete the agent's hook trust controls"));
  const std::string settings = env_ / ".claude/settings.json";
  EXPECT_TRUE(hooks::Installed(settings, managed::kAdapterMarker).value());
  EXPECT_NE(readFile(settings).find("Bash(velmor task submit *)"), std::string::npos);

  // A task of another agent is not a Claude onboarding task.
  testing::SavedManagedTask codex = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL()});
  // This task has no consent either, yet the message is about its scope and not the missing
  // approval, so the scope is checked first.
  Outcome mismatch = hooksFor(codex.task.handle);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("Claude onboarding task scope mismatch or paused"), std::string::npos) << mismatch.err;
}

}  // namespace
}  // namespace velmor::hook_adapter_e2e
