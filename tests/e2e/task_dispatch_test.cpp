// Managed task commands started from another copy of the program: handed
// to the release the task is pinned to, refused when that release was
// changed or the task names no release, and the release selection rolled
// back.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "ferrowick/config_store.h"
#include "managed/selection.h"
#include "managed/store.h"
#include "managed/wrapper.h"
#include "publock/publock.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "support/process_gone.h"
#include "support/release_fixture.h"
#include "e2e/task_result.h"

namespace velmor::task_dispatch_e2e {
namespace {

using testing::Outcome;

class TaskDispatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.WithAPIURL(srv_->BaseURL());
    repo_.write("README", "hello\n");
    repo_.commitAll("base");
    ASSERT_TRUE(e2e::SignInAsDefaultAccount(env_, srv_->BaseURL()));
    made_ = testing::SaveManagedTask(env_, {.repo = repo_.root(), .api = srv_->BaseURL()});
    ASSERT_FALSE(made_.task.handle.empty());
  }

  // From the built program, which is not the task's release.
  Outcome run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    return env_.Run(args, {.dir = repo_.root(), .stdin_data = std::move(input)});
  }
  Outcome task(const std::string& sub) const { return run({"task", sub, made_.task.handle}); }

  std::string state(const Outcome& o) const {
    auto v = base::Parse(o.out);
    EXPECT_TRUE(v && v->is_object()) << "stdout: " << o.out << "\nstderr: " << o.err;
    return v && v->contains("state") ? (*v)["state"].get<std::string>() : "";
  }

  void setRelease(const std::string& release) {
    managed::Task t = made_.store.Load(made_.task.handle).value();
    t.release = release;
    ASSERT_TRUE(made_.store.Save(t));
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  testing::SavedManagedTask made_;
};

TEST_F(TaskDispatchE2E, CommandsOfATaskRunInItsPinnedReleaseWithTheSameArgumentsAndStreams) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  Outcome paused = task("pause");
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(state(paused), "paused");
  EXPECT_TRUE(made_.store.Load(made_.task.handle).value().paused);

  // A release that answers for itself shows what reached it.
  testing::InstallStubRelease(env_.Home(), testing::kManagedTestRelease,
                              "echo \"release: $*\"; cat; echo; exit 7\n");
  Outcome forwarded = run({"task", "status", made_.task.handle}, "from stdin");
  EXPECT_EQ(forwarded.out, "release: task status " + made_.task.handle + "\nfrom stdin\n");
  EXPECT_EQ(forwarded.status, 1);
  EXPECT_NE(forwarded.err.find("exit status 7"), std::string::npos) << forwarded.err;

  // prepare's output is collected and passed on as the release wrote it.
  testing::InstallStubRelease(env_.Home(), testing::kManagedTestRelease,
                              "printf '{\"state\":\"ready\",\"b\":\"<&>\"}\\n'; exit ${FAIL:-0}\n");
  Outcome prepared = run({"prepare", "--task", made_.task.handle});
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "{\"state\":\"ready\",\"b\":\"<&>\"}\n");
  Outcome failed = env_.Run({"prepare", "--task", made_.task.handle}, {.dir = repo_.root(), .env = {{"FAIL", "4"}}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"state\":\"ready\",\"b\":\"<&>\"}\n");

  // What is not a command of one task runs here.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"task", "status", made_.task.handle, "--help"},
           {"task", "status"},
           {"task", "status", made_.task.handle, "extra"},
           {"prepare", "--help"},
       }) {
    Outcome here = run(args);
    EXPECT_EQ(here.out.find("release:"), std::string::npos) << args[args.size() - 1] << ": " << here.out;
  }
}

