// watch hook and watch task through the built executable: the hook run by
// the installed hook command line under dash and bash, with a state
// directory whose path holds a space and a single quote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/profile_state.h"
#include "e2e/run_to_end.h"
#include "ferrowick/config_store.h"
#include "sourcesnapshot/manifest.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "support/watch_consent.h"
#include "watch/config_json.h"
#include "watch/records_json.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::watch_hook_e2e {
namespace {

// Runs the built executable's hook and task commands as child processes and checks their exit
// status, their output and the JSON records they leave on disk. The fixture prepares a git
// repository and a stored sign-in; approval is a separate step, so a test calls consent() before
// it expects events to be processed. Events go in through viaShell(), which runs the whole
// installed line with its fallback, or through direct(), which shows the executable's own status
// and error text. Test and hook share nothing but files, so results are read back from the state
// directory.
constexpr std::string_view kAPI = "http://127.0.0.1:9/api";
constexpr std::string_view kToken = "hook-e2e-token";

// Inside single quotes a shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty
// input gives '', which is still one argument.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

using testing::Outcome;

class WatchHookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    configDir_ = home_ / "it's config";
    ASSERT_EQ(::mkdir(configDir_.c_str(), 0700), 0);
    state_ = e2e::ProfileStateDir(configDir_, kAPI);
    repo_.write("a.txt", "one\n");
    repo_.commitAll();
    // The temporary directory may be reached through a symlink. The resolved path serves both as
    // the approved directory and as the event's cwd, so the two are the same string.
    root_ = std::filesystem::canonical(repo_.root()).string();

    ferrowick::ConfigStore store;
    store.Path = configDir_ + "/config.json";
    // The entry is stored under the same API address and profile that the command lines name, and
    // consent() approves with the same token.
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(std::string(kAPI), "default"),
                              {.Token = std::string(kToken)}));
  }

  // Kept out of SetUp so that a test can first see how the hook answers without approval.
  void consent(std::vector<std::string> dirs) {
    ASSERT_TRUE(watch::Write(state_ + "/config.json", testing::ApprovedConfig(kAPI, "default", kToken, std::move(dirs))));
  }

  // VELMOR_CONFIG_DIR is left out on purpose: the installed line sets it itself through env, and
  // direct() adds it as an extra variable.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "TMPDIR=" + home_.path()};
  }

  // The command line setup installs for an agent.
  std::string installedLine(std::string_view agent, std::string_view state) const {
    // A nonzero exit is replaced by printf, so the agent gets valid JSON and status 0 either way.
    // This printf writes no newline, so an answer of {} followed by a newline can only come from
    // the executable.
    return "env VELMOR_CONFIG_DIR=" + shellQuote(configDir_) + " " + shellQuote(VELMOR_BIN) + " --profile " +
           shellQuote("default") + " --api-url " + shellQuote(kAPI) + " watch hook --state " + shellQuote(state) +
           " --agent " + shellQuote(agent) + " 2>/dev/null || printf '{}'";
  }

  Outcome run(std::vector<std::string> argv, const std::string& input, std::vector<std::string> extraEnv = {}) const {
    base::Command c;
    c.argv = std::move(argv);
    c.env = env();
    c.env.insert(c.env.end(), extraEnv.begin(), extraEnv.end());
    c.dir = home_.path();
    c.stdin_data = input;
    return e2e::RunToEnd(std::move(c));
  }

  // An empty state selects the fixture's own directory; a test passes another spelling to see it
  // turned down. The status belongs to the whole line, so a failing hook reads as 0 here.
  Outcome viaShell(std::string_view shell, const std::string& input, std::string_view state = {}) const {
    return run({std::string(shell), "-c", installedLine("codex", state.empty() ? state_ : state)}, input);
  }

  // No shell and no fallback stand in between, so a failure shows up as a nonzero status with its
  // message in err.
  Outcome direct(std::vector<std::string> args, const std::string& input) const {
    std::vector<std::string> argv = {VELMOR_BIN, "--api-url", std::string(kAPI)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), input, {"VELMOR_CONFIG_DIR=" + configDir_});
  }

  // Session and turn are fixed, so a PreToolUse and a PostToolUse with the same toolID describe
  // one call. Tests that need another session or tool input parse this text and change the field.
  std::string event(std::string_view name, std::string_view toolID, std::string_view tool = "Edit") const {
    base::JSON e = base::JSON::object();
    e["hook_event_name"] = std::string(name);
    e["session_id"] = "sess";
    e["turn_id"] = "turn";
    e["tool_name"] = std::string(tool);
    e["tool_use_id"] = std::string(toolID);
    e["cwd"] = root_;
    e["tool_input"] = base::JSON::object();
    return base::Write(e);
  }

  testing::TempDir home_;
  testing::gitrepo::Repo repo_;
  std::string configDir_, state_, root_;
};

