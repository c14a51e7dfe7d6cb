/*
 * Runs `onboard reset` through the command tree against one home that holds its own hooks, foreign
 * hooks, an installer's hook, malformed instruction markers and a saved task. The first test takes
 * a snapshot of the home and demands the same bytes after two dry runs and a run refused by a held
 * task lock. The second does the real reset and reads the settings, the task and the store back.
 * Both expect exit status 1, because the fixture holds things the reset reports but leaves in
 * place.
 */
#include "cmd/onboard/onboard_reset.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/task.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace onboard_reset_test {

using testing::ReadFile;
using testing::WriteFile;

// The program path holds a space and is quoted, so the hook must be recognized as a shell command
// and not by splitting at blanks.
constexpr std::string_view kOwnHook = "'/opt/velmor bin/velmor' watch hook --agent claude";
// Also runs velmor, but names an owner; the reset reports such a handler as kept instead of
// removing it.
constexpr std::string_view kNpmHook =
    "'/u/.velmor/bin/velmor' watch agent --agent=claude --owner=velmor-node --manager-home='/u/.velmor'";

// One home holding a piece of every kind the reset meets, shared by the
// rows below, which run in order on it: the dry runs and the refused run
// must leave every byte as it was for the real run that follows.
class OnboardReset : public ::testing::Test {
 protected:
  // Runs once for the suite, so what one test does to the home is what the next one finds.
  static void SetUpTestSuite() {
    env = new testing::CommandEnv();
    namespace fs = std::filesystem;
    const std::string home = env->Home();
    for (const char* d : {".claude", ".codex", ".codex-work"}) fs::create_directories(home + "/" + d);
    // A second name for .codex-work: the installation must be listed under its real path and the
    // link must not show up.
    fs::create_directory_symlink(home + "/.codex-work", home + "/.codex-link");
    // PreToolUse puts the program's own hook beside a foreign one in the same group, Stop holds
    // the installer's, and "model" is an unrelated setting. After the reset just the first of
    // these may be gone.
    WriteFile(home + "/.claude/settings.json",
              R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" + json(kOwnHook) +
                  R"("},{"type":"command","command":"lint-tool check"}]}],"Stop":[{"hooks":[{"type":"command","command":")" +
                  json(kNpmHook) + R"("}]}]},"model":"opus"})" "\n");
    WriteFile(home + "/.codex/hooks.json",
              R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"velmor watch hook --agent codex"}]}]}})");
    // Two start markers with one end marker leave no clear block to cut out, so the file has to be
    // reported for manual cleanup.
    WriteFile(home + "/AGENTS.md",
              "# Notes\n<!-- velmor-review:start -->\na\n<!-- velmor-review:start -->\n<!-- velmor-review:end -->\n");
    managed::Store store{.root = env->ConfigDir() + "/managed",
                         .now = [] { return base::Time::Unix(1797000000); }};
    ASSERT_TRUE(store.Init());
    managed::Task t = managed::NewTask();
    // The handle is also the task's file name, which taskPath() rebuilds, and the key its lock is
    // taken by.
    t.handle = std::string(48, 'c');
    // Set so that the real run has an activation to take back.
    t.hook_activated = true;
    ASSERT_TRUE(store.Save(t));
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }

  // Escapes a command for the raw JSON above. AppendQuoted writes the surrounding quotes as well,
  // and they are cut off because the literal already has them.
  static std::string json(std::string_view s) {
    std::string out;
    base::AppendQuoted(out, s);
    return out.substr(1, out.size() - 2);
  }

  // Maps each regular file's path to its content. Symlinks are left out, since is_regular_file()
  // follows them, and so are the publication locks, which a run may touch without changing any
  // state. Directories are not recorded, so a new empty one would go unnoticed.
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(env->Home())) {
      if (e.is_regular_file() && !e.is_symlink() && e.path().string().find(".publication-locks") == std::string::npos)
        files[e.path().string()] = ReadFile(e.path().string());
    }
    return files;
  }

  std::string taskPath() const { return env->ConfigDir() + "/managed/tasks/" + std::string(48, 'c') + ".json"; }

  static testing::CommandEnv* env;
};
testing::CommandEnv* OnboardReset::env = nullptr;

