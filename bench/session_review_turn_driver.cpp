// Driver of bench/session-review-turn.sh: per-turn reviews of a one-file
// edit against an in-process stand-in, the agent answering at once.
//
//   velmor-session-review-turn-bench TREE RUNS
//
// The edit baseline is taken once, as a watcher does when it starts; then
// each run appends a line to one file and plays one review job. Lines of
// key=value pairs go to standard output: per run the time from the job's
// start to its start request (background preparation running, as in a
// turn), then, from a run without the background preparation, the
// request-body bytes the service received before the start request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ferrowick/client.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/loop_player_fixture.h"
#include "standin/repositories.h"
#include "standin/server.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// The watcher's service, noting when the review's start request leaves.
class stampedService : public sessionwatch::WatcherService {
 public:
  using WatcherService::WatcherService;
  base::Result<ferrowick::WorkspaceReview> StartWorkspace(const base::Context& ctx, std::string_view token,
                                                          const ferrowick::WorkspaceSubmission& sub) override {
    started = Clock::now();
    startBodyBytes = static_cast<int64_t>(sub.Diff.size() + sub.AgentDiff.size());
    return WatcherService::StartWorkspace(ctx, token, sub);
  }
  Clock::time_point started;
  int64_t startBodyBytes = 0;
};

int64_t bodyBytes(standin::StandIn& srv) {
  int64_t n = 0;
  for (const auto& r : srv.Requests()) {
    if (r.Path != "/v1/reviews/workspace") n += static_cast<int64_t>(r.Body.size());
  }
  for (const auto& [family, bytes] : standin::RepositoryBodyBytes(srv)) {
    if (family == "upload") n += bytes;  // signed PUTs are not API requests
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmor-session-review-turn-bench TREE RUNS\n");
    return 2;
  }
  std::string tree = std::filesystem::canonical(argv[1]).string();
  int runs = std::atoi(argv[2]);
  std::string edit = tree + "/pkg010/file050.txt";
  // A directory of ours under a name nobody could take first.
  std::string cache = std::filesystem::temp_directory_path().string() + "/velmor-turn-bench-XXXXXX";
  if (::mkdtemp(cache.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  auto ctx = base::Context::Background();
  auto env = base::Environment::Process().WithoutPrefix("GIT_");
  auto baseline = sessionwatch::initialEditFiles(ctx, env, tree);
  if (!baseline) {
    std::fprintf(stderr, "baseline: %s\n", baseline.error().message().c_str());
    return 1;
  }
  auto shared = std::make_shared<const sessionwatch::EditBaseline>(std::move(*baseline));

  auto session = [&](bool prepare, int64_t revision) -> int {
    auto srv = standin::StandIn::Start().value();
    auto svc = std::make_shared<stampedService>(ferrowick::NewClientWithBaseURL(srv->BaseURL()));
    sessionwatch::Config cfg;
    cfg.RequireHypotheses = true;
    cfg.ID = "BENCHWATCHER";
    cfg.API = srv->BaseURL();
    cfg.Token = "bench-token";
    cfg.Agent = "claude";
    cfg.Env = env;
    cfg.Sleep = [](const base::Context&, std::chrono::nanoseconds) { return base::Ok(); };
    sessionwatch::loopplay::LoopPlayer player(sessionwatch::ClientsOf(svc), cfg, [](const base::Context&, const std::string&) { return true; });
    player.answerAfterPreparation = false;
    player.prepare = prepare;
    player.digestCacheDir = cache;
    {
      std::ofstream f(edit, std::ios::app);
      f << fmt::format("// TODO turn edit {}\n", revision);
    }
    auto began = Clock::now();
    sessionwatch::Result r = player.Job(ctx, tree, revision, shared);
    if (svc->started == Clock::time_point{}) {
      std::fprintf(stderr, "no start request: %s %s\n", r.Status.c_str(), r.Error.c_str());
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(svc->started - began).count();
    if (prepare) {
      std::printf("turn_ms=%.1f status=%s\n", ms, r.Status.c_str());
    } else {
      std::printf("bytes_before_start=%lld describe_bytes=%lld start_diff_bytes=%lld\n",
                  static_cast<long long>(bodyBytes(*srv)),
                  static_cast<long long>(standin::RepositoryBodyBytes(*srv)["describe"]),
                  static_cast<long long>(svc->startBodyBytes));
    }
    player.preparations().Wait();
    return 0;
  };

  // A first capture learns the objects, as the watcher's first scan would.
  int rc = session(false, 1);
  for (int i = 0; rc == 0 && i < runs; ++i) rc = session(true, i + 2);
  std::filesystem::remove_all(cache);
  return rc;
}
