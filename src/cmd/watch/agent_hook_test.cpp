// The agent hook in this process: its intake, its failure answers, the
// start of a watcher played by a script, and Stop, Interrupt and reuse
// against a real control socket whose watcher loop the test plays.
#include "cmd/watch/agent_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "application/clock.h"
#include "base/json.h"
#include "cmd/root.h"
#include "cmd/runtime.h"
#include "cmd/watch/agent_texts.h"
#include "cmd/watch/feedback_report.h"
#include "ferrowick/notice_render.h"
#include "git/run.h"
#include "paths/paths.h"
#include "sessionwatch/control.h"
#include "sessionwatch/control_server_fixture.h"
#include "support/child_body.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace agent_hook_test {

using namespace std::chrono_literals;
using sessionwatch::Response;

// The session goes into the control key, and the key decides which watcher a hook finds. Process
// id, counter and random number together keep tests, and test processes running side by side, from
// reaching each other's sockets.
std::string freshSession() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("session-{}-{}-{}", ::getpid(), counter.fetch_add(1), rd());
}

// A manager home (with state.json when managed is set) and the hook run
// against it.
class Hook {
 public:
  // The agent name ends up in the --agent flag and in the turn key, so a Hook for "codex" never
  // meets the watcher of a "claude" one, even with the same session and turn.
  explicit Hook(std::string agent = "claude") : agent_(std::move(agent)) {}

  // agentHookFailure reads this state from the manager home. With the managed entry present a
  // failure is answered as managedVelmorError instead of systemMessage.
  void managed() { testing::WriteFile(home() + "/state.json", R"({"managed":{"agents":["claude"]}})"); }
  std::string home() const { return env_ / ".local/share/velmor-node"; }
  const std::string& agent() const { return agent_; }
  // Derives the key from the same home and agent that runRaw passes as flags, so a PlayedWatcher
  // given this key is the one the hook will find.
  std::string key(const std::string& session, const std::string& turn) const {
    return agentTurnKey(home(), agent_, session, turn);
  }

  testing::Outcome run(const base::JSON& event, std::vector<std::string> extra = {}) const {
    return runRaw(base::Write(event), std::move(extra));
  }
  // The extra arguments follow the defaults, so a repeated flag replaces the earlier value:
  // "--agent=other" or "--manager-home=home" is how the intake cases spoil the installed
  // configuration.
  testing::Outcome runRaw(const std::string& input, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"watch", "agent", "--agent=" + agent_, "--owner=velmor-node",
                                     "--manager-home=" + home()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, args, env_, input);
  }
  testing::CommandEnv& env() { return env_; }

 private:
  std::string agent_;
  testing::CommandEnv env_;
};

// Checks only with EXPECT, so a test goes on after a bad answer; output that does not parse
// becomes a null JSON value. The exit status must be 0 even for failures, which the hook reports
// inside its JSON.
base::JSON answerOf(const testing::Outcome& got) {
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.ends_with("\n")) << got.out;
  auto doc = base::Parse(got.out);
  EXPECT_TRUE(doc) << got.out;
  return doc ? *doc : base::JSON();
}

std::string failureText(const std::string& message) {
  return "{\"systemMessage\":\"Velmor Quick review was not completed: " + message + "\"}\n";
}

