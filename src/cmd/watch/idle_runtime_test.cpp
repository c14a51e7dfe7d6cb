/*
 * Exercises the pause markers of a runtime's state directory and of the profile directory above
 * it, using real files in a temporary directory. Each case writes its markers, checks both
 * predicates, then resumes and looks at which files are left.
 */
#include "cmd/watch/idle_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/tempdir.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace idle_runtime_test {

namespace fs = std::filesystem;

TEST(IdleRuntime, UserPausesAndIdleSuspensionsAndTheResumption) {
  testing::TempDir tmp;
  const std::string consent = tmp / "watch/profile";
  const std::string runtime = consent + "/runtimes/2026.1.1.1";
  ASSERT_TRUE(base::MkdirAll(runtime));
  const base::Time at = base::Time::Unix(1'700'000'000, 5);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, base::Time>> files;
    bool idle;
    bool user;
  };
  // One second apart is enough for the two markers to differ in their bytes, which makes the pair
  // count as the user's pause.
  const base::Time other = at.Add(std::chrono::seconds(1));
  const std::vector<Case> cases = {
      {"nothing", {}, false, false},
      {"idle suspension", {{runtime + "/paused.json", at}, {runtime + "/idle-pause.json", at}}, true, false},
      {"markers that differ", {{runtime + "/paused.json", at}, {runtime + "/idle-pause.json", other}}, false, true},
      {"the runtime paused", {{runtime + "/paused.json", at}}, false, true},
      {"the profile paused", {{consent + "/paused.json", at}}, false, true},
      {"suspended in a paused profile",
       {{consent + "/paused.json", at}, {runtime + "/paused.json", at}, {runtime + "/idle-pause.json", at}}, true, true},
  };
  for (const Case& c : cases) {
    for (const auto& [path, t] : c.files) ASSERT_TRUE(watch::Write(path, t));
    EXPECT_EQ(idleRuntime(runtime), c.idle) << c.name;
    EXPECT_EQ(userPaused(runtime), c.user) << c.name;
    // Only a suspension the user did not pause over is lifted.
    ASSERT_TRUE(resumeIdleRuntime(base::Context::Background(), runtime)) << c.name;
    for (const auto& [path, t] : c.files) {
      // Markers vanish only when idle is true and user is false; a suspension inside a paused
      // profile keeps all three files.
      EXPECT_EQ(fs::exists(path), !(c.idle && !c.user)) << c.name << " " << path;
      // The cases share the same directories, so leftovers would leak into the next one.
      fs::remove(path);
    }
  }
}

}  // namespace idle_runtime_test
}  // namespace velmor::cmd
