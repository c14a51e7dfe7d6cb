// Driver of bench/session-watch.sh: the session watcher's scans of one
// directory, in process.
//
//   velmor-session-watch-bench scan TREE RUNS
//
// Each run of the first scan starts from nothing, as a watcher does: a
// fresh notifier and state, watches over the tree, the repositories found,
// fingerprinted and given their edit baselines. Then, on the state of the
// last first scan, rescans that find nothing changed. Lines of key=value
// pairs go to standard output: first_scan_ms per run, rescan_ms per run,
// then what the scans found (watches, repositories).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/fswatch.h"
#include "sessionwatch/scan.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::unique_ptr<sessionwatch::Worker> newWorker(const std::string& tree) {
  auto w = std::make_unique<sessionwatch::Worker>();
  w->cfg.Env = base::Environment::Process().WithoutPrefix("GIT_");
  w->cfg.Directory = tree;
  w->directories = {tree};
  w->allowed = [](const base::Context&, const std::string&) { return true; };
  auto watcher = base::FileWatcher::New();
  if (!watcher) {
    std::fprintf(stderr, "file watcher: %s\n", watcher.error().message().c_str());
    std::exit(1);
  }
  w->watcher = std::move(*watcher);
  return w;
}

void check(const base::Status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  std::exit(1);
}

int scanRuns(const std::string& tree, int runs) {
  auto ctx = base::Context::Background();
  std::unique_ptr<sessionwatch::Worker> w;
  for (int i = 0; i < runs; ++i) {
    w = newWorker(tree);
    auto start = Clock::now();
    check(sessionwatch::scan(ctx, *w, sessionwatch::ScanKind::kInitial), "first scan");
    fmt::print("first_scan_ms={:.2f}\n", msSince(start));
  }
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    check(sessionwatch::scan(ctx, *w, sessionwatch::ScanKind::kRescan), "rescan");
    fmt::print("rescan_ms={:.2f}\n", msSince(start));
    if (w->sourceChanged) {
      std::fprintf(stderr, "rescan: the tree changed under the benchmark\n");
      return 1;
    }
  }
  fmt::print("watches={} repositories={}\n", w->watcher->Watches(), w->repos.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "scan") return scanRuns(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: velmor-session-watch-bench scan TREE RUNS\n");
  return 2;
}
