#include "cmd/watch/managed_command.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <streambuf>
#include <thread>

#include "application/application.h"
#include "application/clock.h"
#include "base/text.h"
#include "cmd/root.h"
#include "cmd/watch/setup.h"
#include "hooks/hook_file.h"
#include "ferrowick/config_store.h"
#include "sourcesnapshot/manifest.h"
#include "support/child_body.h"
#include "support/command_env.h"
#include "support/fake_service.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "support/tempdir.h"
#include "support/watch_consent.h"
#include "publock/publock.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/config_json.h"
#include "watch/registry.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace managed_command_test {

using namespace std::chrono_literals;
using application::TimePoint;

// The application clock of these tests: time moves only when the test
// steps it, and only once every thread of the watcher waits on a timer
// (the heartbeat and the reconcile loop), so that each step runs exactly
// the passes its time calls for.
class SteppedClock {
 public:
  explicit SteppedClock(TimePoint start) : now_(start) {}

  std::shared_ptr<application::dependencies::Clock> Make() {
    auto c = std::make_shared<application::dependencies::Clock>();
    c->NowFunc = [this] { return Now(); };
    c->TimerFunc = [this](std::chrono::nanoseconds d) -> std::shared_ptr<application::Timer> {
      return std::make_shared<timer>(this, Now() + std::chrono::duration_cast<TimePoint::duration>(d));
    };
    return c;
  }

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Waits until `waiters` timers wait for a later time, then moves the
  // clock on. False when the watcher has ended, or when its threads do not
  // wait again within a minute (it hangs: no load makes a pass that slow).
  bool Step(std::chrono::nanoseconds d, int waiters = 2) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHung, [&] { return ended_ || waitingLocked(waiters); }) || ended_) return false;
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
    return true;
  }
  // Steps in d until total has passed.
  bool Run(std::chrono::nanoseconds total, std::chrono::nanoseconds d = 500ms) {
    for (std::chrono::nanoseconds t{}; t < total; t += d) {
      if (!Step(d)) return false;
    }
    return Settle();
  }
  // Waits until the watcher's threads wait again: whatever the last step
  // started has been done.
  bool Settle(int waiters = 2) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHung, [&] { return ended_ || waitingLocked(waiters); }) && !ended_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Time also stands still while busy() holds, such as while a loop the
  // watcher started has yet to run: its thread may be scheduled late, and
  // must not find the clock minutes on. Whatever ends it calls Poke.
  void HoldWhile(std::function<bool()> busy) {
    std::lock_guard lock(mu_);
    busy_ = std::move(busy);
  }
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Whether the command runs: steps end at once once it has returned.
  void Running(bool running) {
    std::lock_guard lock(mu_);
    ended_ = !running;
    cv_.notify_all();
  }

 private:
  class timer : public application::Timer {
   public:
    timer(SteppedClock* c, TimePoint at) : c_(c), at_(at) {}
    base::Result<TimePoint> Wait(const base::Context& ctx) override {
      std::unique_lock lock(c_->mu_);
      c_->deadlines_.push_back(at_);
      c_->cv_.notify_all();
      base::Status st;
      while (c_->now_ < at_) {
        if (base::Error err = ctx.Err()) {
          st = base::Fail(err);
          break;
        }
        c_->cv_.wait_for(lock, 5ms);
      }
      c_->deadlines_.erase(std::find(c_->deadlines_.begin(), c_->deadlines_.end(), at_));
      if (!st) return base::Fail(st.error());
      return c_->now_;
    }
    bool Stop() override { return false; }

   private:
    SteppedClock* c_;
    TimePoint at_;
  };

  static constexpr std::chrono::seconds kHung{60};

  bool waitingLocked(int waiters) const { return pendingLocked() >= waiters && !(busy_ && busy_()); }
  int pendingLocked() const {
    return static_cast<int>(std::count_if(deadlines_.begin(), deadlines_.end(), [&](TimePoint t) { return t > now_; }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  std::vector<TimePoint> deadlines_;
  std::function<bool()> busy_;
  bool ended_ = false;
};

// The command's output, which the test may read while the command writes.
class liveOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lines holding needle so far.
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) n++;
    return n;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class fakeServices : public application::ServiceFactory {
 public:
  std::shared_ptr<ferrowick::Service> New(const std::string&) override {
    return std::make_shared<testing::FakeService>();
  }
};

constexpr const char* kAPI = "http://127.0.0.1:9/api";
constexpr const char* kToken = "managed-test-token";

class ManagedWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook command line names the running executable.
    runtimeversion::setInvokedAs(testing::TestExecutable());
    env.WithAPIURL(kAPI);
    ferrowick::ConfigStore store;
    store.Path = env.ConfigDir() + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(kAPI, "default"), {.Token = kToken}));
    app.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(store);
    app.Deps.Services = std::make_shared<fakeServices>();
    app.Deps.Clock = clock.Make();
    auto where = watch::watchPaths(env.Env(), kAPI, "default");
    ASSERT_TRUE(where);
    state = where->state;
    consentFile = where->consent;
    savedLoop = managedWatchLoop();
    managedWatchLoop() = [this](const base::Context& ctx, const reviewloop::Runner& r, const std::string& path) {
      return loop(ctx, r, path);
    };
  }
  void TearDown() override {
    managedWatchLoop() = savedLoop;
    runtimeversion::setInvokedAs("");
    if (runner.joinable()) {
      clock.HoldWhile(nullptr);
      // Whatever a test left running is asked to go.
      testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
      (void)Wait(false);
    }
  }

  void Consent(std::vector<std::string> dirs, base::Time at = base::Time::Unix(1'700'000'000)) {
    ASSERT_TRUE(watch::Write(consentFile, testing::ApprovedConfig(kAPI, "default", kToken, std::move(dirs), at)));
  }

  // The handler setup installs for the agent, as the hook file holds it.
  std::string HookFile(const std::string& agent) { return hooks::HookFile(env.Home(), agent, env.Env()); }
  bool HookInstalled(const std::string& agent) {
    auto line = watchHookCommand(env.Env(), kAPI, "default", state);
    EXPECT_TRUE(line);
    return line && hooks::Installed(HookFile(agent), installedHookLine(*line, agent)).value_or(false);
  }
  void InstallHook(const std::string& agent) {
    auto line = watchHookCommand(env.Env(), kAPI, "default", state);
    ASSERT_TRUE(line) << line.error().message();
    auto consent = watch::consentPaths(env.Env(), kAPI, "default");
    ASSERT_TRUE(consent);
    ASSERT_TRUE(hooks::Install(HookFile(agent), installedHookLine(*line, agent), hookOwnerMarker(consent->dir), false));
  }

  // Starts `watch managed` with args on a thread of its own; Wait joins it.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"watch", "managed"});
    clock.Running(true);
    runner = std::thread([this, args] {
      auto root = newRootCommand(env.Env(), &app);
      std::ostream out(&output);
      outcome = testing::ExecuteRootTo(out, *root, args, env);
      clock.Running(false);
    });
  }
  // Joins the command. The clock moves on only while the command still
  // runs once the test has made its last step: then the test fails, and the
  // watcher is paused and the clock driven until it goes, rather than the
  // join waiting for good.
  testing::Outcome Wait(bool expectEnded = true) {
    int moved = 0;
    for (int stalls = 0; !clock.Ended() && stalls < 3 && moved < 240;) {
      if (!clock.Step(500ms)) {
        ++stalls;
        continue;
      }
      if (++moved == 120) testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
    }
    if (expectEnded) {
      EXPECT_EQ(moved, 0) << "the watcher was still running after the test's last step";
    }
    runner.join();
    outcome.out = output.text();
    return outcome;
  }
  bool Exists(const std::string& name) const { return ::access((state + "/" + name).c_str(), F_OK) == 0; }

  testing::CommandEnv env;
  SteppedClock clock{std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now())};
  application::App app;
  std::string state, consentFile;
  managedLoop savedLoop;
  // The loop the watcher runs; by default one that waits for its end.
  managedLoop loop = [](const base::Context& ctx, const reviewloop::Runner&, const std::string&) {
    (void)ctx.Sleep(24h);
    return base::Ok();
  };
  std::thread runner;
  liveOutput output;
  testing::Outcome outcome;
};

