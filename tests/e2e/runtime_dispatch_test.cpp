// `watch hook --dispatch` through the built executable, fanning one event
// out to stand-in releases installed side by side, each answering from the
// file its test gives it and keeping what it was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"
#include "watch/runtime_supervisor.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"
#include "watch/watch_paths.h"

namespace velmor::runtime_dispatch_e2e {
namespace {

namespace fs = std::filesystem;

// The tests use this one address as the environment's API URL, to locate the consent paths and in
// the arguments a release is expected to receive, so all three have to agree.
constexpr const char* kAPI = "http://127.0.0.1:9/api";
// Merged answers are expected in this ascending order, whichever release is pinned. The middle one
// is the default pin, so a pinned-only answer cannot be confused with taking the first or the
// last.
const std::vector<std::string> kVersions = {"2026.11.20.1", "2026.11.20.2", "2026.11.20.3"};

// Answers the probe; for a hook keeps its input, arguments and budget and
// answers with answer.json.
constexpr const char* kRelease = R"(dir=$(dirname "$0")
case "$1" in
runtime-info) printf '{"protocol":1}' ;;
*) cat >"$dir/seen-input"; printf '%s' "$*" >"$dir/seen-args"; printf '%s' "$VELMOR_HOOK_BUDGET_MS" >"$dir/seen-budget"
   cat "$dir/answer.json" ;;
esac
)";

class DispatchE2E : public ::testing::Test {
 protected:
  // Expectations here are EXPECT_ because gtest's ASSERT_ macros return from the function and
  // cannot be used in a constructor.
  DispatchE2E() {
    env_.WithAPIURL(kAPI);
    auto where = watch::consentPaths(env_.Env(), kAPI, "default");
    EXPECT_TRUE(where);
    watchDir_ = where->dir;
    // An empty object is enough to count as consent; a later test deletes config.json from the
    // same directory and then gets an empty answer.
    testing::WriteFile(where->file, "{}");
    for (const auto& v : kVersions) {
      testing::InstallStubRelease(env_.Home(), v, kRelease);
      // A release receives events only while it has a directory here. Being installed is not
      // enough, as the last test shows by removing runtimes.
      fs::create_directories(watchDir_ + "/runtimes/" + v);
      // Busy enough not to be suspended at the first event.
      EXPECT_TRUE(watch::recordRuntimeActivity(watchDir_ + "/runtimes/" + v, base::Time::FromSys(std::chrono::system_clock::now())));
      Answer(v, R"({"systemMessage":"from )" + v + R"("})");
    }
    Pin("2026.11.20.2");
  }

  std::string ReleaseDir(const std::string& v) const { return env_ / (".local/share/velmor/versions/" + v); }
  void Answer(const std::string& v, const std::string& json) const { testing::WriteFile(ReleaseDir(v) + "/answer.json", json); }
  // The probe branch of the script writes nothing, so a release that was only asked for
  // runtime-info does not count as having run.
  bool Ran(const std::string& v) const { return fs::exists(ReleaseDir(v) + "/seen-input"); }
  void Pin(const std::string& v, const std::string& file = ".claude/skills/velmor-review/references/install.md") const {
    repo_.write(file, "## Select CLI release " + v + "\n");
  }

  // Extra members go in just before the closing brace and must bring their own leading comma:
  // passing ,"a":1 gives ..."cwd":"<root>","a":1}.
  std::string Event(const std::string& name, const std::string& extra = "") const {
    return R"({"hook_event_name":")" + name + R"(","session_id":"s1","turn_id":"t1","cwd":")" + repo_.root() + "\"" +
           extra + "}";
  }

  // Clears the seen-input marks first, so Ran speaks only of the latest dispatch. The seen-args
  // and seen-budget files stay until a release overwrites them.
  testing::Outcome Dispatch(const std::string& input, const std::string& state = "") const {
    for (const auto& v : kVersions) fs::remove(ReleaseDir(v) + "/seen-input");
    return env_.Run({"watch", "hook", "--dispatch", "--state", state.empty() ? watchDir_ : state, "--agent", "codex"},
                    {.dir = repo_.root(), .stdin_data = input});
  }

  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string watchDir_;
};

