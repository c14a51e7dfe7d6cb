// Whole agent turns through the built program as the installed agent
// hook (`watch agent`) of Claude Code and Codex: a manager home whose
// state.json approves uploads and names the stand-in's token, a real
// repository, the real per-turn watcher the hook starts. The test plays
// the agent: it edits, runs the command lines the texts print through
// bash exactly as printed (quoted executable, here-document) with the
// answers filled in, and ends the turn with Stop, Interrupt and
// SessionEnd. Beside them, the watcher's start: prompt hooks of one turn
// racing (10 rounds; VELMOR_AGENT_HOOK_FULL=1 for 100), and a turn whose
// watcher was SIGKILLed, prompted again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/printed_command.h"
#include "e2e/run_to_end.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/records.h"
#include "sessionwatch/socket_io.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::agent_turn_e2e {
namespace {

using namespace std::chrono_literals;

// Works out the expected control key separately from the program. The NUL bytes keep the parts
// apart, so agent "ab" with session "c" differs from "a" with "bc". An empty turn still leaves its
// separator: home "/m", agent "claude" and session "s" give "/m", NUL, "claude", NUL, "s", NUL.
std::string turnKey(const std::string& home, const std::string& agent, const std::string& session,
                    const std::string& turn) {
  std::string text = home;
  for (const std::string* part : {&agent, &session}) {
    text.push_back('\0');
    text += *part;
  }
  text.push_back('\0');
  text += turn;
  return sessionwatch::Key(text);
}

// The pid of the process serving the control socket of key, 0 if none.
pid_t watcherPid(const std::string& key) {
  auto addr = sessionwatch::unixAddress(sessionwatch::endpoint(key));
  if (!addr) return 0;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket file left by a dead watcher still exists, but connecting to it is refused, so the
  // answer is 0 and not an old pid.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel reports the credentials of the process at the other end, so the pid does not depend
  // on anything the watcher says about itself.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

// A process that is gone has no stat file, which reads as empty. One that has exited but is not
// yet reaped still has an entry, such as "123 (name) Z 1", so the state letter after the closing
// parenthesis is checked as well.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// Calls done repeatedly, so a condition that captures output must overwrite it on each call. The
// last call after the deadline gives a condition that came true during the final sleep its chance,
// and means done runs at least once even with a limit of zero.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

// Each step feeds the next: prompt starts the watcher and returns the hook's answer, contextKey
// takes the control key from it, and that key addresses the later results and findings commands.
// Every process is started with env_, whose tag is how watchers finds those still running.
class AgentTurnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    api_ = srv_->BaseURL();
    home_ = dir_ / "manager home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::permissions(dir_ / "config", std::filesystem::perms::owner_all);
    base::JSON grant = {{"scope", "global"}, {"api", api_}, {"agents", {"claude", "codex"}},
                        {"approvedAt", "2026-01-01T00:00:00Z"}};
    // The nested braces matter: a list of name and value pairs becomes an object, as for
    // identities, while a plain list of strings, as for the grant's agents, becomes an array. The
    // array call keeps the single grant a list.
    base::JSON state = {{"api", api_},
                        {"identities", {{api_, standin::kDefaultToken}}},
                        {"grants", base::JSON::array({grant})}};
    testing::WriteFile(home_ + "/state.json", base::Write(state));
    repo_.write("cart.py", "def total(items):\n    return sum(i.price for i in items)\n");
    // The first commit is the base from which the tests' later edits differ.
    repo_.commitAll();
    root_ = std::filesystem::canonical(repo_.root()).string();
    static int counter = 0;
    // The pid separates test processes that run at the same time, and the counter separates the
    // fixtures within one process.
    tag_ = "agent-turn-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The tag is inherited by whatever the program starts, so a watcher that outlives its hook can
    // still be found through its environment.
    env_ = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + (dir_ / "home"), "VELMOR_CONFIG_DIR=" + (dir_ / "config"),
            "GIT_CONFIG_NOSYSTEM=1", "VELMOR_E2E_TAG=" + tag_};
    // Spelled as the printed texts spell it, quotes included, because it is used to search those
    // texts.
    exe_ = "'" + std::string(VELMOR_BIN) + "'";
  }

  void TearDown() override {
    // Whatever a failed test left: no watcher of ours outlives it.
    for (pid_t pid : watchers()) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> hookArgv(const std::string& agent) const {
    return {VELMOR_BIN, "watch", "agent", "--agent=" + agent, "--owner=velmor-node", "--manager-home=" + home_};
  }
  // Holds every hook call to the same contract: exit status 0, nothing on stderr, and a JSON
  // document ending in a newline on stdout. Output that does not parse fails the test and comes
  // back as null.
  base::JSON hook(const std::string& agent, const base::JSON& event) {
    auto got = e2e::RunToEnd({.argv = hookArgv(agent), .env = env_, .dir = root_, .stdin_data = base::Write(event)});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    auto doc = base::Parse(got.out);
    EXPECT_TRUE(doc && got.out.ends_with("}\n")) << got.out;
    return doc ? *doc : base::JSON();
  }
  testing::Outcome bash(const std::string& line) {
    return e2e::RunToEnd({.argv = {"/bin/bash", "-c", line}, .env = env_, .dir = root_});
  }
  // Passes the arguments directly, with no shell between; lines that the program prints go through
  // bash instead.
  testing::Outcome velmor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VELMOR_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::RunToEnd({.argv = argv, .env = env_, .dir = root_});
  }

  // The watchers this test started: processes carrying its tag.
  std::vector<pid_t> watchers() const {
    std::vector<pid_t> out;
    // Entries in environ end with NUL, and including it stops one tag from matching a longer one:
    // "agent-turn-500-1" is not found in "agent-turn-500-10".
    const std::string needle = "VELMOR_E2E_TAG=" + tag_ + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that has just ended, or whose environment may not be read, gives an empty string
      // and so does not match.
      std::ifstream in(e.path() / "environ");
      std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const pid_t pid = std::atoi(name.c_str());
      // A hook carries the tag as well, so the result counts watchers alone only once the hooks
      // have exited, as they have when RunToEnd returns.
      if ((environ + '\0').find(needle) != std::string::npos && alive(pid)) out.push_back(pid);
    }
    return out;
  }

  base::JSON prompt(const std::string& agent, const std::string& session, const std::string& idKey,
                    const std::string& turn) {
    base::JSON event = {{"session_id", session}, {"hook_event_name", "UserPromptSubmit"}, {"cwd", repo_.root()},
                        {"prompt", "Add a discount to the cart total."}};
    // An empty idKey leaves the field out altogether, which is how a turn without an ID is sent.
    if (!idKey.empty()) event[idKey] = turn;
    return hook(agent, event);
  }

  std::string contextKey(const base::JSON& answer) {
    const std::string text = answer["hookSpecificOutput"]["additionalContext"].get<std::string>();
    const std::string marker = exe_ + " watch results --control ";
    size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << text;
    // The key is the 64 characters that follow the marker. A missing marker fails the test and
    // gives an empty key.
    return at == std::string::npos ? "" : text.substr(at + marker.size(), 64);
  }

  // Plays the assessment: reads watch results until it asks, answers every
  // area with no issue through the printed command; the request's id.
  std::string answerAssessment(const std::string& key) {
    std::string text;
    // Exit status 0 alone is not enough, as results can succeed before the question is there. Each
    // try runs the program anew, and text keeps the latest output for the parsing below and for
    // the failure message.
    EXPECT_TRUE(eventually([&] {
      auto got = velmor({"watch", "results", "--control", key});
      text = got.out;
      return got.status == 0 && text.find("Quick review assessment pending.") != std::string::npos;
    }, 60s)) << text;
    const std::string command = e2e::PrintedCommand(text, exe_, "hypotheses");
    EXPECT_FALSE(command.empty()) << text;
    const std::string marker = "Captured requests: ";
    // Everything after the marker must parse as one JSON document, so the list of requests has to
    // be the last thing in the text.
    auto requests = base::Parse(text.substr(text.find(marker) + marker.size()));
    EXPECT_TRUE(requests && !requests->empty()) << text;
    if (!requests || requests->empty()) return "";
    const base::JSON& req = (*requests)[0];
    base::JSON assessments = base::JSON::array();
    // Gives one assessment for each area the request lists, under that area's own ID, and leaves
    // the hypotheses empty.
    for (const auto& area : req.value("areas", base::JSON::array())) {
      assessments.push_back({{"area_id", area["id"]}, {"status", "no_issue"}, {"evidence", "read the discount path"}});
    }
    base::JSON body = {{"request_id", req["request_id"]}, {"status", "assessed"}, {"assessments", assessments},
                       {"hypotheses", base::JSON::array()}};
    // Puts the filled-in body into the printed here-document and runs the rest of the command as
    // printed.
    auto got = bash(e2e::WithBody(command, base::Write(body)));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "{\"accepted\":true}\n");
    return req["request_id"].get<std::string>();
  }

  testing::TempDir dir_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string api_;
  std::string home_;
  testing::gitrepo::Repo repo_;
  std::string root_;
  std::string tag_;
  std::vector<std::string> env_;
  std::string exe_;
};