// Records untouched for over a week go at the first pass, and a later one
// only at the next pruning, a minute on. A watcher started by hand never
// ends for idleness.
TEST_F(ManagedWatch, PrunesOncePerMinuteAndAHandStartedWatcherStays) {
  // Everything approved and the handler in place, so that the preparation
  // of a hand-started watcher has nothing to ask; and a working directory
  // outside Git, so that discovery finds no checkout to keep.
  auto cfg = testing::ApprovedConfig(kAPI, "default", kToken, {});
  cfg.AllRepositories = true;
  ASSERT_TRUE(watch::Write(consentFile, cfg));
  InstallHook("codex");
  testing::TempDir outside;
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(outside.path().c_str()), 0);
  struct back {
    const char* dir;
    ~back() { EXPECT_EQ(::chdir(dir), 0); }
  } restore{cwd};
  const auto stale = [&](const std::string& name) -> std::string {
    const std::string file = state + "/task-handoffs/" + name;
    testing::WriteFile(file, "{}");
    const auto old = std::chrono::system_clock::to_time_t(clock.Now() - std::chrono::hours(24 * 8));
    const struct timeval times[2] = {{old, 0}, {old, 0}};
    EXPECT_EQ(::utimes(file.c_str(), times), 0);
    return file;
  };
  const std::string first = stale("first.json");
  // A hook killed between its temporary file and the rename left the
  // first; the second is a writer's at work.
  const auto temporary = [&](const std::string& name, std::chrono::nanoseconds age) -> std::string {
    const std::string file = state + "/turns/" + name;
    testing::WriteFile(file, "{\"partial");
    const auto at = std::chrono::system_clock::to_time_t(clock.Now() - age);
    const struct timeval times[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimes(file.c_str(), times), 0);
    return file;
  };
  const std::string orphan = temporary(".watch-0123456789", 10min);
  const std::string writing = temporary(".watch-abcdefghij", 0s);
  Start({});
  ASSERT_TRUE(clock.Settle());
  EXPECT_TRUE(Exists("process.json"));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(writing));
  ASSERT_TRUE(clock.Run(30s));
  const std::string second = stale("second.json");
  ASSERT_TRUE(clock.Run(30s));
  EXPECT_TRUE(std::filesystem::exists(second));
  ASSERT_TRUE(clock.Run(2s));
  EXPECT_FALSE(std::filesystem::exists(second));
  ASSERT_TRUE(clock.Run(5min));
  EXPECT_TRUE(Exists("process.json"));
}

