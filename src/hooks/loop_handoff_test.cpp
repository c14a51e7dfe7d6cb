// An agent's edit reviewed by the real review loop against the stand-in:
// its lead reaches the agent once, summarised at Stop and in full with the
// next tool call, and the Stop after that passes.
#include <gtest/gtest.h>

#include <filesystem>

#include "hooks/handler.h"
#include "hooks/review_texts.h"
#include "paths/paths.h"
#include "reviewloop/loop_fixture.h"
#include "watch/watch_paths.h"

namespace velmor::hooks {
namespace {

using namespace reviewloop::looptest;

TEST(HookReviewHandoff, TheLoopsReviewReachesTheAgentOnce) {
  loopWorld w;
  w.seed(2);
  // The same spelling of the path serves as watched directory, as cwd of the events, as key of the
  // state file and in the expected handoff, so symbolic links are resolved once, here.
  const std::string root = std::filesystem::canonical(w.repo.root()).string();
  w.runner.Config.Directories = {root};
  // An hour is far longer than the test runs, so the review cannot come from the interval running
  // out.
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  runningLoop loop(w.runner, root, fastTimings());
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));

  HookOptions opts;
  opts.config = w.runner.Config;
  opts.agents = {"claude"};
  opts.env = base::Environment::Process();
  opts.ready = [](const base::Context&) { return true; };
  // Takes the event by value and adds the session fields to the copy, so the same stop event can
  // be sent twice below.
  auto run = [&](base::JSON e) {
    e["session_id"] = "sess";
    e["turn_id"] = "turn";
    e["cwd"] = root;
    // The watcher is alive for the hook.
    EXPECT_TRUE(watch::Write(paths::Join({w.runner.Root, std::string(watch::kHeartbeatFile)}),
                             base::Time::FromSys(std::chrono::system_clock::now())));
    return base::Parse(hookWithRepositories(base::Context::Background(), w.runner.Root, base::Write(e), opts)).value();
  };
  run(base::JSON::object({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "Handle errors"}}));
  base::JSON pre = base::JSON::object(
      {{"hook_event_name", "PreToolUse"}, {"tool_name", "Edit"}, {"tool_use_id", "e1"}, {"tool_input", base::JSON::object()}});
  run(pre);
  w.repo.write("src/f1.c", "int f1;\n// TODO handle the error\n");
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUse";
  run(post);
  // The loop is running and uses this state too, so the read, change and write happen under the
  // repository's lock. With the flag set, the loop does not wait out the window for hypotheses.
  ASSERT_TRUE(watch::Locked(w.runner.Root, root, [&]() -> base::Status {
    watch::State s;
    VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, root), s));
    s.HypothesesSubmitted = true;
    return watch::Write(watch::StatePath(w.runner.Root, root), s);
  }));
  ASSERT_TRUE(eventually([&] { return w.hook.feed().AssessmentStatus == "ready"; })) << w.logBuf.text();
  const watch::Feed f = w.hook.feed();
  ASSERT_EQ(f.Leads.size(), 1u);

  base::JSON stop = base::JSON::object({{"hook_event_name", "Stop"}, {"last_assistant_message", "Done."}});
  // The first Stop is blocked with the summary only; the lead's text follows with the next tool
  // call.
  base::JSON blocked = run(stop);
  EXPECT_EQ(blocked["decision"], "block");
  EXPECT_EQ(blocked["reason"], reviewSummary(kLatestEdit, 1, f.URL, false));

  base::JSON next = run(base::JSON::object({{"hook_event_name", "PreToolUse"},
                                            {"tool_name", "Read"},
                                            {"tool_use_id", "r1"},
                                            {"tool_input", base::JSON::object()}}));
  const std::string handoff = next["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_TRUE(handoff.starts_with("Repository: " + root + "\n" + handoffOpening(1, f.URL, false))) << handoff;
  EXPECT_NE(handoff.find("\n1. " + f.Leads[0].Concern + "\nsrc/f1.c:2\nCheck: "), std::string::npos) << handoff;

  // The identical Stop now gets an empty object, because the lead has already been handed over in
  // full.
  EXPECT_EQ(run(stop), base::JSON::object());
  loop.stop();
}

}  // namespace
}  // namespace velmor::hooks