// Follows a turn to its proper end: one finding is reported, the first Stop is answered with a
// request for decisions, the finding is deferred, and the second Stop gets an empty answer.
TEST_F(AgentTurnE2E, ClaudeTurnWithPromptID) {
  const std::string session = "claude-session-" + tag_;
  base::JSON context = prompt("claude", session, "prompt_id", "p1");
  const std::string key = contextKey(context);
  EXPECT_EQ(key, turnKey(home_, "claude", session, "p1"));
  // The hook has exited by now, so the one tagged process left is the watcher it started.
  EXPECT_EQ(watchers().size(), 1u);

  repo_.write("cart.py", "def total(items, discount=0):\n    # TODO reject a discount above the total\n"
                         "    return sum(i.price for i in items) - discount\n");
  answerAssessment(key);
  // As the texts ask, results again after the accepted answer: the review's
  // report, which hands the findings over.
  auto results = velmor({"watch", "results", "--control", key});
  ASSERT_EQ(results.status, 0) << results.err;
  auto report = base::Parse(results.out);
  ASSERT_TRUE(report) << results.out;
  EXPECT_EQ((*report)["unanswered"], 1) << results.out;
  EXPECT_NE((*report).value("finding_instructions", "").find(exe_ + " watch findings ls --control " + key),
            std::string::npos)
      << results.out;

  // Stop holds the turn until the findings are decided.
  base::JSON stop = hook("claude", {{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "Stop"},
                                    {"last_assistant_message", "Done."}});
  // The default turns a missing text into an empty string, so the checks below fail with the whole
  // answer printed instead of throwing.
  const std::string handoff = stop["hookSpecificOutput"].value("additionalContext", "");
  EXPECT_EQ(stop["hookSpecificOutput"]["hookEventName"], "Stop");
  EXPECT_TRUE(handoff.starts_with("Velmor still needs your decisions on findings already handed off. Run " + exe_ +
                                  " watch findings ls --control " + key + "."))
      << base::Write(stop);
  std::string listed;
  ASSERT_TRUE(eventually([&] {
    auto got = velmor({"watch", "findings", "ls", "--control", key});
    listed = got.out;
    return got.status == 0 && listed.find("watch findings respond") != std::string::npos;
  }, 60s)) << base::Write(stop) << "\n" << listed;
  const std::string respond = e2e::PrintedCommand(listed, exe_, "findings respond");
  ASSERT_FALSE(respond.empty()) << listed;
  // Takes what lies between the first and the last newline, which drops the command line and the
  // closing word of the here-document. In "cmd", "[1]", "END" on three lines, that leaves "[1]".
  const std::string body = respond.substr(respond.find('\n') + 1, respond.rfind('\n') - respond.find('\n') - 1);
  auto decisions = base::Parse(body);
  ASSERT_TRUE(decisions && decisions->is_array() && !decisions->empty()) << body;
  // Changes only the status and reason of the printed template, so the fields that say which
  // finding is meant go back as they came.
  for (auto& d : *decisions) {
    d["status"] = "deferred";
    d["reason"] = "Out of scope for this change.";
  }
  auto recorded = bash(e2e::WithBody(respond, base::Write(*decisions)));
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  report = base::Parse(recorded.out);
  ASSERT_TRUE(report) << recorded.out;
  EXPECT_EQ((*report)["recorded"], decisions->size());
  EXPECT_EQ((*report)["report"]["unanswered"], 0);

  // Every finding decided: Stop lets the turn end.
  base::JSON final = hook("claude", {{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "Stop"},
                                     {"last_assistant_message", "Done."}});
  EXPECT_EQ(final, base::JSON::object()) << base::Write(final);
  EXPECT_EQ(hook("claude", {{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "SessionEnd"}}),
            base::JSON::object());
  // Waits, because the hook's answer can arrive before the watcher process has gone.
  EXPECT_TRUE(eventually([&] { return watchers().empty(); }));
}

