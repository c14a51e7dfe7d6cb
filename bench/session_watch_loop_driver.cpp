// Driver of bench/session-watch.sh's loop rows: a per-turn session
// watcher served in process over one directory, against an in-process
// stand-in.
//
//   velmor-session-watch-loop-bench idle TREE SECONDS
//   velmor-session-watch-loop-bench edit TREE RUNS
//   velmor-session-watch-loop-bench rewrite TREE RUNS
//
// idle: once the watcher is up, the CPU time of the process and its
// children over SECONDS of wall time (cpu_ms=, wall_ms=). edit: per run a
// fresh watcher; one file of the tree is appended to and the time until
// the review job of the change starts is printed (edit_ms=). rewrite: per
// run a fresh watcher; one file is rewritten every 100 ms until the first
// review job starts, and the time from the first write is printed
// (rewrite_ms=). After each run of both, the rescan such a run waits for,
// one that finds a file changed (rescan_ms=).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/fswatch.h"
#include "ferrowick/client.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/scan.h"
#include "sessionwatch/serve.h"
#include "sessionwatch/service.h"
#include "standin/server.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why);
void append(const std::string& path, const std::string& line);

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double cpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    ms += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

// One per-turn watcher served on a thread until the object goes.
class watcher {
 public:
  explicit watcher(const std::string& tree) {
    srv_ = standin::StandIn::Start().value();
    cfg_.RequireHypotheses = true;
    cfg_.Agent = "claude";
    cfg_.ID = "BENCHWATCHER";
    cfg_.ControlKey = sessionwatch::Key(fmt::format("session-watch-bench-{}-{}", ::getpid(), counter_++));
    cfg_.Directory = tree;
    cfg_.API = srv_->BaseURL();
    cfg_.Token = "bench-token";
    cfg_.Env = base::Environment::Process().WithoutPrefix("GIT_");
    cfg_.IdleTimeout = std::chrono::minutes(30);
    cfg_.ControlTimeout = std::chrono::hours(1);
    cfg_.JobStarted = [this](const std::string&, int64_t) {
      std::lock_guard lk(mu_);
      if (!jobStarted_) jobStarted_ = Clock::now();
      cv_.notify_all();
    };
    auto svc = std::make_shared<sessionwatch::WatcherService>(ferrowick::NewClientWithBaseURL(srv_->BaseURL()));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, svc] {
      base::Status st = sessionwatch::Serve(ctx, sessionwatch::ClientsOf(svc), [](const base::Context&, const std::string&) { return true; },
                                            cfg_);
      std::lock_guard lk(mu_);
      ended_ = true;
      if (!st && !ctx.Done()) error_ = st.error().message();
      cv_.notify_all();
    });
  }
  ~watcher() {
    cancel_();
    thread_.join();
  }

  // Waits until the watcher answers on its socket.
  void waitReady() {
    for (int i = 0; i < 2000; ++i) {
      if (sessionwatch::Available(base::Context::Background(), cfg_.ControlKey).first) return;
      {
        std::lock_guard lk(mu_);
        if (ended_) fail("watcher ended: " + error_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("watcher did not become available");
  }
  // When the first review job started, waiting up to a minute.
  Clock::time_point waitJob() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return jobStarted_.has_value() || ended_; }) || !jobStarted_) {
      fail("no review job started: " + error_);
    }
    return *jobStarted_;
  }

 private:
  static inline int counter_ = 0;
  std::unique_ptr<standin::StandIn> srv_;
  sessionwatch::Config cfg_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> jobStarted_;
  bool ended_ = false;
  std::string error_;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

void append(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::app);
  f << line;
}

// One rescan that finds a file changed, on a fresh watcher's state: the
// "one rescan" of the bounds, measured beside each run so that both see
// the same load.
double changedRescanMs(const std::string& tree, const std::string& file) {
  auto ctx = base::Context::Background();
  sessionwatch::Worker w;
  w.cfg.Env = base::Environment::Process().WithoutPrefix("GIT_");
  w.cfg.Directory = tree;
  w.directories = {tree};
  w.allowed = [](const base::Context&, const std::string&) { return true; };
  auto notifier = base::FileWatcher::New();
  if (!notifier) fail("file watcher: " + notifier.error().message());
  w.watcher = std::move(*notifier);
  if (auto st = sessionwatch::scan(ctx, w, sessionwatch::ScanKind::kInitial); !st) {
    fail("first scan: " + st.error().message());
  }
  append(file, "changed before the rescan\n");
  auto t0 = Clock::now();
  auto st = sessionwatch::scan(ctx, w, sessionwatch::ScanKind::kRescan);
  auto t1 = Clock::now();
  if (!st || !w.sourceChanged) fail(st ? "rescan: the change went unseen" : "rescan: " + st.error().message());
  return msBetween(t0, t1);
}

int idle(const std::string& tree, int seconds) {
  watcher w(tree);
  w.waitReady();
  // Let the start-up's own events settle before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu0 = cpuMs();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  fmt::print("cpu_ms={:.1f} wall_ms={:.1f}\n", cpuMs() - cpu0, msBetween(t0, Clock::now()));
  return 0;
}

// One run on a fresh watcher: from the edit (or the first of the
// rewrites) to the start of the first review job, in ms.
double sample(const std::string& tree, const std::string& file, int run, bool rewrite) {
  watcher w(tree);
  w.waitReady();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = Clock::now();
  if (!rewrite) {
    append(file, fmt::format("edit {}\n", run));
    return msBetween(t0, w.waitJob());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      std::ofstream(file, std::ios::trunc) << fmt::format("rewrite {} {}\n", run, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto started = w.waitJob();
  stop = true;
  writer.join();
  return msBetween(t0, started);
}

int edits(const std::string& tree, int runs, bool rewrite) {
  std::string file = tree + "/pkg010/bench-loop-edit.txt";
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove(file);
    double ms = sample(tree, file, i, rewrite);
    fmt::print("{}={:.1f}\n", rewrite ? "rewrite_ms" : "edit_ms", ms);
    // Once that watcher is gone, so that its job does not share the CPU.
    fmt::print("rescan_ms={:.1f}\n", changedRescanMs(tree, file));
  }
  std::filesystem::remove(file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    std::string mode = argv[1];
    std::string tree = std::filesystem::canonical(argv[2]).string();
    int n = std::atoi(argv[3]);
    if (mode == "idle") return idle(tree, n);
    if (mode == "edit") return edits(tree, n, false);
    if (mode == "rewrite") return edits(tree, n, true);
  }
  std::fprintf(stderr, "usage: velmor-session-watch-loop-bench idle|edit|rewrite TREE N\n");
  return 2;
}