TEST_F(ManagedWatch, ABackgroundWatcherEndsAfterAMinuteWithoutCheckouts) {
  Consent({});
  Start({"--managed-session", "TOKEN"});
  ASSERT_TRUE(clock.Run(59s));
  EXPECT_TRUE(Exists("process.json"));
  clock.Run(2s);
  auto got = Wait();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("No active checkouts use this runtime; stopping the background watcher.\n"), std::string::npos)
      << got.out;
  EXPECT_FALSE(Exists("process.json"));
  EXPECT_FALSE(Exists("heartbeat.json"));
  EXPECT_TRUE(Exists("watch-session.json"));
  // The lifecycle lock it held to the end is free again.
  EXPECT_FALSE(*publock::Held(state, watch::kLifecycleLock));
}

// The heartbeat stops the watcher at once on an answer, and on a failing
// check only when it lasts five seconds.
TEST_F(ManagedWatch, HeartbeatStopsOnAnswersAtOnceAndOnErrorsThatLast) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;  // after 3 s, when set
    std::string reason;          // "" when the watcher keeps running
    std::chrono::seconds within;
  };
  const auto unreadable = [&] {
    ::unlink(consentFile.c_str());
    ASSERT_EQ(::mkdir(consentFile.c_str(), 0700), 0);
  };
  const auto readable = [&] {
    ASSERT_EQ(::rmdir(consentFile.c_str()), 0);
    Consent({});
  };
  const std::vector<Case> cases = {
      {"paused", [&] { testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\""); }, nullptr,
       "watching is paused", 1s},
      {"approval removed", [&] { ::unlink(consentFile.c_str()); }, nullptr, "upload approval was removed", 1s},
      {"approval changed", [&] { Consent({}, base::Time::Unix(1'800'000'000)); }, nullptr, "upload approval changed", 1s},
      {"approval of another login",
       [&] {
         watch::Config cfg;
         ASSERT_TRUE(watch::Read(consentFile, cfg));
         cfg.AccountKey = sourcesnapshot::Digest("someone else");
         ASSERT_TRUE(watch::Write(consentFile, cfg));
       },
       nullptr, "upload approval no longer holds for this login", 1s},
      {"approval unreadable for good", unreadable, nullptr, "cannot read the upload approval", 6s},
      {"approval unreadable for a moment", unreadable, readable, "", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((state + "/paused.json").c_str());
    Consent({});
    Start({"--managed-session", "TOKEN"});
    ASSERT_TRUE(clock.Run(2s));
    c.change();
    if (c.reason.empty()) {
      ASSERT_TRUE(clock.Run(3s));
      c.undo();
      ASSERT_TRUE(clock.Run(10s));
      EXPECT_TRUE(Exists("process.json"));
      testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
      clock.Run(1s);
      auto got = Wait();
      EXPECT_NE(got.out.find("cannot read the upload approval"), std::string::npos) << got.out;
      EXPECT_NE(got.out.find("watching goes on"), std::string::npos) << got.out;
      continue;
    }
    if (c.within > 1s) {
      // Still there after four seconds of errors.
      ASSERT_TRUE(clock.Run(4s));
      EXPECT_TRUE(Exists("process.json"));
    }
    clock.Run(c.within);
    auto got = Wait();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("Stopping the background watcher: " + c.reason), std::string::npos) << got.out;
    EXPECT_FALSE(Exists("process.json"));
    EXPECT_FALSE(Exists("heartbeat.json"));
    if (c.name == "approval unreadable for good") readable();
  }
}

// A loop that keeps failing is restarted after 2 s, then 4 s, doubling to
// a minute; every line it causes, its path and error text included, is one
// line without control characters.
TEST_F(ManagedWatch, AFailingLoopBacksOffAndItsLinesStayClean) {
  testing::TempDir tmp;
  const std::string repo = std::filesystem::canonical(tmp.path()).string() + "/re\x1b[31mpo";
  std::filesystem::create_directories(repo);
  testing::gitrepo::gitIn(repo, {"init", "-q"});
  Consent({repo});
  std::mutex startsMu;
  std::vector<TimePoint> starts;
  // Loops whose end the watcher has yet to take the time of.
  int ending = 0;
  std::vector<base::Context::Registration> ends;
  loop = [&](const base::Context& ctx, const reviewloop::Runner& r, const std::string&) -> base::Status {
    const TimePoint at = clock.Now();
    {
      std::lock_guard lock(startsMu);
      starts.push_back(at);
      ++ending;
    }
    // The watcher cancels a loop's context once it has noted when and how
    // long it ran.
    auto end = ctx.OnCancel([&] {
      {
        std::lock_guard lock(startsMu);
        --ending;
      }
      clock.Poke();
    });
    {
      std::lock_guard lock(startsMu);
      ends.push_back(std::move(end));
    }
    clock.Poke();
    r.logf("loop says \x1b]0;title\x07hi\nforged");
    return base::Fail("boom\n[00:00:00] forged line");
  };
  // Time stands still from each start the watcher announces until it has
  // taken the time of that loop's end: a loop thread the machine runs late
  // must not find the clock, or leave it, seconds on.
  clock.HoldWhile([&] {
    std::lock_guard lock(startsMu);
    return ending > 0 || starts.size() < output.count("waiting for agent edits");
  });
  Start({"--managed-session", "TOKEN", repo});
  ASSERT_TRUE(clock.Run(4min));
  testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
  clock.Run(1s);
  auto got = Wait();
  EXPECT_EQ(got.status, 0) << got.err;

  // Each restart waits at least its back-off after the start before (the
  // loop's own thread may start later than the pass that starts it, so
  // only the least gap is certain).
  std::lock_guard lock(startsMu);
  ASSERT_GE(starts.size(), 6u);
  const std::vector<std::chrono::seconds> want = {2s, 4s, 8s, 16s, 32s, 60s};
  for (std::size_t i = 1; i < starts.size(); i++) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]);
    const auto least = want[std::min(i - 1, want.size() - 1)];
    EXPECT_GE(gap, least) << i;
  }
  // Without the back-off it would have been a start every second; the
  // last gaps stay at a minute.
  EXPECT_LE(starts.size(), 9u);
  EXPECT_LE(starts.back() - starts[starts.size() - 2], 70s);

  const std::string clean = "re[31mpo";
  for (const std::string& line : base::Split(base::TrimSuffix(got.out, "\n"), "\n")) {
    for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
  }
  EXPECT_NE(got.out.find("Watching " + tmp.path()), std::string::npos);
  EXPECT_NE(got.out.find(clean + ": watcher stopped: boom[00:00:00] forged line\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("loop says ]0;titlehiforged\n"), std::string::npos) << got.out;
}