// With no ID in any event, the key is made from an empty turn, so prompt and Stop still meet at
// the same watcher.
TEST_F(AgentTurnE2E, ClaudeTurnWithoutATurnIDIsReachedByItsStop) {
  const std::string session = "claude-bare-" + tag_;
  base::JSON context = prompt("claude", session, "", "");
  const std::string key = contextKey(context);
  EXPECT_EQ(key, turnKey(home_, "claude", session, ""));
  const pid_t first = watcherPid(key);
  ASSERT_GT(first, 0);
  // The next such prompt replaces it under the same key.
  context = prompt("claude", session, "", "");
  EXPECT_EQ(contextKey(context), key);
  const pid_t second = watcherPid(key);
  EXPECT_GT(second, 0);
  // A different pid under an unchanged key shows a replacement, whereas racing prompts that carry
  // the same turn ID share one watcher.
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  // Nothing changed: Stop finishes the watcher and it ends.
  hook("claude", {{"session_id", session}, {"hook_event_name", "Stop"}, {"last_assistant_message", "Nothing to do."}});
  EXPECT_TRUE(eventually([&] { return watchers().empty(); }));
}

// Leaves the finding undecided. Unlike the Claude turn, where Stop asks for decisions, the answer
// here is a message alone and the watcher ends without a SessionEnd.
TEST_F(AgentTurnE2E, CodexTurnWithTurnID) {
  const std::string session = "codex-session-" + tag_;
  base::JSON context = prompt("codex", session, "turn_id", "t1");
  const std::string key = contextKey(context);
  EXPECT_EQ(key, turnKey(home_, "codex", session, "t1"));

  repo_.write("cart.py", "def total(items, discount=0):\n    # FIXME negative totals\n"
                         "    return sum(i.price for i in items) - discount\n");
  answerAssessment(key);
  base::JSON stop = hook("codex", {{"session_id", session}, {"turn_id", "t1"}, {"hook_event_name", "Stop"},
                                   {"last_assistant_message", "Done."}});
  // A finding the agent never decided: Codex is told, and the watcher,
  // which nothing will answer any more, is cancelled.
  EXPECT_EQ(stop, base::JSON({{"systemMessage",
                               "Velmor review handling is incomplete. Findings or advisories remain unresolved. Respect "
                               "permission denials; explain the blocker instead of repeatedly retrying."}}));
  // The events after this wait arrive with no watcher running and must still get an empty object,
  // not an error.
  EXPECT_TRUE(eventually([&] { return watchers().empty(); }));
  EXPECT_EQ(hook("codex", {{"session_id", session}, {"turn_id", "t1"}, {"hook_event_name", "Interrupt"}}),
            base::JSON::object());
  // Nothing answers any more.
  EXPECT_EQ(hook("codex", {{"session_id", session}, {"turn_id", "t1"}, {"hook_event_name", "Stop"}}),
            base::JSON::object());
}

