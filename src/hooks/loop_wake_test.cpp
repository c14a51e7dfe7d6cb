// The hook and the real review loop against the stand-in: the hook's
// review request, written by the handler itself, wakes the repository's
// review loop, which reviews the agent's edit; the review's lead then
// reaches the agent once, summarised at Stop and in full with the next
// tool call.
#include <gtest/gtest.h>

#include <filesystem>

#include "hooks/handler.h"
#include "hooks/review_texts.h"
#include "paths/paths.h"
#include "reviewloop/loop_fixture.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/watch_paths.h"

namespace velmor::hooks {
namespace {

using namespace reviewloop::looptest;

// A running loop over a seeded checkout and the hook of one Claude session
// in it, the watcher's heartbeat fresh at every event.
struct hookedLoop {
  loopWorld w;
  std::string root;
  std::unique_ptr<runningLoop> loop;
  HookOptions opts;

  explicit hookedLoop(int files, bool ready) {
    // The handoff names the program's own command line for answers.
    runtimeversion::setInvokedAs("/opt/velmor");
    w.seed(files);
    root = std::filesystem::canonical(w.repo.root()).string();
    w.runner.Config.Directories = {root};
    w.runner.Interval = std::chrono::hours(1);
    w.runner.StartedAt = wallNow();
    loop = std::make_unique<runningLoop>(w.runner, root, fastTimings());
    EXPECT_TRUE(eventually([&] { return loop->passes() >= 1; }));
    opts.config = w.runner.Config;
    opts.agents = {"claude"};
    opts.env = base::Environment::Process();
    opts.ready = [ready](const base::Context&) { return ready; };
  }

  base::JSON run(base::JSON e) {
    e["session_id"] = "sess";
    e["turn_id"] = "turn";
    e["cwd"] = root;
    EXPECT_TRUE(watch::Write(paths::Join({w.runner.Root, std::string(watch::kHeartbeatFile)}),
                             base::Time::FromSys(std::chrono::system_clock::now())));
    return base::Parse(hookWithRepositories(base::Context::Background(), w.runner.Root, base::Write(e), opts)).value();
  }

  // A prompt and an edit pair; the hypotheses exchange, a later step,
  // marked done so that the loop does not wait out its window.
  void edit() {
    run(base::JSON::object({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "Handle errors"}}));
    base::JSON pre = base::JSON::object({{"hook_event_name", "PreToolUse"},
                                         {"tool_name", "Edit"},
                                         {"tool_use_id", "e1"},
                                         {"tool_input", base::JSON::object()}});
    run(pre);
    w.repo.write("src/f1.c", "int f1;\n// TODO handle the error\n");
    base::JSON post = pre;
    post["hook_event_name"] = "PostToolUse";
    run(post);
    ASSERT_TRUE(watch::Locked(w.runner.Root, root, [&]() -> base::Status {
      watch::State s;
      VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, root), s));
      EXPECT_FALSE(s.RequestedAt.IsZero());
      s.HypothesesSubmitted = true;
      return watch::Write(watch::StatePath(w.runner.Root, root), s);
    }));
  }
};

TEST(HookWakesTheReviewLoop, AnEditPairIsReviewed) {
  hookedLoop h(10, false);
  h.edit();
  loopWorld& w = h.w;
  ASSERT_TRUE(eventually([&] { return w.logBuf.contains("scrutin review completed in"); })) << w.logBuf.text();
  watch::Feed f = w.hook.feed();
  EXPECT_EQ(f.Owner, (watch::Owner{"sess", "turn"}));
  std::vector<base::JSON> subs;
  for (const auto& r : w.srv->Requests("/v1/reviews/workspace")) {
    if (r.Method == "POST") subs.push_back(base::Parse(r.Body).value());
  }
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_NE(subs[0]["agent_diff"].get<std::string>().find("+// TODO handle the error"), std::string::npos)
      << subs[0]["agent_diff"];
  EXPECT_EQ(subs[0]["user_request"]["prompt"], "Handle errors");
  EXPECT_EQ(subs[0]["client"]["agent"], "claude");
}

TEST(HookReviewHandoff, TheLoopsReviewReachesTheAgentOnce) {
  hookedLoop h(2, true);
  h.edit();
  ASSERT_TRUE(eventually([&] { return h.w.hook.feed().AssessmentStatus == "ready"; })) << h.w.logBuf.text();
  const watch::Feed f = h.w.hook.feed();
  ASSERT_EQ(f.Leads.size(), 1u);

  base::JSON stop = base::JSON::object({{"hook_event_name", "Stop"}, {"last_assistant_message", "Done."}});
  base::JSON blocked = h.run(stop);
  EXPECT_EQ(blocked["decision"], "block");
  EXPECT_EQ(blocked["reason"], reviewSummary(kLatestEdit, 1, f.URL, false));

  base::JSON next = h.run(base::JSON::object({{"hook_event_name", "PreToolUse"},
                                              {"tool_name", "Read"},
                                              {"tool_use_id", "r1"},
                                              {"tool_input", base::JSON::object()}}));
  const std::string handoff = next["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_TRUE(handoff.starts_with("Repository: " + h.root + "\n" + handoffOpening(1, f.URL, false))) << handoff;
  EXPECT_NE(handoff.find("\n1. " + f.Leads[0].Concern + "\nsrc/f1.c:2\nCheck: "), std::string::npos) << handoff;

  EXPECT_EQ(h.run(stop), base::JSON::object());
}

}  // namespace
}  // namespace velmor::hooks