TEST_F(DispatchE2E, APromptReachesEveryReleaseAndIsRecorded) {
  // Another session's prompt, older than any replay would take, and a
  // younger one.
  const std::string stale = watch::RecordPath(watchDir_, "runtime-prompts", "s0");
  const std::string young = watch::RecordPath(watchDir_, "runtime-prompts", "s2");
  testing::WriteFile(stale, "{}");
  testing::WriteFile(young, "{}");
  // Backdating has to follow the writes, which set the modification time to now. The 25 and 23
  // hours fall on either side of a one-day limit.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::hours(23));

  const std::string input = Event("UserPromptSubmit", R"(,"prompt":"fix <it>","unknown_key":1)");
  auto r = Dispatch(input);
  ASSERT_EQ(r.status, 0) << r.err;
  // Inside the raw string \n is the two-character JSON escape; only the final "\n" is a real
  // newline.
  EXPECT_EQ(r.out, R"({"systemMessage":"from 2026.11.20.1\n\nfrom 2026.11.20.2\n\nfrom 2026.11.20.3"})" "\n");
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v);
    // Releases get the event byte for byte, unknown_key included, whereas the saved record checked
    // below drops that key.
    EXPECT_EQ(testing::ReadFile(ReleaseDir(v) + "/seen-input"), input);
    EXPECT_EQ(testing::ReadFile(ReleaseDir(v) + "/seen-args"),
              std::string("--api-url ") + kAPI + " --profile default watch hook --state " + watchDir_ + "/runtimes/" +
                  v + " --agent codex");
    // Told to answer a moment before the dispatcher would stop waiting.
    const int budget = std::stoi(testing::ReadFile(ReleaseDir(v) + "/seen-budget"));
    EXPECT_GT(budget, 20000);
    EXPECT_LE(budget, 27000);
  }
  auto record = base::Parse(testing::ReadFile(watch::RecordPath(watchDir_, "runtime-prompts", "s1")));
  ASSERT_TRUE(record && record->is_object());
  // Checks member order as well as presence: Input has to come first in the record.
  EXPECT_EQ(record->begin().key(), "Input");
  EXPECT_EQ((*record)["Input"]["prompt"], "fix <it>");
  EXPECT_FALSE((*record)["Input"].contains("unknown_key"));
  EXPECT_TRUE((*record)["At"].is_string());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
}

TEST_F(DispatchE2E, AToolCallGoesToThePinnedReleaseAndTurnsThatHoldIt) {
  auto r = Dispatch(Event("PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"systemMessage":"from 2026.11.20.2"})" "\n");
  EXPECT_FALSE(Ran("2026.11.20.1"));
  EXPECT_TRUE(Ran("2026.11.20.2"));

  // A release whose turn record holds this turn with a repository sees it
  // too; one of another turn does not.
  watch::Turn turn;
  turn.Owner = {.Session = "s1", .Turn = "t1"};
  // The repository list is filled because a turn record counts only when it names one.
  turn.Repositories = {repo_.root()};
  ASSERT_TRUE(watch::Write(watch::TurnPath(watchDir_ + "/runtimes/2026.11.20.1", "s1"), turn));
  // Only the turn id changes between the two records, so it alone explains why the third release
  // is left out.
  turn.Owner.Turn = "t0";
  ASSERT_TRUE(watch::Write(watch::TurnPath(watchDir_ + "/runtimes/2026.11.20.3", "s1"), turn));
  r = Dispatch(Event("PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"));
  // The pinned release does not move to the front; answers stay in version order.
  EXPECT_EQ(r.out, R"({"systemMessage":"from 2026.11.20.1\n\nfrom 2026.11.20.2"})" "\n");
}

TEST_F(DispatchE2E, AnswersAreMerged) {
  Answer("2026.11.20.1", R"({"decision":"block","reason":"A","continue":true,"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"x"}})");
  Answer("2026.11.20.2", R"({"decision":"block","reason":"B","continue":false,"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"y"}})");
  Answer("2026.11.20.3", "{}");
  // A prompt is sent because it reaches all three releases. The merged hookEventName still comes
  // from the answers, which say Stop. One false is enough to turn continue false, texts are joined
  // by a blank line, and the empty object adds nothing.
  auto r = Dispatch(Event("UserPromptSubmit"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"continue":false,"decision":"block","hookSpecificOutput":{"additionalContext":"x\n\ny","hookEventName":"Stop"},"reason":"A\n\nB"})"
            "\n");
}

TEST_F(DispatchE2E, FailuresBecomeNoticesAndTheOthersStillAnswer) {
  // An edited release is not run; conflicting pins select nothing, so
  // every release is considered.
  {
    // The inner block closes the stream, so the extra byte is on disk before the dispatch starts.
    std::ofstream(testing::ReleasePath(env_.Home(), "2026.11.20.3"), std::ios::app) << "x";
  }
  Pin("2026.11.20.1", ".agents/skills/velmor-review/references/install.md");
  // The script still exits 0 here, so it is the unreadable output alone that makes this a failed
  // hook.
  Answer("2026.11.20.2", "not json");
  auto r = Dispatch(Event("PreToolUse"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Ran("2026.11.20.3"));
  // Notices follow the answers of the releases in version order, and the one about pin selection
  // comes last.
  EXPECT_EQ(r.out, R"({"systemMessage":"from 2026.11.20.1\n\nVelmor 2026.11.20.2 hook failed. Check its runtime log.\n\n)"
                   R"(Velmor 2026.11.20.3 could not be verified. Rerun this checkout's setup.\n\n)"
                   R"(Velmor could not select a checkout runtime: conflicting Codex and Claude CLI pins in )" +
                       repo_.root() + "\"}\n");
}

