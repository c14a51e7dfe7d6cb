// The hook's review request, written by the handler itself, wakes the
// repository's review loop, which reviews the agent's edit.
#include <gtest/gtest.h>

#include <filesystem>

#include "hooks/handler.h"
#include "reviewloop/loop_fixture.h"

namespace velmor::hooks {
namespace {

using namespace reviewloop::looptest;

TEST(HookWakesTheReviewLoop, AnEditPairIsReviewed) {
  loopWorld w;
  w.seed(10);
  const std::string root = std::filesystem::canonical(w.repo.root()).string();
  w.runner.Config.Directories = {root};
  w.runner.Interval = std::chrono::hours(1);
  w.runner.StartedAt = wallNow();
  runningLoop loop(w.runner, root, fastTimings());
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));

  HookOptions opts;
  opts.config = w.runner.Config;
  opts.agents = {"claude"};
  opts.env = base::Environment::Process();
  opts.ready = [](const base::Context&) { return false; };
  auto run = [&](base::JSON e) {
    e["session_id"] = "sess";
    e["turn_id"] = "turn";
    e["cwd"] = root;
    return hookWithRepositories(base::Context::Background(), w.runner.Root, base::Write(e), opts);
  };
  base::JSON prompt = base::JSON::object({{"hook_event_name", "UserPromptSubmit"}, {"prompt", "Handle errors"}});
  run(prompt);
  base::JSON pre = base::JSON::object(
      {{"hook_event_name", "PreToolUse"}, {"tool_name", "Edit"}, {"tool_use_id", "e1"}, {"tool_input", base::JSON::object()}});
  run(pre);
  w.repo.write("src/f1.c", "int f1;\n// TODO handle the error\n");
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUse";
  run(post);
  // The agent's hypotheses come through a later step; mark them given so
  // that the loop does not wait out their window.
  ASSERT_TRUE(watch::Locked(w.runner.Root, root, [&]() -> base::Status {
    watch::State s;
    VELMOR_TRY(watch::Read(watch::StatePath(w.runner.Root, root), s));
    EXPECT_FALSE(s.RequestedAt.IsZero());
    s.HypothesesSubmitted = true;
    return watch::Write(watch::StatePath(w.runner.Root, root), s);
  }));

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
  loop.stop();
}

}  // namespace
}  // namespace velmor::hooks