TEST(AgentHook, IntakeAnswersWithoutAWatcher) {
  Hook claude, codex("codex");
  const std::string session = freshSession();
  // The leading blanks and newline are trimmed before the hook compares the prefix, and the words
  // after the fixed sentence do not matter.
  const std::string suggestion =
      "  \n This is an app-generated request for a suggested next user message. The user did not write this "
      "message. Suggest one.";
  // Padding with spaces keeps the document valid JSON while bringing it to 1024 * 1024 bytes. The
  // hook reads up to one byte beyond its limit, which is how it tells this input from the next
  // case's, longer by a single space.
  std::string exact = R"({"session_id":""})";
  exact.resize(1024 * 1024, ' ');
  struct Case {
    std::string name;
    const Hook* hook;
    std::string input;
    std::vector<std::string> extra;
    std::string want;
  };
  // The cases leave handleEvent at different steps: the flags are checked first, then size and
  // decoding, then the empty session, the suggestion request, the missing directory and at last
  // the event itself. Bad configuration or input gives a failure text; an event with nothing to do
  // gives an empty object.
  const std::vector<Case> cases = {
      {"no session", &claude, R"({"hook_event_name":"Stop","cwd":"/"})", {}, "{}\n"},
      {"an event of exactly 1 MiB", &claude, exact, {}, "{}\n"},
      {"one byte more", &claude, exact + " ", {}, failureText("invalid hook input")},
      {"not JSON", &claude, "{\"session_id\":", {}, failureText("invalid hook input")},
      {"another agent", &claude, R"({"session_id":"s"})", {"--agent=other"},
       failureText("invalid installed hook configuration")},
      {"relative manager home", &claude, R"({"session_id":"s"})", {"--manager-home=home"},
       failureText("invalid installed hook configuration")},
      {"codex suggestion request", &codex,
       base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}, {"cwd", "/"},
                              {"prompt", suggestion}}),
       {}, "{}\n"},
      {"prompt without a directory", &claude,
       base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}, {"turn_id", "t"}}),
       {}, "{}\n"},
      {"Stop without a watcher", &claude, base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "Stop"}}),
       {}, "{}\n"},
      {"SessionEnd without a watcher", &claude,
       base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "SessionEnd"}}), {}, "{}\n"},
      {"Codex denial", &codex,
       base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "PermissionDenied"}, {"tool_name", "Bash"}}),
       {}, "{}\n"},
      {"other event", &claude, base::Write(base::JSON{{"session_id", session}, {"hook_event_name", "PreToolUse"}}),
       {}, "{}\n"},
  };
  for (const Case& c : cases) {
    auto got = c.hook->runRaw(c.input, c.extra);
    EXPECT_EQ(got.status, 0) << c.name << ": " << got.err;
    EXPECT_EQ(got.out, c.want) << c.name;
    EXPECT_EQ(got.err, "") << c.name;
  }
  // A stray positional argument is refused by the command's NoArgs before the hook runs, so this
  // is an ordinary command-line error with status 1, not a JSON answer with status 0.
  EXPECT_EQ(claude.runRaw("{}", {"extra-argument"}).status, 1);
}

TEST(AgentHook, ManagedInstallationsGetTheBareError) {
  Hook hook;
  hook.managed();
  // An array is well-formed JSON but no hook event, so decoding fails after the flags have been
  // accepted.
  auto got = hook.runRaw("[]");
  EXPECT_EQ(got.out, "{\"managedVelmorError\":\"invalid hook input\"}\n");
  // The failure text is HTML-escaped like every answer.
  EXPECT_EQ(base::Write(agentHookFailure("/nonexistent", "a <b> & c"), {.escape_html = true}),
            R"({"systemMessage":"Velmor Quick review was not completed: a \u003cb\u003e \u0026 c"})");
}

// The script started in place of the watcher, and the clock, for one test.
class Surroundings {
 public:
  // The script is executed directly as the watcher program and therefore needs its interpreter
  // line and mode 0755. With no clock given the hook runs on the system clock.
  Surroundings(const std::string& script, std::shared_ptr<application::Clock> clock = nullptr) {
    testing::WriteFile(dir_ / "watcher", "#!/bin/sh\n" + script, 0755);
    // The surroundings are one static object shared by the whole process. They are saved before
    // being replaced and put back by the destructor; otherwise later tests would start a script
    // whose directory is gone.
    saved_ = agentHookTestSurroundings();
    agentHookTestSurroundings() = {.clock = std::move(clock), .watcherExecutable = dir_ / "watcher"};
  }
  ~Surroundings() { agentHookTestSurroundings() = saved_; }
  // Scripts write their files beside themselves through dirname "$0", and the test reads them back
  // by this operator.
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  testing::TempDir dir_;
  agentHookSurroundings saved_;
};

