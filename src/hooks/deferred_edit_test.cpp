// A PostToolUse that captures while another process keeps writing files:
// the edit is kept as completed, and the review loop's next settled
// capture turns it into the review request, dated to the completion.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hooks/hook_fixture.h"
#include "reviewloop/loop_fixture.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

// A child that keeps making and removing a handful of files in dir until
// it is stopped.
class churn {
 public:
  // Returns once the child writes: a capture that starts earlier would
  // see nothing change, however slow the child is to start.
  explicit churn(const std::string& dir) {
    const std::string started = dir + ".churn-started";
    ::unlink(started.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/bash", "bash", "-c",
              "cd \"$0\" && : > \"$1\" && i=0; while :; do for n in 1 2 3 4 5 6; do echo $i > churn$n.txt; done; "
              "rm -f churn*.txt; i=$((i+1)); done",
              dir.c_str(), started.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 10000 && ::access(started.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    ::unlink(started.c_str());
  }
  ~churn() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(DeferredEdit, ChangingFilesDeferTheEditAndTheLoopResumesIt) {
  HookFixture f;
  f.opts.agents = {"claude"};
  base::Time completed;
  std::string toolID;
  // The capture fails only while a write lands during it; a few calls
  // make that certain enough without depending on timing.
  for (int attempt = 0; attempt < 30 && toolID.empty(); ++attempt) {
    std::string id = "e" + std::to_string(attempt);
    base::JSON pre = HookFixture::Tool("PreToolUse", "s", "Edit", id, f.root);
    f.Run(pre);
    ASSERT_TRUE(f.State().Active->contains(id)) << "PreToolUse must record the call";
    f.repo.write("a.txt", "one\nedit " + id + "\n");
    f.Advance(std::chrono::seconds(1));
    base::JSON post = pre;
    post["hook_event_name"] = "PostToolUse";
    churn writer(f.root);
    std::string out = f.Run(post);
    writer.stop();
    watch::State s = f.State();
    if (s.Active->contains(id)) {
      toolID = id;
      completed = f.clock;
      EXPECT_EQ(s.Active->at(id).CompletedAt, f.clock);
      // A listing that changed under the capture is no news for the agent.
      // A file rewritten while it was being read is the capture's own
      // failure, told once; the edit is deferred all the same.
      if (out != "{}\n") {
        EXPECT_NE(out.find("because local snapshot capture failed"), std::string::npos) << out;
      }
      EXPECT_TRUE(s.RequestedAt < completed) << "nothing requested by the deferring hook";
    }
    f.Advance(std::chrono::seconds(1));
  }
  ASSERT_FALSE(toolID.empty()) << "no PostToolUse capture ever saw files changing";

  // The loop starts after the deferral, its clock later still.
  auto srv = standin::StandIn::Start().value();
  reviewloop::looptest::lockedLog logBuf;
  std::ostream log(&logBuf);
  reviewloop::Runner r;
  r.Root = f.dir;
  r.Config = f.opts.config;
  r.Config.API = srv->BaseURL();
  r.Token = standin::kDefaultToken;
  r.Service = ferrowick::NewService(srv->BaseURL());
  r.Output = &log;
  r.Env = f.opts.env;
  r.StartedAt = completed.Add(-std::chrono::seconds(1));
  const base::Time loopNow = f.clock.Add(std::chrono::minutes(2));
  r.Now = [loopNow] { return loopNow.ToSys(); };
  {
    reviewloop::looptest::runningLoop loop(r, f.root, reviewloop::looptest::fastTimings());
    EXPECT_TRUE(reviewloop::looptest::eventually(
        [&] { return logBuf.contains("files settled; resuming the agent review."); }))
        << logBuf.text();
  }
  watch::State s = f.State();
  EXPECT_TRUE(s.Active->empty());
  EXPECT_EQ(s.Owner, (watch::Owner{"s", "t1"}));
  EXPECT_EQ(s.RequestedAt, completed) << "dated to the completion, not to the loop's capture";
  EXPECT_NE(s.AgentDiff.find("+edit " + toolID), std::string::npos) << s.AgentDiff;
  EXPECT_TRUE(std::filesystem::exists(reviewloop::reviewCapturePath(f.dir, f.root)));
}

TEST(DeferredEdit, ANonAttributableCallIsDropped) {
  HookFixture f;
  base::JSON pre = HookFixture::Tool("PreToolUse", "s", "Read", "r1", f.root);
  f.Run(pre);
  ASSERT_TRUE(f.State().Active->contains("r1"));
  ASSERT_FALSE(f.State().Active->at("r1").Attributable);
  // A FIFO in the worktree fails every capture without any timing.
  ASSERT_EQ(::mkfifo(f.repo.path("pipe").c_str(), 0600), 0);
  base::JSON post = pre;
  post["hook_event_name"] = "PostToolUse";
  f.Run(post);
  EXPECT_TRUE(f.State().Active->empty());
}

}  // namespace
}  // namespace velmor::hooks