// A worktree added while a checkout is watched is registered at the next
// scan, without the watcher asking git about anything that did not change.
TEST_F(ManagedWatch, LinkedWorktreesAddedMeanwhileAreRegistered) {
  testing::gitrepo::Repo repo;
  repo.write("a.txt", "one\n");
  repo.commitAll();
  const std::string root = std::filesystem::canonical(repo.root()).string();
  Consent({root});
  watch::Config cfg;
  ASSERT_TRUE(watch::Read(consentFile, cfg));
  cfg.AllRepositories = true;
  ASSERT_TRUE(watch::Write(consentFile, cfg));
  auto listed = [&] {
    auto repos = watch::Repositories(base::Context::Background(), base::Environment(), state, watch::Config{});
    EXPECT_TRUE(repos);
    std::vector<std::string> out;
    for (const auto& r : repos.value_or(std::vector<watch::Repository>{})) out.push_back(r.Path + " " + r.Source);
    return out;
  };
  Start({"--managed-session", "TOKEN", root});
  // The first scan has seen the repository without linked worktrees.
  ASSERT_TRUE(clock.Run(6s));
  EXPECT_EQ(listed(), std::vector<std::string>{root + " explicit"});
  const std::string linked = std::filesystem::canonical(repo.tmp()).string() + "/linked";
  repo.git({"worktree", "add", "-q", linked});
  ASSERT_TRUE(clock.Run(6s));
  EXPECT_EQ(listed(), (std::vector<std::string>{linked + " linked worktree", root + " explicit"}));
}