TEST_F(OnboardReset, DryRunsAndARefusedRunChangeNothing) {
  const auto before = snapshot();
  const std::string home = env->Home();

  auto text = env->Run({"onboard", "reset", "--dry-run"});
  // A dry run fails as well: the malformed AGENTS.md and the kept installer hook make the plan
  // incomplete before any cleanup.
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text.err, "reset incomplete; see reported cleanup errors\n");
  EXPECT_EQ(text.out.rfind("Discovered Velmor integrations (login credentials will be kept):\n", 0), 0u);
  EXPECT_NE(text.out.find("  Codex: " + home + "/.codex-work — installation discovered; credentials preserved\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find(".codex-link"), std::string::npos);
  // One hook, although the file has three handlers: the lint tool's is foreign and the installer's
  // is kept.
  EXPECT_NE(text.out.find("found: " + home + "/.claude/settings.json — remove 1 Velmor hooks and owned command rules \n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("manual_cleanup_required: " + home + "/AGENTS.md —  malformed Velmor instruction markers\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("Dry run: nothing changed.\n")) << text.out;

  auto js = env->Run({"onboard", "reset", "--dry-run", "--json"});
  EXPECT_EQ(js.status, 1);
  auto doc = base::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  EXPECT_EQ((*doc)["dry_run"], true);
  EXPECT_EQ((*doc)["complete"], false);
  bool kept = false;
  for (const auto& e : (*doc)["entries"]) {
    const std::string status = e["status"];
    // No entry may claim to be cleared, since nothing was run.
    EXPECT_TRUE(status == "found" || status == "manual_cleanup_required") << e.dump();
    if (e["kind"] == "installer hook") {
      kept = true;
      EXPECT_NE(e["error"].get<std::string>().find("(--owner=velmor-node) kept"), std::string::npos);
    }
  }
  EXPECT_TRUE(kept) << js.out;

  {
    // A task command holding its task's lock refuses the whole reset.
    auto held = managed::Store{.root = env->ConfigDir() + "/managed"}.Lock(std::string(48, 'c'));
    // `held` lives to the end of this block, so the lock is gone before the next test starts its
    // real reset.
    ASSERT_TRUE(held);
    auto refused = env->Run({"onboard", "reset", "--json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find(R"({"kind":"active task","path":")" + taskPath() + R"(","detail":"",)"),
              std::string::npos)
        << refused.out;
    // One busy task is enough to hold back the cleanup of the hooks too, not just that of the
    // task.
    EXPECT_EQ(refused.out.find(R"("status":"cleared")"), std::string::npos) << refused.out;
  }
  // A single comparison covers both dry runs and the refused run.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(OnboardReset, RunRemovesOwnHooksPausesTasksAndReportsWhatStays) {
  const std::string home = env->Home();
  auto got = env->Run({"onboard", "reset"});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_NE(got.out.find("cleared: " + home + "/.claude/settings.json — remove 1 Velmor hooks and owned command rules \n"),
            std::string::npos)
      << got.out;
  // The installer's handler stays, and so the reset does not claim to be
  // complete.
  EXPECT_EQ(got.out.find("Reset complete."), std::string::npos);

  auto settings = base::Parse(ReadFile(home + "/.claude/settings.json"));
  ASSERT_TRUE(settings);
  // The handler is taken out of its group; the group and the foreign handler in it survive.
  EXPECT_EQ((*settings)["hooks"]["PreToolUse"][0]["hooks"].size(), 1u);
  EXPECT_EQ((*settings)["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "lint-tool check");
  EXPECT_EQ((*settings)["hooks"]["Stop"][0]["hooks"][0]["command"], std::string(kNpmHook));
  EXPECT_EQ((*settings)["model"], "opus");
  EXPECT_EQ(ReadFile(home + "/.codex/hooks.json").find("watch hook"), std::string::npos);

  auto task = managed::Store{.root = env->ConfigDir() + "/managed"}.Load(std::string(48, 'c'));
  ASSERT_TRUE(task) << task.error().message() << "\n" << ReadFile(taskPath());
  // The task itself is kept and can still be loaded, but it is paused and its hook activation is
  // withdrawn.
  EXPECT_TRUE(task->paused);
  EXPECT_FALSE(task->hook_activated);
  // A finished reset leaves a non-zero cutoff behind and removes its in-progress marker, after
  // which the store opens normally again.
  auto cutoff = managed::ResetCutoff(env->ConfigDir() + "/managed");
  ASSERT_TRUE(cutoff);
  EXPECT_FALSE(cutoff->IsZero());
  EXPECT_FALSE(std::filesystem::exists(env->ConfigDir() + "/managed/reset-in-progress"));
  EXPECT_TRUE(managed::OpenStoreAt(env->ConfigDir() + "/managed"));
}

}  // namespace onboard_reset_test
}  // namespace velmor::cmd
