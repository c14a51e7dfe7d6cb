// Driver of bench/loop.sh: one review loop over a worktree against an
// in-process stand-in, with the hook's side played by the driver.
//
//   velmor-loop-bench setup TREE        set up the file-system events once
//   velmor-loop-bench review TREE       event-to-upload, then a second
//                                       review after a one-file edit
//   velmor-loop-bench idle TREE SECONDS the loop idle for SECONDS; CPU used
//
// Lines of key=value pairs go to standard output.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ferrowick/service.h"
#include "reviewloop/fsevents.h"
#include "reviewloop/loop.h"
#include "reviewloop/review_capture.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/capture_json.h"
#include "standin/accounts.h"
#include "standin/repositories.h"
#include "standin/server.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

base::Time wallNow() { return base::Time::FromSys(std::chrono::system_clock::now()); }

// User plus system time of this process and its children. The kernel adds a child's time once it
// has ended and been waited for, so one still running is not included.
double cpuSeconds() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

// Everything a run needs, with the scratch files removed again by the destructor. The loop thread
// uses runner and log by reference, so a world must not go away while that thread runs.
struct world {
  std::string tree;
  std::string state;
  std::unique_ptr<standin::StandIn> srv;
  reviewloop::Runner runner;
  std::ofstream log;

  explicit world(const std::string& t, bool service = true) : tree(std::filesystem::canonical(t).string()) {
    // The process id keeps runs at the same time apart; the removal below clears what an earlier
    // process with the same id may have left.
    state = std::filesystem::temp_directory_path().string() + fmt::format("/velmor-loop-bench-{}", ::getpid());
    std::filesystem::remove_all(state);
    // setup needs just the two paths, so no server starts and no log is opened.
    if (!service) return;
    srv = standin::StandIn::Start().value();
    runner.Root = state;
    runner.Config.Version = 1;
    runner.Config.API = srv->BaseURL();
    runner.Config.Profile = "default";
    runner.Config.Directories = {tree};
    runner.Token = standin::kDefaultToken;
    runner.Env = base::Environment::Process();
    runner.Service = ferrowick::NewService(srv->BaseURL());
    // Lies beside the state directory, not in it, so the destructor can remove the directory first
    // and still copy the log.
    log.open(state + ".log");
    runner.Output = &log;
    runner.Interval = std::chrono::hours(1);
    runner.StartedAt = wallNow();
    runner.Debug = std::getenv("VELMOR_LOOP_BENCH_LOG") != nullptr;
  }
  ~world() {
    std::filesystem::remove_all(state);
    // Without a server there was no log to keep or remove.
    if (!srv) return;
    if (const char* keep = std::getenv("VELMOR_LOOP_BENCH_LOG")) {
      std::filesystem::copy_file(state + ".log", keep, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove(state + ".log");
  }

  // Sums every kind of request body since the last reset, so the describe bytes reported
  // separately are part of this total.
  int64_t received() {
    int64_t n = 0;
    for (const auto& [k, v] : standin::RepositoryBodyBytes(*srv)) n += v;
    return n;
  }
  int64_t describeBytes() { return standin::RepositoryBodyBytes(*srv)["describe"]; }
  size_t uploadRequests() { return srv->Requests("/v1/repositories").size(); }
  // Counts a phrase in the loop's log, read anew at each call. The count is cumulative, so the
  // second review is awaited as 2. If the loop's wording changes, this stays at 0 and the waits
  // run out.
  size_t completed() {
    std::ifstream in(state + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string t = ss.str();
    size_t n = 0;
    for (size_t at = t.find("scrutin review completed in"); at != std::string::npos;
         at = t.find("scrutin review completed in", at + 1)) {
      ++n;
    }
    return n;
  }

  // The hook: a turn, a capture and the request it makes of it.
  void request(const watch::Owner& o) {
    sourcesnapshot::Capture c;
    sourcesnapshot::CaptureOptions opts;
    opts.Workspace = true;
    opts.Dir = tree;
    opts.Env = base::Environment::Process();
    // Any failure here aborts, as no figure would mean anything without a complete request.
    if (!sourcesnapshot::CaptureWorktree(base::Context::Background(), opts, c)) std::abort();
    watch::Turn t;
    t.Owner = o;
    t.Prompt = "bench";
    if (!watch::Write(watch::TurnPath(state, o.Session), t)) std::abort();
    if (!watch::Write(reviewloop::reviewCapturePath(state, tree), c)) std::abort();
    watch::State s;
    s.Owner = o;
    // Ties the request to the capture just written. The state goes to disk last, when the turn and
    // capture it relates to are already there.
    s.Fingerprint = c.Digest;
    s.AgentDiff = "+bench\n";
    s.HypothesesSubmitted = true;
    s.Active = std::map<std::string, watch::Operation>{};
    s.RequestedAt = wallNow();
    if (!watch::Write(watch::StatePath(state, tree), s)) std::abort();
  }
};

// Polls once a millisecond, so a moment observed through it is late by up to about that much plus
// the cost of cond itself.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int setup(const std::string& tree) {
  world w(tree, false);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto start = Clock::now();
  reviewloop::eventsRunner er;
  er.root = w.state;
  er.env = base::Environment::Process();
  auto fe = reviewloop::filesystemEvents::New(ctx, w.tree, er);
  double ms = msSince(start);
  if (!fe) {
    std::fprintf(stderr, "%s\n", fe.error().message().c_str());
    return 1;
  }
  // Printed before the reset below, since both counts are read from the events object.
  std::printf("setup_ms=%.1f watches=%zu ignore_gits=%d\n", ms, (*fe)->watches(), (*fe)->checker().started());
  fe->reset();
  cancel();
  return 0;
}

int review(const std::string& tree, const std::string& editFile) {
  world w(tree);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Written by the loop's thread through onPass and read by this one, hence atomic.
  std::atomic<int> passes{0};
  reviewloop::loopTimings t;
  t.onPass = [&](int n) { passes = n; };
  // The context is copied into the thread; w and t are used by reference.
  std::thread loop([&, c = ctx] { reviewloop::Run(w.runner, c, w.tree, t); });
  if (!waitFor([&] { return passes >= 1; }, std::chrono::seconds(60))) return 1;

  w.request(watch::Owner{"bench", "t1"});
  // Starts after request has returned, so the hook's own capture is not part of the
  // event-to-upload time.
  auto t0 = Clock::now();
  if (!waitFor([&] { return w.uploadRequests() > 0; }, std::chrono::seconds(600))) return 2;
  double eventToUpload = msSince(t0);
  if (!waitFor([&] { return w.completed() >= 1; }, std::chrono::seconds(1200))) return 3;

  // A one-file edit and its review.
  std::string path = w.tree + "/" + editFile;
  {
    // The block closes the stream, so the added 26 bytes are in the file before its size is taken
    // and the next capture reads it: 1,000 bytes become 1,026.
    std::ofstream f(path, std::ios::app);
    f << "one more line of the edit\n";
  }
  int64_t fileBytes = static_cast<int64_t>(std::filesystem::file_size(path));
  // Drops the first review's upload from the tally; what is counted from here belongs to the
  // second.
  standin::ResetRepositoryBodyBytes(*w.srv);
  w.request(watch::Owner{"bench", "t2"});
  if (!waitFor([&] { return w.completed() >= 2; }, std::chrono::seconds(600))) return 4;
  int64_t received = w.received();
  int64_t describe = w.describeBytes();
  std::printf("event_to_upload_ms=%.0f second_review_received=%lld edited_file_bytes=%lld manifest_bytes=%lld\n",
              eventToUpload, static_cast<long long>(received), static_cast<long long>(fileBytes),
              static_cast<long long>(describe));
  // Cancel first, or the join would wait on a loop that has not been told to stop; both come
  // before w, t and passes are destroyed.
  cancel();
  loop.join();
  return 0;
}

int idle(const std::string& tree, int seconds) {
  world w(tree);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> passes{0};
  reviewloop::loopTimings t;
  t.onPass = [&](int n) { passes = n; };
  std::thread loop([&, c = ctx] { reviewloop::Run(w.runner, c, w.tree, t); });
  if (!waitFor([&] { return passes >= 1; }, std::chrono::seconds(60))) return 1;
  // Gives work still trailing from the first pass a second to settle before the window opens.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Markers for the tracer: the idle window lies between the two.
  (void)::access("/velmor-idle-begin", F_OK);
  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpuSeconds() - cpu0;
  // The measured time, not the requested one, since a sleep may overrun.
  double wall = msSince(t0) / 1000;
  (void)::access("/velmor-idle-end", F_OK);
  // The percentage is of one core: 0.03 CPU seconds over 60 give 0.05, and several busy threads
  // could exceed 100.
  std::printf("idle_seconds=%.0f idle_cpu_seconds=%.3f idle_cpu_percent=%.3f passes=%d\n", wall, cpu, 100 * cpu / wall,
              passes.load());
  cancel();
  loop.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Client and server share this process, so a write to a connection the other end has closed must
  // return an error instead of ending both.
  base::IgnoreSigpipe();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup" && argc == 3) return setup(argv[2]);
  if (mode == "review" && argc == 4) return review(argv[2], argv[3]);
  if (mode == "idle" && argc == 4) return idle(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: velmor-loop-bench setup TREE | review TREE EDIT_FILE | idle TREE SECONDS\n");
  return 2;
}