// Started by hand, the watcher first sets up what is missing: a handler
// that is not installed is installed without asking when the approval is
// complete (for Codex only, the watcher having no agent option), and a
// missing approval is asked for, which without a terminal is refused.
TEST_F(ManagedWatch, AHandStartedWatcherPreparesFirst) {
  testing::gitrepo::Repo repo;
  repo.commitAll();
  const std::string root = std::filesystem::canonical(repo.root()).string();
  {
    auto tree = newRootCommand(env.Env(), &app);
    auto got = testing::ExecuteRoot(*tree, {"watch", "managed", root}, env);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("setup requires approval")) << got.err;
    EXPECT_FALSE(Exists("process.json"));
    EXPECT_FALSE(HookInstalled("codex"));
  }
  Consent({root});
  Start({root});
  ASSERT_TRUE(clock.Settle());
  EXPECT_TRUE(Exists("process.json"));
  EXPECT_TRUE(HookInstalled("codex"));
  EXPECT_NE(::access(HookFile("claude").c_str(), F_OK), 0);
  watch::Config after;
  ASSERT_TRUE(watch::Read(consentFile, after));
  EXPECT_EQ(after.Directories, std::vector<std::string>{root});
  testing::WriteFile(state + "/paused.json", "\"2026-01-01T00:00:00Z\"");
  clock.Run(2s);
  EXPECT_EQ(Wait().status, 0);
}

TEST_F(ManagedWatch, StartRefusals) {
  testing::gitrepo::Repo repo;
  const std::string root = std::filesystem::canonical(repo.root()).string();
  Consent({});
  testing::TempDir tmp;
  testing::WriteFile(tmp / "empty.json", "{\"directories\":[]}");
  std::filesystem::create_symlink(tmp / "empty.json", tmp / "link.json");
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--interval", "999ms"}, "--interval must be at least 1s"},
      {{"--config", tmp / "empty.json", root}, "use directories or --config, not both"},
      {{"--config", tmp / "empty.json"}, "watch config has no directories"},
      {{"--config", tmp / "link.json"}, tmp / "link.json is a symbolic link; links are refused"},
      {{"--config", tmp / "fifo.json"}, tmp / "fifo.json is not a regular file"},
      {{"--managed-session", "T", root}, "directory not approved; run velmor watch add " + root},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch", "managed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto tree = newRootCommand(env.Env(), &app);
    auto got = testing::ExecuteRoot(*tree, args, env);
    EXPECT_EQ(got.status, 1) << c.want;
    EXPECT_EQ(got.err, c.want + "\n");
    EXPECT_FALSE(Exists("process.json"));
  }
  ::unlink(consentFile.c_str());
  auto root2 = newRootCommand(env.Env(), &app);
  auto got = testing::ExecuteRoot(*root2, {"watch", "managed", "--managed-session", "T"}, env);
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("open ")) << got.err;
}

}  // namespace managed_command_test
}  // namespace velmor::cmd