TEST_F(TaskDispatchE2E, AForwardedPrepareCarriesTheWrapperOffersThisProgramComputes) {
  // The task's personal wrapper asks for a newer program than the
  // task's release: that release would not know to say so.
  std::string wrapper = env_.Home() + "/.agents/skills/velmor-review/SKILL.md";
  std::filesystem::create_directories(std::filesystem::path(wrapper).parent_path());
  auto text = managed::BootstrapTextForScope(made_.task.bootstrap.policy, "personal");
  ASSERT_TRUE(text);
  std::ofstream(wrapper) << *text << "My own note.\n";
  testing::InstallStubRelease(env_.Home(), testing::kManagedTestRelease,
                              "printf '{\"state\":\"ready\",\"bootstrap_updates\":[{\"stale\":1}],\"b\":\"<&>\"}\\n'; "
                              "exit ${FAIL:-0}\n");
  Outcome prepared = run({"prepare", "--task", made_.task.handle});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_TRUE(prepared.out.starts_with(R"({"b":"\u003c\u0026\u003e","bootstrap_updates":[{"path":")" + wrapper))
      << prepared.out;
  EXPECT_TRUE(prepared.out.ends_with("}],\"state\":\"ready\"}\n")) << prepared.out;
  auto doc = base::Parse(prepared.out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["bootstrap_updates"].size(), 1u);
  EXPECT_EQ((*doc)["bootstrap_updates"][0]["state"], "incompatible");
  EXPECT_EQ((*doc)["bootstrap_updates"][0]["compatible"], false);
  EXPECT_EQ((*doc)["bootstrap_updates"][0]["scope"], "personal");

  // A failed prepare passes as it came.
  Outcome failed = env_.Run({"prepare", "--task", made_.task.handle}, {.dir = repo_.root(), .env = {{"FAIL", "4"}}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"state\":\"ready\",\"bootstrap_updates\":[{\"stale\":1}],\"b\":\"<&>\"}\n");
}

// The first process the running process pid started, 0 when none.
pid_t firstChild(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  pid_t child = 0;
  in >> child;
  return child;
}

// However the command that forwarded it ends, the release goes with it,
// and the task is free for the next command at once.
TEST_F(TaskDispatchE2E, AForwardedCommandsReleaseEndsWithItAndFreesTheTask) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  // With consent a hook event is read once the task is held.
  Outcome consented = run({"task", "consent", made_.task.handle, "--allow"});
  ASSERT_EQ(consented.status, 0) << consented.err;
  for (int sig : {SIGTERM, SIGKILL, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    // A hook event holds the task while the release waits for the event on
    // the standard input, which stays open and empty.
    auto forwarded = base::Child::Start(base::Context::Background(),
                                        {.argv = {testing::VelmorBinary(), "task", "hook", made_.task.handle},
                                         .env = env_.Environment(),
                                         .dir = repo_.root(),
                                         .stdin_mode = base::Stdio::kPipe,
                                         // Signalled alone, as an agent or a shell ends it.
                                         .own_group = false});
    ASSERT_TRUE(forwarded) << forwarded.error().message();
    bool held = false;
    for (int i = 0; i < 2000 && !held; ++i) {
      held = publock::Held(made_.store.root, "task-" + made_.task.handle).value_or(false);
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    const pid_t release = firstChild(forwarded->Pid());
    ASSERT_GT(release, 0);

    ASSERT_TRUE(forwarded->Signal(sig));
    (void)forwarded->Wait(base::Context::Background());
    EXPECT_TRUE(testing::ProcessGone(release, std::chrono::seconds(10)));
    Outcome next = task("pause");
    EXPECT_EQ(next.status, 0) << next.err;
    // A release left running ends with its input.
    (void)forwarded->Take(base::Stream::kStdin);
    (void)testing::ProcessGone(release, std::chrono::seconds(10));
  }
}

TEST_F(TaskDispatchE2E, AChangedReleaseIsRefusedForEveryForwardedCommand) {
  {
    std::ofstream(made_.executable, std::ios::app) << "x";
  }
  for (const char* sub : {"status", "pause", "submit", "rollback", "hook"}) {
    Outcome o = task(sub);
    EXPECT_EQ(o.status, 1) << sub;
    EXPECT_EQ(o.out, "") << sub;
    EXPECT_NE(o.err.find("task release 2026.1.15.1 is unavailable or modified"), std::string::npos)
        << sub << ": " << o.err;
  }
  EXPECT_FALSE(made_.store.Load(made_.task.handle).value().paused);

  ASSERT_EQ(::unlink(made_.executable.c_str()), 0);
  Outcome missing = task("status");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("is unavailable or modified"), std::string::npos) << missing.err;
}

TEST_F(TaskDispatchE2E, ReleasesThatAreNoVersionAreInvalidRecords) {
  for (const char* release : {"../../../../bin", "2026.1.15.1/../2026.1.15.1", "latest", "2026.1.15.1-beta.1"}) {
    setRelease(release);
    Outcome o = task("status");
    EXPECT_EQ(o.status, 1) << release;
    EXPECT_NE(o.err.find("invalid task record"), std::string::npos) << release << ": " << o.err;
  }
  // A development task outside the development runtime.
  setRelease("dev");
  Outcome dev = task("status");
  EXPECT_EQ(dev.status, 1);
  EXPECT_NE(dev.err.find("local development tasks require the dev CLI"), std::string::npos) << dev.err;
  // No release chosen yet: the command runs here.
  setRelease("");
  Outcome here = task("pause");
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(state(here), "paused");
}

TEST_F(TaskDispatchE2E, RollbackTwiceFromTheSameTask) {
  VELMOR_SKIP_UNLESS_SHIPPABLE();
  constexpr const char* kEarlier = "2026.1.10.1";
  testing::InstallRelease(env_.Home(), kEarlier, made_.executable);
  managed::Selection s;
  s.release.version = testing::kManagedTestRelease;
  s.previous.version = kEarlier;
  s.policy.update_policy = "stable";
  ASSERT_TRUE(managed::WriteSelection(made_.store.root, made_.task.bootstrap.path, s));

  Outcome first = task("rollback");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(state(first), "rollback_recorded");
  managed::Selection after = managed::ReadSelection(made_.store.root, made_.task.bootstrap.path).value();
  EXPECT_EQ(after.release.version, kEarlier);
  EXPECT_TRUE(after.rejected.at(testing::kManagedTestRelease));
  EXPECT_EQ(made_.store.Load(made_.task.handle).value().release, testing::kManagedTestRelease);

  Outcome second = task("rollback");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("selected release changed; rollback requires a task on the current selection"),
            std::string::npos)
      << second.err;
}

}  // namespace
}  // namespace velmor::task_dispatch_e2e