// The hook resolves links in the event's directory before it compares or sends it, and a temporary
// directory may itself lie behind a link. A path that cannot be resolved is returned unchanged.
std::string resolved(const std::string& path) { return paths::ResolveLinks(path).value_or(path); }

TEST(AgentHook, ChildThatExitsBeforeReadyIsReportedWithItsErrorOutput) {
  testing::TempDir work;
  std::filesystem::create_directories(work / "repo");
  // The event names the link, while the configuration must name the repository behind it.
  std::filesystem::create_symlink(work / "repo", work / "link");
  Hook hook;
  Surroundings s("/bin/cat >\"$(dirname \"$0\")/config.json\"\necho \"args: $*\" >&2\necho '<boom>' >&2\nexit 3\n");
  std::string prompt;
  // 4999 two-byte characters and an "x" make 5000 code points in 9999 bytes. The hook keeps the
  // first 4000 code points, which is 8000 bytes, hence the substr(0, 8000) below; a cut after 4000
  // bytes would keep only half of that.
  for (int i = 0; i < 4999; i++) prompt += "é";
  prompt += "x";
  const std::string session = freshSession();
  // The event has no turn_id, so prompt_id stands in for it: "p1" goes into the control key and
  // appears as the request's turn_id.
  auto got = hook.run({{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "UserPromptSubmit"},
                       {"cwd", work / "link"}, {"prompt", prompt}},
                      {"--api-url", "http://127.0.0.1:9", "--profile", "work"});
  // The message joins the exit status with the child's error output. The echoed arguments show
  // that --api-url and --profile, given to the hook, are passed on to the watcher as separate
  // words.
  EXPECT_EQ(got.out, failureText("watcher exited before startup: exit status 3: args: watch --config-stdin --api-url "
                                 "http://127.0.0.1:9 --profile work\\n\\u003cboom\\u003e\\n"));

  auto config = base::Parse(testing::ReadFile(s / "config.json"));
  ASSERT_TRUE(config);
  std::vector<std::string> keys;
  for (auto it = config->begin(); it != config->end(); ++it) keys.push_back(it.key());
  // Iteration gives the keys in the order they were written, so this pins the order of the
  // document as well as its set of fields, including api and token, which are sent though empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"require_hypotheses", "id", "control_key", "directory", "api", "token",
                                            "request", "agent", "manager_home"}));
  EXPECT_EQ((*config)["require_hypotheses"], true);
  const std::string id = (*config)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  EXPECT_EQ((*config)["control_key"], hook.key(session, "p1"));
  EXPECT_EQ((*config)["directory"], resolved(work / "repo"));
  EXPECT_EQ((*config)["api"], "");
  EXPECT_EQ((*config)["token"], "");
  EXPECT_EQ((*config)["request"]["prompt"], prompt.substr(0, 8000));
  EXPECT_EQ((*config)["request"]["session_id"], session);
  EXPECT_EQ((*config)["request"]["turn_id"], "p1");
  EXPECT_EQ((*config)["agent"], "claude");
  EXPECT_EQ((*config)["manager_home"], hook.home());
}

