// Prompts that reach a side-by-side release late: a release paused while
// the agent's prompt came gets it replayed in front of its next event of
// that turn, and one session's events enter a release one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"
#include "watch/runtime_idle.h"
#include "watch/runtime_supervisor.h"
#include "watch/store.h"
#include "watch/watch_paths.h"

namespace velmor::runtime_replay_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAPI = "http://127.0.0.1:9/api";
const std::vector<std::string> kVersions = {"2026.11.20.1", "2026.11.20.2"};
const std::string kPinned = "2026.11.20.2";

// Logs every input it is given, one a line, and answers with the number
// of its call. With fail-prompt beside it, it refuses prompts; with hold,
// it waits up to that many seconds inside for another run of itself and
// notes in met when one came, which lets the other go too.
constexpr const char* kRelease = R"sh(dir=$(dirname "$0")
case "$1" in
runtime-info) printf '{"protocol":1}' ;;
*) input=$(cat)
   if [ -e "$dir/fail-prompt" ]; then case "$input" in *UserPromptSubmit*) exit 1 ;; esac; fi
   printf '%s\n' "$input" >>"$dir/log"
   n=$(wc -l <"$dir/log" | tr -d ' ')
   if [ -e "$dir/hold" ]; then
     mkdir -p "$dir/inside"; : >"$dir/inside/$$"
     i=0; limit=$(( $(cat "$dir/hold") * 10 ))
     while [ $i -lt $limit ]; do
       [ -e "$dir/met" ] && break
       if [ "$(ls "$dir/inside" | wc -l)" -gt 1 ]; then echo met >>"$dir/met"; break; fi
       sleep 0.1; i=$((i+1))
     done
     rm -f "$dir/inside/$$"
   fi
   printf '{"systemMessage":"call %s"}' "$n" ;;
esac
)sh";

class ReplayE2E : public ::testing::Test {
 protected:
  ReplayE2E() {
    env_.WithAPIURL(kAPI);
    auto where = watch::consentPaths(env_.Env(), kAPI, "default");
    EXPECT_TRUE(where);
    watchDir_ = where->dir;
    testing::WriteFile(where->file, "{}");
    for (const auto& v : kVersions) {
      testing::InstallStubRelease(env_.Home(), v, kRelease);
      // Busy enough not to be suspended at the first event.
      EXPECT_TRUE(watch::recordRuntimeActivity(Runtime(v), base::Time::FromSys(std::chrono::system_clock::now())));
    }
    repo_.write(".claude/skills/velmor-review/references/install.md", "## Select CLI release " + kPinned + "\n");
  }

  std::string Runtime(const std::string& v) const { return watchDir_ + "/runtimes/" + v; }
  std::string ReleaseDir(const std::string& v) const { return env_ / (".local/share/velmor/versions/" + v); }
  std::vector<std::string> Log(const std::string& v) const {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(ReleaseDir(v) + "/log") ? testing::ReadFile(ReleaseDir(v) + "/log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Receipt(const std::string& v, const std::string& session = "s1") const {
    const std::string path = watch::RecordPath(Runtime(v), "prompt-receipts", session);
    return fs::exists(path) ? testing::ReadFile(path) : "";
  }
  std::string SavedAt(const std::string& session = "s1") const {
    auto record = base::Parse(testing::ReadFile(watch::RecordPath(watchDir_, "runtime-prompts", session)));
    return record ? base::Write((*record)["At"]) : "";
  }
  void UserPause(const std::string& v) const { testing::WriteFile(Runtime(v) + "/paused.json", "\"2026-01-01T00:00:00Z\""); }
  void Unpause(const std::string& v) const { fs::remove(Runtime(v) + "/paused.json"); }

  std::string Event(const std::string& name, const std::string& turn, const std::string& extra = "",
                    const std::string& session = "s1") const {
    return R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"(","turn_id":")" + turn +
           R"(","cwd":")" + repo_.root() + "\"" + extra + "}";
  }
  std::string Prompt(const std::string& text, const std::string& turn) const {
    return Event("UserPromptSubmit", turn, R"(,"prompt":")" + text + "\"");
  }
  // A read-only tool call: only the pinned release takes it.
  std::string ToolCall(const std::string& turn, const std::string& session = "s1") const {
    return Event("PreToolUse", turn, R"(,"tool_name":"Bash","tool_input":{"command":"ls"})", session);
  }