TEST_F(AgentTurnE2E, RacingPromptsOfOneTurnShareOneWatcher) {
  const int rounds = std::getenv("VELMOR_AGENT_HOOK_FULL") ? 100 : 10;
  for (int round = 0; round < rounds; ++round) {
    const std::string session = "race-" + tag_;
    // The session stays the same but each round has its own turn, so each round races for a new
    // key.
    const std::string turn = "t" + std::to_string(round);
    const std::string event = base::Write(base::JSON{{"session_id", session}, {"turn_id", turn},
                                                     {"hook_event_name", "UserPromptSubmit"}, {"cwd", root_}});
    std::vector<base::Child> hooks;
    // Starts both hooks before either gets its event, so both are waiting on stdin and then go
    // ahead at nearly the same time.
    for (int i = 0; i < 2; ++i) {
      auto child = base::Child::Start(base::Context::Background(),
                                      {.argv = hookArgv("claude"), .env = env_, .dir = root_,
                                       .stdin_mode = base::Stdio::kPipe, .stdout_mode = base::Stdio::kPipe});
      ASSERT_TRUE(child) << child.error().message();
      hooks.push_back(std::move(*child));
    }
    for (auto& h : hooks) {
      // The descriptor closes at the end of each pass of the loop, which gives the hook its end of
      // input. The event is far smaller than a pipe's buffer, so a single write takes all of it.
      base::UniqueFd in = h.Take(base::Stream::kStdin);
      ASSERT_EQ(::write(in.get(), event.data(), event.size()), static_cast<ssize_t>(event.size()));
    }
    std::vector<std::string> answers;
    for (auto& h : hooks) {
      // Reads stdout to its end before waiting for the exit, so a hook cannot block on a full
      // pipe. The limit is 1,048,576 bytes.
      auto out = h.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
      ASSERT_TRUE(out) << out.error().message();
      answers.push_back(*out);
      ASSERT_TRUE(h.Wait(base::Context::Background()));
    }
    // Equal answers mean that both hooks handed the agent the same control key.
    EXPECT_EQ(answers[0], answers[1]) << "round " << round;
    EXPECT_NE(answers[0].find("hookSpecificOutput"), std::string::npos) << "round " << round << ": " << answers[0];
    // Allows up to five seconds, since a second watcher that lost the race may still be on its way
    // out.
    EXPECT_TRUE(eventually([&] { return watchers().size() == 1; }, 5s)) << "round " << round;
    EXPECT_EQ(hook("claude", {{"session_id", session}, {"turn_id", turn}, {"hook_event_name", "SessionEnd"}}),
              base::JSON::object());
    // Stops the test if a watcher remains, because it would be counted in the next round.
    ASSERT_TRUE(eventually([&] { return watchers().empty(); }, 10s)) << "round " << round;
  }
}