TEST_F(WatchHookE2E, AnEditPairThroughTheInstalledLineUnderDashAndBash) {
  consent({root_});
  int n = 0;
  for (const char* shell : {"dash", "bash"}) {
    SCOPED_TRACE(shell);
    // A new id for each shell also gives new file content, edit-1 and then edit-2, so the second
    // pass makes a real change and cannot pass on the first one's diff.
    const std::string id = "edit-" + std::to_string(++n);
    Outcome pre = viaShell(shell, event("PreToolUse", id));
    EXPECT_EQ(pre.status, 0);
    EXPECT_EQ(pre.out, "{}\n");
    // The write has to fall between the two hooks to count as this call's edit.
    repo_.write("a.txt", "one\n" + id + "\n");
    Outcome post = viaShell(shell, event("PostToolUse", id));
    EXPECT_EQ(post.status, 0);
    ASSERT_FALSE(post.out.empty());
    // The first newline is also the last character, so the answer is exactly one line.
    EXPECT_EQ(post.out.find('\n'), post.out.size() - 1) << post.out;
    EXPECT_TRUE(base::Parse(post.out).value().is_object());

    watch::State s;
    ASSERT_TRUE(watch::Read(watch::StatePath(state_, root_), s));
    EXPECT_EQ(s.Owner, (watch::Owner{"sess", "turn"}));
    EXPECT_FALSE(s.RequestedAt.IsZero());
    EXPECT_NE(s.AgentDiff.find("+" + id), std::string::npos) << s.AgentDiff;
  }
}

TEST_F(WatchHookE2E, EarlyExitsAnswerEmpty) {
  // No consent yet.
  Outcome none = direct({"watch", "hook", "--state", state_}, event("PreToolUse", "x"));
  EXPECT_EQ(none.status, 0);
  // Nothing but the executable can have written this, as direct() has no fallback; its early
  // answer has no newline either.
  EXPECT_EQ(none.out, "{}");
  consent({root_});
  // A state directory that differs by a trailing slash.
  for (const char* shell : {"dash", "bash"}) {
    Outcome slash = viaShell(shell, event("PreToolUse", "x"), state_ + "/");
    EXPECT_EQ(slash.status, 0);
    EXPECT_EQ(slash.out, "{}");
  }
  // A pause answers before the input is read, whatever its size.
  testing::WriteFile(state_ + "/paused.json", "{}");
  // 2 << 20 is 2 MiB, twice the limit that InputLimit checks. A hook that read its input before
  // looking for the pause would fail with status 1.
  Outcome paused = direct({"watch", "hook", "--state", state_}, std::string(2 << 20, ' '));
  EXPECT_EQ(paused.status, 0);
  EXPECT_EQ(paused.out, "{}");
  // None of the calls above got as far as recording a diagnostic; InputLimit finds this path after
  // a processed event.
  EXPECT_FALSE(std::filesystem::exists(state_ + "/hook-diagnostics"));
}

TEST_F(WatchHookE2E, InputLimit) {
  consent({root_});
  std::string exact = R"({"session_id":"s","hook_event_name":"Notification"})";
  // 1 << 20 is 1,048,576 bytes, the largest input accepted. Trailing spaces keep the JSON valid,
  // so only the size is under test.
  exact.resize(1 << 20, ' ');
  Outcome ok = direct({"watch", "hook", "--state", state_, "--agent", "claude"}, exact);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{}\n");
  EXPECT_TRUE(std::filesystem::exists(state_ + "/hook-diagnostics"));

  // One byte more, 1,048,577, is refused with nothing on standard output.
  Outcome over = direct({"watch", "hook", "--state", state_}, exact + " ");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_NE(over.err.find("invalid hook input"), std::string::npos) << over.err;
  // The installed line turns the failure into an empty answer.
  Outcome viaLine = viaShell("dash", exact + " ");
  EXPECT_EQ(viaLine.status, 0);
  EXPECT_EQ(viaLine.out, "{}");
}

TEST_F(WatchHookE2E, TaskHandoff) {
  consent({root_});
  // The surrounding blanks and the newline are trimmed, as the prompt checked at the end shows.
  // The session matches the one event() uses, which lets the later hooks pick the task up.
  Outcome saved = direct({"watch", "task", "--repo", root_, "--session", "sess"}, "  Fix the parser.  \n");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Original task saved locally for the next editing turn; nothing uploaded.\n");
  // The child runs in home_, which is not among the approved directories, so leaving out --repo
  // finds no repository.
  Outcome noRepo = direct({"watch", "task", "--session", "sess"}, "x");
  EXPECT_EQ(noRepo.status, 1);
  EXPECT_EQ(noRepo.err, "task repository is not approved for this profile\n");
  // Blank text is refused just as a missing task would be.
  Outcome empty = direct({"watch", "task", "--repo", root_, "--session", "sess"}, "   ");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("task requires a session and 1"), std::string::npos) << empty.err;

  // The next Codex turn without a prompt edits with the saved request as
  // its review prompt.
  viaShell("dash", event("PreToolUse", "t1"));
  repo_.write("a.txt", "parser fixed\n");
  viaShell("dash", event("PostToolUse", "t1"));
  watch::State s;
  ASSERT_TRUE(watch::Read(watch::StatePath(state_, root_), s));
  EXPECT_EQ(s.Prompt, "Original request before Velmor setup:\nFix the parser.") << s.Prompt;
}