// A clock that stands still until the file exists, and then reads half a
// minute later at every look.
std::shared_ptr<application::Clock> clockJumpingOnce(std::string file) {
  auto clock = std::make_shared<application::dependencies::Clock>();
  // The counter is held by a shared pointer because copying the function copies its captures;
  // every copy then advances the same count.
  auto readings = std::make_shared<std::atomic<int>>(0);
  clock->NowFunc = [readings, file] {
    // The hook takes its deadline before it starts the child, when the file does not exist yet, so
    // the deadline is 0 + 25 s. While the reading stays at zero, 25 s are left at each poll and
    // each wait is clamped to 50 ms.
    if (::access(file.c_str(), F_OK) != 0) return application::TimePoint{};
    // The first reading after the file appears is (0 + 1) * 30 s, already beyond the 25 s
    // deadline, so the next deadline check fails the start.
    return application::TimePoint{} + (readings->fetch_add(1) + 1) * 30s;
  };
  clock->TimerFunc = [](std::chrono::nanoseconds d) { return std::make_shared<application::dependencies::timer>(d); };
  return clock;
}

// Looks up to 500 times, 10 ms apart, about five seconds in all, because a killed process does not
// vanish at once.
bool processGone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty read means the process has no entry left. State Z, which follows the parenthesised
    // command name, is a zombie: it is dead but not yet reaped by its parent, and counts as gone.
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AgentHook, WatcherNotReadyByTheDeadlineIsKilledWithWhatItStarted) {
  testing::TempDir work;
  Hook hook;
  // The script writes the child's pid to a temporary name and renames it, so the file the clock
  // watches for is complete as soon as it exists. The final wait keeps the script alive; if it
  // ended, the hook would report an early exit instead of the deadline.
  Surroundings s("/bin/sleep 1000 &\necho $! >\"$(dirname \"$0\")/pid.tmp\"\n/bin/mv \"$(dirname \"$0\")/pid.tmp\" "
                 "\"$(dirname \"$0\")/pid\"\nwait\n");
  // The deadline passes only once the watcher has started its own child.
  agentHookTestSurroundings().clock = clockJumpingOnce(s / "pid");
  auto got = hook.run({{"session_id", freshSession()}, {"turn_id", "t"}, {"hook_event_name", "UserPromptSubmit"},
                       {"cwd", work.path()}});
  EXPECT_EQ(got.out, failureText("watcher did not become ready"));
  std::string pid;
  // The file normally exists by now, since the clock jumps only after it appears. The bounded loop
  // keeps a hook that failed for another reason from hanging the test.
  for (int i = 0; i < 500 && pid.empty(); i++) {
    if (::access((s / "pid").c_str(), F_OK) == 0) pid = testing::ReadFile(s / "pid");
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty());
  // The pid is that of the sleep, not of the script, so this fails if only the directly started
  // process is killed.
  EXPECT_TRUE(processGone(std::atoi(pid.c_str())));
}

// The watcher's part up to its first git: args are the directory of the
// git to find first on PATH and the worktree; runs git there the way the
// watcher does, in a group of its own, and waits for it.
int WatcherRunningGitBody(const std::vector<std::string>& args) {
  // Putting the given directory first on PATH makes the test's own git the one that is found.
  const base::Environment env =
      base::Environment::FromEntries(base::CurrentEnvironment()).With("PATH", args.at(0) + ":/usr/bin:/bin");
  (void)git::Run(base::Context::Background(), env, git::filesystemGit(args.at(1), {"status"}));
  return 0;
}
// Registered while statics are initialised, so the body is known by name when the test program is
// started again with VELMOR_TEST_CHILD set to "watcher-running-git".
const bool kWatcherRunningGitBody = testing::RegisterChildBody("watcher-running-git", &WatcherRunningGitBody);