TEST_F(AgentTurnE2E, KilledWatcherIsReplacedByTheNextPrompt) {
  const std::string session = "killed-" + tag_;
  const std::string key = contextKey(prompt("codex", session, "turn_id", "t1"));
  const pid_t first = watcherPid(key);
  ASSERT_GT(first, 0);
  // A negative pid signals a whole process group, so the call succeeds only if the watcher leads a
  // group of its own; whatever it runs in that group dies with it.
  ASSERT_EQ(::kill(-first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !alive(first); }));
  // Its socket is left behind, served by nobody.
  EXPECT_EQ(hook("codex", {{"session_id", session}, {"turn_id", "t1"}, {"hook_event_name", "Stop"}}),
            base::JSON::object());
  // The same key leads to the same endpoint, so the new watcher has to start in spite of the
  // socket left there.
  EXPECT_EQ(contextKey(prompt("codex", session, "turn_id", "t1")), key);
  const pid_t second = watcherPid(key);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(hook("codex", {{"session_id", session}, {"turn_id", "t1"}, {"hook_event_name", "Interrupt"}}),
            base::JSON::object());
}

// A repository the watcher cannot capture (a submodule, a merge in
// conflict) is an error of the review, never a review found complete.
TEST_F(AgentTurnE2E, ARepositoryThatCannotBeCapturedIsAnErrorNotACompletion) {
  testing::gitrepo::Repo lib;
  lib.write("lib.py", "x = 1\n");
  lib.commitAll();
  // Adds the submodule on main before the branch is made, so it is present on both sides of the
  // later merge.
  repo_.git({"submodule", "add", "-q", "file://" + lib.root(), "lib"});
  repo_.commitAll("submodule");
  repo_.git({"checkout", "-q", "-b", "other"});
  repo_.write("cart.py", "other\n");
  repo_.commitAll("other");
  repo_.git({"checkout", "-q", "main"});
  // Both branches replace the same file with different text, which prepares the conflict for the
  // second case.
  repo_.write("cart.py", "mine\n");
  repo_.commitAll("mine");

  struct Case {
    std::string name, error;
    std::function<void()> arrange;
  };
  // The order counts: the first case uses the repository as built above, and the second removes
  // the submodule, whose error would otherwise still apply, before it merges.
  const std::vector<Case> cases = {
      {"submodule", "unsupported tracked file type at \"lib\" (submodules are unsupported)", [] {}},
      {"conflict", "resolve Git merge conflicts before reviewing", [&] {
         repo_.git({"rm", "-q", "-r", "--cached", "lib"});
         std::filesystem::remove_all(repo_.path("lib"));
         std::filesystem::remove(repo_.path(".gitmodules"));
         repo_.commitAll("no submodule");
         repo_.git({"merge", "-q", "other"}, true);
         // UU marks a file changed on both sides and still unresolved, so this proves the merge
         // really stopped in a conflict. A failed assertion here leaves only the lambda.
         ASSERT_NE(repo_.git({"status", "--porcelain"}).find("UU cart.py"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::string session = c.name + "-" + tag_;
    const std::string key = contextKey(prompt("claude", session, "prompt_id", "p1"));
    // Changes an ordinary file outside the submodule and the conflict, so the error has to come
    // from the state of the repository and not from the edit.
    repo_.write("notes.txt", "an edit in the superproject\n");
    std::string text;
    // Waits for exactly one error with the expected text; a report with no errors, or with others
    // beside it, does not end the wait.
    ASSERT_TRUE(eventually([&] {
      auto got = velmor({"watch", "results", "--control", key});
      text = got.out;
      auto doc = base::Parse(text);
      return got.status == 0 && doc && (*doc).value("errors", base::JSON::array()) == base::JSON::array({c.error});
    }, 60s)) << c.name << ": " << text;
    auto report = base::Parse(text);
    ASSERT_TRUE(report) << text;
    EXPECT_EQ((*report)["complete"], false) << text;
    EXPECT_EQ((*report)["review_complete"], false) << text;
    EXPECT_EQ((*report)["errors"], base::JSON::array({c.error})) << text;
    base::JSON stop = hook("claude", {{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "Stop"},
                                      {"last_assistant_message", "Done."}});
    // The hook blocks the end of the turn and gives the error as its reason, so the agent learns
    // why there was no review.
    EXPECT_EQ(stop.value("decision", ""), "block") << c.name << ": " << base::Write(stop);
    EXPECT_TRUE(stop.value("reason", "").starts_with("Velmor review is incomplete. " + c.error))
        << c.name << ": " << base::Write(stop);
    EXPECT_EQ(hook("claude", {{"session_id", session}, {"prompt_id", "p1"}, {"hook_event_name", "SessionEnd"}}),
              base::JSON::object());
    EXPECT_TRUE(eventually([&] { return watchers().empty(); }));
    // Cleans up for the next case, whose own commit could otherwise take in this file.
    std::filesystem::remove(repo_.path("notes.txt"));
  }
}

// Follows a startup failure to the agent: the watcher's exit status and its error text must both
// appear in the hook's message.
TEST_F(AgentTurnE2E, WatcherThatCannotStartIsReportedWithItsError) {
  // The file held the approval as well as the token, so the watcher has neither when the prompt
  // arrives.
  std::filesystem::remove(home_ + "/state.json");
  base::JSON got = prompt("claude", "no-state-" + tag_, "prompt_id", "p1");
  const std::string message = got.value("systemMessage", "");
  EXPECT_TRUE(message.starts_with("Velmor Quick review was not completed: watcher exited before startup: exit status 1: "))
      << message;
  // The command that approves uploads, not the file it would write.
  EXPECT_NE(message.find("upload approval is required; run npx @brastwick/velmor onboard"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("state.json"), std::string::npos) << message;
  // Runs the watch directly to show the source of the text: the same sentence on stderr, with the
  // exit status 1 that the hook reported.
  auto watch = velmor({"watch", "."});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.err, "upload approval is required; run npx @brastwick/velmor onboard\n");
}

}  // namespace
}  // namespace velmor::agent_turn_e2e
