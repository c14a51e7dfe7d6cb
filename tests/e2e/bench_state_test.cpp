// The records the benchmarks still write themselves (bench/bench_state.py)
// against what the program's own commands write, so that no benchmark
// measures a state users never have. The installation record and the
// managed task record are checked on the managed road, where prepare
// writes them (managed_road_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/bench_state.h"
#include "e2e/profile_state.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/config_json.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::bench_state_e2e {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

constexpr const char* kAPI = "http://127.0.0.1:9/api";

// One file's bytes and permission bits.
struct Written {
  std::string bytes;
  unsigned mode = 0;
  bool operator==(const Written&) const = default;
};

void PrintTo(const Written& w, std::ostream* os) { *os << w.bytes << " (mode " << std::oct << w.mode << std::dec << ")"; }

Written written(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {testing::ReadFile(path), static_cast<unsigned>(st.st_mode & 07777)};
}

// The names and contents of a record directory.
std::vector<std::pair<std::string, Written>> records(const std::string& dir) {
  std::vector<std::pair<std::string, Written>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.emplace_back(e.path().filename(), written(e.path()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}


// What a hook under an all-repositories approval leaves for a checkout it
// sees outside the listed ones, and what bench/watch-idle.sh writes for it.
TEST(BenchState, DiscoveredRecordIsTheOneAHookWrites) {
  testing::CommandEnv env;
  testing::gitrepo::Repo listed, found;
  const std::string foundRoot = fs::canonical(found.root()).string();
  Outcome added = env.Run({"--api-url", kAPI, "watch", "add", "--yes", "--agent", "codex", listed.root()});
  ASSERT_EQ(added.status, 0) << added.err;

  const std::string state = e2e::ProfileStateDir(env.ConfigDir(), kAPI);
  watch::Config cfg;
  ASSERT_TRUE(watch::Read(state + "/config.json", cfg));
  cfg.AllRepositories = true;
  ASSERT_TRUE(watch::Write(state + "/config.json", cfg));
  base::JSON event = {{"hook_event_name", "PreToolUse"}, {"session_id", "s"}, {"turn_id", "t"},
                      {"tool_name", "Bash"}, {"tool_use_id", "b1"}, {"cwd", foundRoot},
                      {"tool_input", {{"command", "ls"}}}};
  Outcome hook = env.Run({"--api-url", kAPI, "watch", "hook", "--agent", "codex", "--state", state},
                         {.dir = foundRoot, .stdin_data = base::Write(event)});
  ASSERT_EQ(hook.status, 0) << hook.err;

  const std::string bench = env / "bench-state";
  Outcome wrote = e2e::BenchState(env, {"discovered", bench, foundRoot});
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  const auto ours = records(state + "/discovered");
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(records(bench + "/discovered"), ours);
}

}  // namespace
}  // namespace velmor::bench_state_e2e