// A git that hangs (on a lock, a slow file system) goes with the watcher
// that started it, though it runs in a group of its own.
TEST(AgentHook, WatcherNotReadyByTheDeadlineIsKilledWithItsGit) {
  testing::TempDir work, bin;
  // The script records its own pid and then turns into the sleep by exec, which keeps the pid. The
  // recorded number is thus the very process that hangs, and killing it leaves nothing behind.
  testing::WriteFile(bin / "git", "#!/bin/sh\necho $$ >\"$(dirname \"$0\")/pid.tmp\"\n/bin/mv \"$(dirname \"$0\")/pid.tmp\" "
                                  "\"$(dirname \"$0\")/pid\"\nexec /bin/sleep 1000\n",
                     0755);
  Hook hook;
  // The exec replaces the shell with the test program, so the process the hook started is itself
  // the parent of git. The last two words become args 0 and 1 of WatcherRunningGitBody.
  Surroundings s(fmt::format("VELMOR_TEST_CHILD=watcher-running-git exec '{}' '{}' '{}'\n", testing::TestExecutable(),
                             bin.path(), work.path()));
  // The deadline passes only once the watcher's git runs.
  agentHookTestSurroundings().clock = clockJumpingOnce(bin / "pid");
  auto got = hook.run({{"session_id", freshSession()}, {"turn_id", "t"}, {"hook_event_name", "UserPromptSubmit"},
                       {"cwd", work.path()}});
  EXPECT_EQ(got.out, failureText("watcher did not become ready"));
  ASSERT_EQ(::access((bin / "pid").c_str(), F_OK), 0);
  const pid_t git = std::atoi(testing::ReadFile(bin / "pid").c_str());
  // atoi gives 0 for text that is no number, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(git, 0);
  const bool gone = processGone(git);
  EXPECT_TRUE(gone);
  // Without this a failed test would leave a process sleeping for 1000 seconds.
  if (!gone) ::kill(git, SIGKILL);
}

// A watcher whose control socket is real and whose loop the test plays:
// status is answered by the server (ready, with the directory), every
// other operation by answerFor.
class PlayedWatcher {
 public:
  // The handler is installed only after the socket is constructed, and it runs on the socket's
  // loop thread while the hook runs on the test's.
  PlayedWatcher(std::string key, std::string directory)
      : socket_({}, std::move(key), {.API = "", .Directory = std::move(directory)}) {
    socket_.loop().onControl = [this](std::shared_ptr<sessionwatch::Control> c) {
      std::string op = operationOf(*c);
      int count = 0;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(op);
        // The current operation is already in the list, so the count passed to answerFor starts at
        // 1 for the first of its kind.
        count = static_cast<int>(std::count(seen_.begin(), seen_.end(), op));
      }
      // Called after the lock is released, so answerFor may itself call seen() without blocking on
      // the mutex.
      Response r = answerFor(op, count);
      r.Ready = true;
      c->PutReply(std::move(r));
    };
  }

  // The operations the loop was handed, in order.
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, which the caller can compare while the loop goes on
    // recording.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Replace this before the hook sends its first operation: the loop thread reads it without
  // taking the mutex.
  std::function<Response(const std::string& op, int count)> answerFor = [](const std::string&, int) {
    return Response{};
  };

 private:
  static std::string operationOf(const sessionwatch::Control& c) {
    if (c.finish) return "finish";
    if (c.cancel) return "cancel";
    if (c.cancelAssessment) return "cancel-assessment";
    // Names the notice and its revision too, so one string such as "notice-reply n1@3" shows
    // exactly what was recorded.
    if (c.noticeFromReply) return "notice-reply " + c.noticeID + "@" + std::to_string(c.noticeRevision);
    return "other";
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
  // Last: its loop thread ends before the rest goes.
  sessionwatch::control_server_fixture::ServedSocket socket_;
};

