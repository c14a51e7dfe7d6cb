// bench/codex-policy.sh: the Codex reviewer policy's inspection and the
// in-place patch of extra_policy, each over a large config.toml in the
// Codex home the script made. Prints medians in microseconds as key=value.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/environment.h"
#include "managed/codex_policy.h"

namespace {

// Measures two operations on one Codex home: the full policy inspection, and a read, merge and
// patch of extra_policy on config text already in memory. A first, untimed inspection supplies
// that text and stops the run early if it fails. medianMicros times each call separately and gives
// up at the first falsy result with -1, which no real duration can be, so main can tell a failure
// from a figure.
template <class F>
double medianMicros(int runs, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!f()) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CODEX_HOME RUNS\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  // atoi gives 0 for text that is no number; at least one run keeps the median's index inside the
  // list.
  const int runs = std::max(1, std::atoi(argv[2]));
  // Built from these two entries instead of the process's environment, so both variables name the
  // benchmark's home.
  const auto env = base::Environment::FromEntries({"CODEX_HOME=" + home, "HOME=" + home});
  managed::ConsentEvidence evidence;
  evidence.account = "acct_bench";
  evidence.repository = "github.com/acme/app";
  evidence.service = "https://api.velmor.dev";
  evidence.profile = "default";
  evidence.agent = "codex";

  auto first = managed::InspectCodexReviewPolicy(env, evidence);
  if (!first) {
    std::fprintf(stderr, "inspect: %s\n", first.error().message().c_str());
    return 1;
  }
  const std::string config = first->config;
  const std::string merged = managed::MergeCodexExtraPolicy(first->policy.current_policy, evidence);

  double inspect = medianMicros(runs, [&] { return bool(managed::InspectCodexReviewPolicy(env, evidence)); });
  // config is const and the patched text is dropped, so every run starts from the same input
  // instead of patching its own output.
  double patch = medianMicros(runs, [&] {
    auto current = managed::CodexExtraPolicy(config);
    if (!current) return false;
    return bool(managed::PatchCodexAutoReviewString(config, "extra_policy",
                                                    managed::MergeCodexExtraPolicy(*current, evidence)));
  });
  if (inspect < 0 || patch < 0) {
    std::fprintf(stderr, "a measured call failed\n");
    return 1;
  }
  std::printf("bytes=%zu inspect_us=%.1f patch_us=%.1f state=%s\n", config.size(), inspect, patch,
              first->policy.state.c_str());
  // An empty merge still fails the run, though the figures are already printed.
  return merged.empty() ? 1 : 0;
}