  std::string Dispatch(const std::string& input) const {
    auto r = env_.Run({"watch", "hook", "--dispatch", "--state", watchDir_, "--agent", "codex"},
                      {.dir = repo_.root(), .stdin_data = input});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string watchDir_;
};

TEST_F(ReplayE2E, APromptMissedWhilePausedIsReplayedBeforeTheNextEventOfItsTurn) {
  UserPause(kPinned);
  EXPECT_EQ(Dispatch(Prompt("first", "t1")), R"({"systemMessage":"call 1"})" "\n");
  EXPECT_TRUE(Log(kPinned).empty());
  EXPECT_EQ(Receipt(kPinned), "");
  // The release that took the prompt has its receipt.
  EXPECT_EQ(Receipt("2026.11.20.1"), SavedAt());

  Unpause(kPinned);
  EXPECT_EQ(Dispatch(ToolCall("t1")), R"({"systemMessage":"call 1\n\ncall 2"})" "\n");
  auto log = Log(kPinned);
  ASSERT_EQ(log.size(), 2u);
  auto replayed = base::Parse(log[0]);
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)["hook_event_name"], "UserPromptSubmit");
  EXPECT_EQ((*replayed)["prompt"], "first");
  EXPECT_EQ(log[1], ToolCall("t1"));
  EXPECT_EQ(Receipt(kPinned), SavedAt());

  // Delivered once only.
  EXPECT_EQ(Dispatch(ToolCall("t1")), R"({"systemMessage":"call 3"})" "\n");

  // A prompt of turn t2 missed while paused: an event of another turn
  // does not take it, a later one of t2 does.
  UserPause(kPinned);
  Dispatch(Prompt("second", "t2"));
  Unpause(kPinned);
  EXPECT_EQ(Dispatch(ToolCall("t3")), R"({"systemMessage":"call 4"})" "\n");
  EXPECT_EQ(Dispatch(ToolCall("t2")), R"({"systemMessage":"call 5\n\ncall 6"})" "\n");
  EXPECT_NE(Log(kPinned)[4].find("second"), std::string::npos);
}

// An idle runtime that nothing needs is suspended at the prompt; the edit
// that needs it wakes it and gets the prompt in front.
TEST_F(ReplayE2E, AnIdleRuntimeSleepsThroughThePromptAndGetsItWithTheEditThatWakesIt) {
  fs::remove(Runtime(kPinned) + "/activity.json");
  Dispatch(Prompt("first", "t1"));
  EXPECT_TRUE(watch::idleRuntime(Runtime(kPinned)));
  EXPECT_TRUE(Log(kPinned).empty());

  const std::string edit = Event("PreToolUse", "t1", R"(,"tool_name":"Edit","tool_input":{"file_path":"a.txt"})");
  EXPECT_EQ(Dispatch(edit), R"({"systemMessage":"call 1\n\ncall 2"})" "\n");
  EXPECT_FALSE(watch::paused(Runtime(kPinned)));
  EXPECT_TRUE(fs::exists(Runtime(kPinned) + "/activity.json"));
  auto log = Log(kPinned);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("first"), std::string::npos);
  EXPECT_EQ(log[1], edit);
}

TEST_F(ReplayE2E, APromptOlderThanADayIsNotReplayed) {
  const auto now = std::chrono::system_clock::now();
  for (auto [age, replayed] : {std::pair{std::chrono::hours(25), false}, std::pair{std::chrono::hours(23), true}}) {
    SCOPED_TRACE(age.count());
    fs::remove(ReleaseDir(kPinned) + "/log");
    std::string record = R"({"Input":)" + Prompt("old", "t1") + R"(,"At":)";
    base::AppendQuoted(record, base::FormatRFC3339Nano(base::Time::FromSys(now - age)));
    testing::WriteFile(watch::RecordPath(watchDir_, "runtime-prompts", "s1"), record + "}");
    Dispatch(ToolCall("t1"));
    EXPECT_EQ(Log(kPinned).size(), replayed ? 2u : 1u);
  }
}

TEST_F(ReplayE2E, AFailedReplayHoldsTheEventBackAndIsTriedAgain) {
  UserPause(kPinned);
  Dispatch(Prompt("first", "t1"));
  Unpause(kPinned);
  testing::WriteFile(ReleaseDir(kPinned) + "/fail-prompt", "");
  EXPECT_EQ(Dispatch(ToolCall("t1")),
            R"({"systemMessage":"Velmor 2026.11.20.2 hook failed. Check its runtime log."})" "\n");
  EXPECT_TRUE(Log(kPinned).empty());
  EXPECT_EQ(Receipt(kPinned), "");

  fs::remove(ReleaseDir(kPinned) + "/fail-prompt");
  EXPECT_EQ(Dispatch(ToolCall("t1")), R"({"systemMessage":"call 1\n\ncall 2"})" "\n");
}

TEST_F(ReplayE2E, OneSessionEntersAReleaseAtATimeAndSessionsRunSideBySide) {
  // Each run waits inside for another: held for 1 s, two runs of one
  // session never meet; held for up to 10 s, runs of two sessions do.
  for (auto [hold, sessions, meet] : {std::tuple{"1", std::pair{"s1", "s1"}, false},
                                      std::tuple{"10", std::pair{"s1", "s2"}, true}}) {
    SCOPED_TRACE(sessions.second);
    testing::WriteFile(ReleaseDir(kPinned) + "/hold", hold);
    fs::remove(ReleaseDir(kPinned) + "/met");
    fs::remove(ReleaseDir(kPinned) + "/log");
    std::thread other([&, s = sessions.second] { Dispatch(ToolCall("t1", s)); });
    Dispatch(ToolCall("t1", sessions.first));
    other.join();
    EXPECT_EQ(Log(kPinned).size(), 2u);
    EXPECT_EQ(fs::exists(ReleaseDir(kPinned) + "/met"), meet);
  }
}

}  // namespace
}  // namespace velmor::runtime_replay_e2e