TEST_F(DispatchE2E, AnswersAndEventsAreBounded) {
  const std::string head = R"({"systemMessage":")";
  const std::size_t limit = 1048576;
  // The head is 18 bytes and the closing quote and brace 2, so 1048556 letters make exactly
  // 1048576 bytes. The next answer has one letter more and is refused.
  Answer("2026.11.20.1", head + std::string(limit - head.size() - 2, 'a') + "\"}");
  Answer("2026.11.20.2", head + std::string(limit + 1 - head.size() - 2, 'b') + "\"}");
  Answer("2026.11.20.3", "{}");
  auto r = Dispatch(Event("UserPromptSubmit"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The limit holds for each answer, not for the merged one, which is longer than 1048576 bytes
  // here.
  EXPECT_EQ(r.out, head + std::string(limit - head.size() - 2, 'a') +
                       "\\n\\nVelmor 2026.11.20.2 hook failed. Check its runtime log.\"}\n");

  // An event at the limit is handled; one byte more is refused.
  const std::string event = Event("UserPromptSubmit", R"(,"prompt":")");
  // Drops the closing brace, pads the open prompt string, then closes both. For an event of n
  // bytes that is (n - 1) + (limit - n - 1) + 2 = limit.
  const std::string exact = event.substr(0, event.size() - 1) + std::string(limit - event.size() - 1, 'p') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  EXPECT_EQ(Dispatch(exact).status, 0);
  // A trailing space leaves the JSON valid, so only the size can cause the refusal.
  auto over = Dispatch(exact + " ");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "invalid hook input\n");
}

// A release that never answers is stopped when the releases' time is up,
// and the answer still comes within the agents' 32 s. Half a minute long:
// it runs with VELMOR_HOOK_STRESS_FULL set.
TEST_F(DispatchE2E, AReleaseThatNeverAnswersIsStoppedInTime) {
  const char* full = std::getenv("VELMOR_HOOK_STRESS_FULL");
  if (full == nullptr || *full == '\0') GTEST_SKIP() << "set VELMOR_HOOK_STRESS_FULL=1 for this 30 s test";
  // With exec the sleep takes the shell's place, so stopping that process leaves no child behind
  // holding the output open.
  testing::WriteFile(ReleaseDir("2026.11.20.3") + "/stub.sh",
                     "case \"$1\" in runtime-info) printf '{\"protocol\":1}' ;; *) exec sleep 120 ;; esac\n");
  const auto started = std::chrono::steady_clock::now();
  auto r = Dispatch(Event("UserPromptSubmit"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"systemMessage":"from 2026.11.20.1\n\nfrom 2026.11.20.2\n\nVelmor 2026.11.20.3 hook failed. Check its runtime log."})" "\n");
  // The lower bound shows that the silent release was given its full time rather than failing
  // early; the upper one keeps a second in hand before the agents' 32 s.
  EXPECT_GE(took, std::chrono::seconds(27));
  EXPECT_LT(took, std::chrono::seconds(31));
}

TEST_F(DispatchE2E, EventsItMustNotHandleGetAnEmptyAnswer) {
  // A runtime's own state directory: standard input is not even read.
  auto runtime = Dispatch("not json", watchDir_ + "/runtimes/2026.11.20.1");
  EXPECT_EQ(runtime.status, 0);
  EXPECT_EQ(runtime.out, "{}\n");
  auto nosession = Dispatch(R"({"hook_event_name":"UserPromptSubmit"})");
  EXPECT_EQ(nosession.out, "{}\n");
  fs::remove(watchDir_ + "/config.json");
  auto noconsent = Dispatch(Event("UserPromptSubmit"));
  EXPECT_EQ(noconsent.out, "{}\n");
  // Covers the dispatch just above, since each one clears the marks; the two before it are judged
  // by their empty answers.
  for (const auto& v : kVersions) EXPECT_FALSE(Ran(v)) << v;

  // Consent but no runtimes: the dispatcher's own notices alone.
  testing::WriteFile(watchDir_ + "/config.json", "{}");
  fs::remove_all(watchDir_ + "/runtimes");
  auto none = Dispatch(Event("UserPromptSubmit"));
  EXPECT_EQ(none.out, "{}\n");
}

}  // namespace
}  // namespace velmor::runtime_dispatch_e2e