TEST(AgentHook, RepeatedPromptReusesTheWatcherOfItsDirectoryOnly) {
  testing::TempDir work;
  std::filesystem::create_directories(work / "other");
  Hook hook;
  // Nothing may be started: a start would run this.
  Surroundings s("echo started >&2\nexit 1\n");
  const std::string session = freshSession();
  // The watcher listens on the key of turn "t1"; the hook finds it only because turn_id takes
  // precedence over the prompt_id in the event.
  PlayedWatcher watcher(hook.key(session, "t1"), resolved(work.path()));
  base::JSON event = {{"session_id", session}, {"turn_id", "t1"}, {"prompt_id", "ignored"},
                      {"hook_event_name", "UserPromptSubmit"}, {"cwd", work.path()}};
  base::JSON got = answerOf(hook.run(event));
  const std::string context = got["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_EQ(got["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
  EXPECT_NE(context.find("--control " + hook.key(session, "t1")), std::string::npos) << context;
  EXPECT_NE(context.find(base::Quote(resolved(work.path()))), std::string::npos) << context;

  // The directory is not part of the key, so the same watcher answers and the mismatch shows only
  // when its directory is compared.
  event["cwd"] = work / "other";
  EXPECT_EQ(hook.run(event).out, failureText("this turn already has a watcher with different configuration"));
  // Status requests are answered by the server without reaching the loop, so an empty list means
  // that neither prompt cancelled or finished the running watcher.
  EXPECT_TRUE(watcher.seen().empty());
}

TEST(AgentHook, ChildThatLosesTheSocketLeavesTheTurnToTheWinner) {
  testing::TempDir work;
  Hook hook;
  // The sibling hook's watcher binds the socket only after ours lost it.
  Surroundings s("/bin/cat >/dev/null\necho 'Error: listen unix /tmp/s.sock: bind: address already in use' >&2\n"
                 "/bin/touch \"$(dirname \"$0\")/lost\"\nexit 1\n");
  const std::string session = freshSession();
  // Built later on the sibling thread but owned here, so the socket outlives that thread and stays
  // up until the test ends.
  std::optional<PlayedWatcher> winner;
  std::thread sibling([&] {
    for (int i = 0; i < 1000 && ::access((s / "lost").c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
    // If the winner answered too early, the hook would see it ready and never look at its own
    // child's exit. The pause lets it first read "address already in use" and go on polling.
    std::this_thread::sleep_for(200ms);  // past the child's exit
    winner.emplace(hook.key(session, "t"), resolved(work.path()));
  });
  base::JSON got = answerOf(hook.run({{"session_id", session}, {"turn_id", "t"},
                                      {"hook_event_name", "UserPromptSubmit"}, {"cwd", work.path()}}));
  sibling.join();
  EXPECT_EQ(got["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit") << base::Write(got);
}

TEST(AgentHook, InterruptAndSessionEndCancel) {
  Hook hook("codex");
  const std::string session = freshSession();
  // The played watcher keeps serving after a cancel, so the second event finds it as well. Without
  // a watcher the answer would also be an empty object, which is why the recorded operations are
  // checked too.
  PlayedWatcher watcher(hook.key(session, "t"), "/");
  for (const char* event : {"Interrupt", "SessionEnd"}) {
    EXPECT_EQ(hook.run({{"session_id", session}, {"turn_id", "t"}, {"hook_event_name", event}}).out, "{}\n") << event;
  }
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{"cancel", "cancel"}));
}

ferrowick::ClientNotice notice(std::string id, bool blocking) {
  return {.NotifyUser = true, .ID = id, .Revision = 3, .Kind = "advisory", .Severity = "info",
          .Message = "Upgrade soon: " + id, .Blocking = blocking};
}

TEST(AgentHook, ClaudeStopRecordsNoticesShownInTheReply) {
  Hook hook;
  const std::string session = freshSession();
  // A Stop without turn_id or prompt_id has an empty turn, so the key must be made from an empty
  // turn as well.
  const std::string key = hook.key(session, "");
  PlayedWatcher watcher(key, "/");
  const ferrowick::ClientNotice shown = notice("n1", false), unshown = notice("n2", false);
  // Only the first finish carries notices; the repeated one gets an empty response, as if nothing
  // were left to deliver.
  watcher.answerFor = [&](const std::string& op, int count) {
    Response r;
    if (op == "finish" && count == 1) r.Notices = {shown, unshown, notice("n3", true)};
    return r;
  };
  const std::string reply = "Done.\n\n" + ferrowick::AdvisoryMarkdown(shown);
  base::JSON got = answerOf(
      hook.run({{"session_id", session}, {"hook_event_name", "Stop"}, {"last_assistant_message", reply}}));
  // Of the three notices only n1 is recorded: n2 does not appear in the reply and n3 is blocking.
  // Having recorded one, the hook asks for finish again and decides on the fresh answer.
  EXPECT_EQ(watcher.seen(), (std::vector<std::string>{"finish", "notice-reply n1@3", "finish"}));
  // The second finish answered with nothing outstanding: the review is done.
  EXPECT_EQ(got, claudeStopFeedback(watchFeedbackExecutable(hook.env().Env()), key, false, Response{}));
}

TEST(AgentHook, StopDecisionsAndTheCancelsTheyBring) {
  // The finding has no disposition, which is what makes it count as unanswered.
  sessionwatch::Finding undecided{.Repository = "/r", .ReviewID = "rev",
                                  .Lead = {.ID = "l1", .Path = "a.go", .Line = 1, .Concern = "c"}};
  const sessionwatch::HypothesisRequest request{.RequestID = "q1", .Repository = "/r", .Diff = "+x"};
  struct Case {
    std::string name;
    std::string agent;
    bool stopActive;
    Response answer;
    std::vector<std::string> want;  // after the finish
  };
  // For Claude only a repeated hand-off brings a cancel. For Codex, undecided findings cancel on a
  // first stop when the decision does not block. The last two cases both repeat the stop: the
  // pending review is cancelled, whereas an open assessment request spares the watcher.
  const std::vector<Case> cases = {
      {"claude, repeated hand-off", "claude", false, {.RepeatedStopHandoff = true}, {"cancel"}},
      {"claude, nothing outstanding", "claude", false, {}, {}},
      {"codex, done", "codex", false, {}, {}},
      {"codex, repeated hand-off with an assessment", "codex", false,
       {.HypothesisRequests = {request}, .RepeatedStopHandoff = true}, {"cancel-assessment"}},
      {"codex, findings undecided", "codex", false, {.Findings = {undecided}}, {"cancel"}},
      {"codex, an assessment asked for", "codex", false, {.HypothesisRequests = {request}}, {}},
      {"codex, again while a review runs", "codex", true, {.ReviewPending = true}, {"cancel"}},
      {"codex, again while assessing", "codex", true, {.HypothesisRequests = {request}}, {}},
  };
  for (const Case& c : cases) {
    Hook hook(c.agent);
    const std::string session = freshSession();
    PlayedWatcher watcher(hook.key(session, "t"), "/");
    // Only finish gets the case's answer; the cancels that may follow get an empty one, so they
    // cannot influence the decision.
    watcher.answerFor = [&](const std::string& op, int) { return op == "finish" ? c.answer : Response{}; };
    base::JSON got = answerOf(hook.run(
        {{"session_id", session}, {"turn_id", "t"}, {"hook_event_name", "Stop"}, {"stop_hook_active", c.stopActive}}));
    std::vector<std::string> want = {"finish"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(watcher.seen(), want) << c.name;
    // The expected decision comes from the same functions the hook calls, so this checks that
    // their result is passed on unchanged, not how it is worded.
    const base::JSON decision =
        c.agent == "claude"
            ? claudeStopFeedback(watchFeedbackExecutable(hook.env().Env()), hook.key(session, "t"), c.stopActive,
                                 c.answer)
            : codexStopFeedback(c.stopActive, c.answer);
    // The hook cancels the assessment only when the Codex decision is already an empty object, and
    // then answers with an empty object of its own.
    if (c.want == std::vector<std::string>{"cancel-assessment"}) {
      EXPECT_EQ(got, base::JSON::object()) << c.name;
    } else {
      EXPECT_EQ(got, decision) << c.name;
    }
  }
}

}  // namespace agent_hook_test
}  // namespace velmor::cmd