// Every record file under the state directory (temporary files aside)
// decodes as JSON.
void expectRecordsRead(const std::string& state) {
  size_t records = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(state)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    auto data = watch::ReadBytes(e.path().string(), 64 << 20);
    ASSERT_TRUE(data) << e.path();
    EXPECT_TRUE(base::Parse(*data)) << e.path();
    ++records;
  }
  // Without this count a directory with no records at all would pass.
  EXPECT_GT(records, 0u);
}

// The full forms run with VELMOR_HOOK_STRESS_FULL set.
bool fullStress() {
  const char* v = std::getenv("VELMOR_HOOK_STRESS_FULL");
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0';
}

TEST_F(WatchHookE2E, ParallelHooksOfOneSessionAndSeveralSessions) {
  consent({root_});
  repo_.write("a.txt", "dirty\n");
  const int perSession = fullStress() ? 16 : 8;
  std::vector<std::pair<std::string, std::string>> events;  // session, event
  for (int i = 0; i < perSession; ++i) {
    base::JSON e = base::Parse(event("PreToolUse", "p" + std::to_string(i), "Bash")).value();
    // The command only reads the file, so these calls change nothing while they compete with the
    // four other sessions' Edit calls.
    e["tool_input"] = base::JSON::object({{"command", "cat a.txt"}});
    events.emplace_back("sess", base::Write(e));
  }
  for (int s = 0; s < 4; ++s) {
    base::JSON e = base::Parse(event("PreToolUse", "w" + std::to_string(s))).value();
    e["session_id"] = "other-" + std::to_string(s);
    events.emplace_back(e["session_id"], base::Write(e));
  }
  // Sized before the threads start, so each writes its own element and none moves. The index is
  // captured by value because the loop goes on changing it.
  std::vector<Outcome> outs(events.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < events.size(); ++i) {
    threads.emplace_back([&, i] { outs[i] = viaShell("dash", events[i].second); });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) {
    EXPECT_EQ(o.status, 0);
    ASSERT_FALSE(o.out.empty());
    // The newline tells a real answer from the installed line's printf fallback.
    EXPECT_EQ(o.out.back(), '\n') << o.out;
    EXPECT_TRUE(base::Parse(o.out)) << o.out;
  }
  expectRecordsRead(state_);
  // Every call left its diagnostic; those that lost the repository lock
  // say so instead of waiting for it, and the other sessions' writes make
  // ownership ambiguous.
  auto data = watch::ReadBytes(state_ + "/hook-history/" + sourcesnapshot::Digest("sess") + ".json");
  ASSERT_TRUE(data);
  auto list = base::Parse(*data).value();
  EXPECT_GE(list.size(), 1u);
  for (const auto& d : list) {
    const std::string status = d["Status"];
    EXPECT_TRUE(status == "processed" || status == "ambiguous edit ownership" ||
                status.starts_with("state update failed: "))
        << status;
  }
}

TEST_F(WatchHookE2E, KilledDuringEventsLeavesEveryRecordReadable) {
  consent({root_});
  // A fixed seed repeats the same series of time limits on each run.
  std::mt19937 rng(20261216);
  const int rounds = fullStress() ? 300 : 24;
  for (int i = 0; i < rounds; ++i) {
    const std::string id = "k" + std::to_string(i);
    base::Command c;
    c.argv = {"dash", "-c", installedLine("codex", state_)};
    c.env = env();
    c.dir = home_.path();
    c.allow_exit_codes = true;
    c.stdin_data = event(i % 2 ? "PostToolUse" : "PreToolUse", id);
    // Limits of 1 to 40 ms spread the kills over the life of the hook, from the shell's start to,
    // on a fast machine, after its end.
    c.timeout = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(rng));
    // Rounds 1, 5, 9 and so on are odd, so the changed file is there when a PostToolUse runs. Each
    // id is used once, so these events never form a pair.
    if (i % 4 == 1) repo_.write("a.txt", "edit " + id + "\n");
    (void)base::Run(base::Context::Background(), c);  // killed or not
  }
  expectRecordsRead(state_);
  // The hooks after the kills still work.
  EXPECT_EQ(viaShell("dash", event("PreToolUse", "after")).out, "{}\n");
}

}  // namespace
}  // namespace velmor::watch_hook_e2e
