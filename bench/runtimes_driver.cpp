// velmor-runtimes-bench: the installed-runtime operations one at a time,
// for bench/runtimes.sh.
//
//   velmor-runtimes-bench serve EXECUTABLE VERSION
//       the stand-in's downloads endpoint with a release made from
//       EXECUTABLE; prints "<downloads URL> <manifest digest>" and serves
//       until it is terminated
//   velmor-runtimes-bench check HOME VERSION [RUNS]
//       Check of the global command; with RUNS, that many in this process
//       and their median in milliseconds (the hashing without a process
//       start)
//   velmor-runtimes-bench apply HOME URL DIGEST VERSION
//       Apply of the side-by-side release
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "selfupdate/installation.h"
#include "standin/downloads.h"
#include "standin/server.h"

using namespace velmor;

namespace {

int usage() {
  fmt::print(stderr,
             "usage: velmor-runtimes-bench serve EXECUTABLE VERSION | check HOME VERSION | "
             "apply HOME URL DIGEST VERSION\n");
  return 2;
}

int serve(const std::string& executable, const std::string& version) {
  auto bytes = base::ReadFile(executable);
  if (!bytes) {
    fmt::print(stderr, "{}\n", bytes.error().message());
    return 1;
  }
  auto srv = standin::StandIn::Start();
  if (!srv) {
    fmt::print(stderr, "{}\n", srv.error().message());
    return 1;
  }
  auto rel = standin::PublishRelease(**srv, version, *bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  fmt::print("{} {}\n", standin::DownloadsURL(**srv), rel.manifest_sha256);
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "check" && argc == 5) {
    selfupdate::Updater u{.home = argv[2]};
    std::vector<double> ms;
    for (int i = 0; i < std::max(1, std::atoi(argv[4])); ++i) {
      auto start = std::chrono::steady_clock::now();
      auto st = u.Check(argv[3]);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!st || st->state != "ready") {
        fmt::print(stderr, "{}\n", st ? st->state : st.error().message());
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("{:.3f}\n", ms[ms.size() / 2]);
    return 0;
  }
  if (mode == "check" && argc == 4) {
    selfupdate::Updater u{.home = argv[2]};
    auto st = u.Check(argv[3]);
    if (!st) {
      fmt::print(stderr, "{}\n", st.error().message());
      return 1;
    }
    fmt::print("{}\n", st->state);
    return 0;
  }
  if (mode == "apply" && argc == 6) {
    selfupdate::Updater u{.side_by_side = true, .manifest_sha256 = argv[4], .home = argv[2]};
    u.base_url = argv[3];
    selfupdate::Status st;
    auto done = u.Apply(base::Context::Background(), argv[5], false, st);
    if (!done) {
      fmt::print(stderr, "{}\n", done.error().message());
      return 1;
    }
    fmt::print("{}\n", st.state);
    return 0;
  }
  return usage();
}
