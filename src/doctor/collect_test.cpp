#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/crypto.h"
#include "hooks/hook_file.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/store.h"

namespace velmor::doctor {
namespace collect_test {

using testing::WriteFile;

// A checkout inside a test home, with the home's configuration directory.
struct checkoutFixture {
  testing::TempDir dir;
  std::string home = dir / "home";
  std::string root = home + "/src/proj";
  std::string configDir = home + "/.config/velmor";

  explicit checkoutFixture(const std::string& format = "sha1") {
    std::filesystem::create_directories(root);
    git({"init", "-q", "--object-format=" + format});
  }
  std::string git(const std::vector<std::string>& args) const { return testing::gitrepo::gitIn(root, args); }
  void write(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
  }
  base::Environment env() const {
    return base::Environment::FromEntries(base::CurrentEnvironment())
        .WithoutPrefix("VELMOR_")
        .Without("XDG_CONFIG_HOME")
        .Without("CODEX_HOME")
        .Without("CLAUDE_CONFIG_DIR")
        .With("HOME", home);
  }
  base::JSON collect(const base::Environment& e) const {
    auto report = Collect(base::Context::Background(),
                          Options{.repository = root, .version = "2026.1.2.3", .executable = {}, .env = e});
    EXPECT_TRUE(report) << report.error().message();
    if (!report) return nullptr;
    EXPECT_TRUE(report->interrupted);
    EXPECT_EQ(report->root, root);
    return report->value;
  }
  base::JSON collect() const { return collect(env()); }
};

const base::JSON& hookEntry(const base::JSON& report, const std::string& path) {
  for (const auto& e : report["hook_configs"]) {
    if (e["path"] == path) return e;
  }
  static const base::JSON none;
  ADD_FAILURE() << "no hook entry " << path;
  return none;
}

TEST(DoctorCollectTest, RepositoryOfSha1AndSha256CheckoutsWithRenamesWorktreesAndOrigins) {
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    checkoutFixture f(format);
    f.write(f.root + "/sub/old.txt", "content\n");
    f.write(f.root + "/keep.txt", "x\n");
    f.git({"add", "-A"});
    f.git({"commit", "-q", "-m", "first"});
    f.git({"mv", "sub/old.txt", "sub/new.txt"});
    f.write(f.root + "/keep.txt", "changed\n");
    f.write(f.root + "/untracked.txt", "u\n");
    f.git({"worktree", "add", "-q", f.dir / "linked"});
    f.git({"remote", "add", "origin", "git@github.com:org/proj.git"});

    base::JSON report = f.collect();
    const base::JSON& repo = report["repository"];
    EXPECT_EQ((repo["status_counts"].get<std::map<std::string, int>>()),
              (std::map<std::string, int>{{"R ", 1}, {" M", 1}, {"??", 1}}));
    EXPECT_EQ(repo["worktree_count"], 2);
    EXPECT_EQ(repo["branch"], "main");
    EXPECT_EQ(repo["head"].get<std::string>().size(), std::string(format) == "sha1" ? 40u : 64u);
    EXPECT_EQ(repo["git_directory"], "$REPO/.git");
    EXPECT_EQ(repo["origin"], "github.com/org/proj");
    EXPECT_EQ(report["schema"], 1);
    EXPECT_EQ(report["cli_version"], "2026.1.2.3");

    f.git({"remote", "set-url", "origin", "https://me:ghp_secret@git.example.com:8443/org/proj.git?x=1"});
    EXPECT_EQ(f.collect()["repository"]["origin"], "git.example.com/org/proj");
    f.git({"remote", "remove", "origin"});
    EXPECT_EQ(f.collect()["repository"]["origin"], "[local or unrecognized remote]");
  }
}

TEST(DoctorCollectTest, OutsideACheckoutFailsWithTheHint) {
  testing::TempDir dir;
  auto report = Collect(base::Context::Background(),
                        Options{.repository = dir.path(), .version = "v", .executable = {},
                                .env = base::Environment::FromEntries(base::CurrentEnvironment()).With("HOME", dir.path())});
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("run doctor from a Git checkout or pass --repo: ")) << report.error().message();
}

TEST(DoctorCollectTest, SkillFilesBehindNoLinkWithTheirVersions) {
  checkoutFixture f;
  const std::string skill = "# skill\nneeds 2026.3.4.5 or 2026.12.1.10, not 2026.3.4.5 twice\n";
  f.write(f.root + "/.agents/skills/velmor-review/SKILL.md", skill);
  // A link on the way to the references hides both of them.
  f.write(f.dir / "elsewhere/install.md", "outside");
  f.write(f.dir / "elsewhere/updates.md", "outside");
  ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (f.root + "/.agents/skills/velmor-review/references").c_str()), 0);
  // A linked skill directory is reported as such, with no files.
  f.write(f.dir / "claude-skill/SKILL.md", "linked");
  std::filesystem::create_directories(f.root + "/.claude/skills");
  ASSERT_EQ(::symlink((f.dir / "claude-skill").c_str(), (f.root + "/.claude/skills/velmor-review").c_str()), 0);

  base::JSON skills = f.collect()["skills"];
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0]["path"], ".agents/skills/velmor-review");
  EXPECT_EQ(skills[0]["exists"], true);
  EXPECT_EQ(skills[0]["symlink"], false);
  ASSERT_EQ(skills[0]["files"].size(), 1u);
  EXPECT_EQ(skills[0]["files"][0]["file"], "SKILL.md");
  EXPECT_EQ(skills[0]["files"][0]["sha256"], base::Sha256Hex(skill));
  EXPECT_EQ(skills[0]["files"][0]["mentioned_cli_versions"], base::JSON::parse(R"(["2026.12.1.10","2026.3.4.5"])"));
  EXPECT_EQ(skills[1]["exists"], true);
  EXPECT_EQ(skills[1]["symlink"], true);
  EXPECT_EQ(skills[1]["files"], base::JSON::array());
}

TEST(DoctorCollectTest, HookSettingsInstalledPartialUnreadableAndNotApplicable) {
  checkoutFixture f;
  base::Environment env = f.env();
  const std::string line = "'/bin/velmor' watch hook --agent 'claude' 2>/dev/null || printf '{}'";
  ASSERT_TRUE(hooks::Install(hooks::HookFile(f.home, "claude", env), line, "watch hook", false));
  f.write(f.home + "/.codex/hooks.json",
          R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"velmor watch hook --agent \"codex\" --dispatch"}]}]}})");
  f.write(f.home + "/.codex/config.toml", "velmor watch hook\n");
  f.write(f.root + "/.claude/settings.json", "{ not json velmor watch hook");
  f.write(f.root + "/.codex/hooks.json", std::string(1000000, '[') + std::string(1000000, ']'));

  base::JSON report = f.collect(env);
  EXPECT_EQ(report["hook_configs"].size(), 8u);
  const base::JSON& claude = hookEntry(report, "$HOME/.claude/settings.json");
  EXPECT_EQ(claude["installation"], "installed");
  EXPECT_EQ(claude["exists"], true);
  ASSERT_FALSE(claude["velmor_commands"].empty());
  EXPECT_EQ(claude["velmor_commands"][0]["agent_claude"], true);
  EXPECT_EQ(claude["velmor_commands"][0]["suppresses_stderr"], true);
  const base::JSON& codex = hookEntry(report, "$HOME/.codex/hooks.json");
  EXPECT_EQ(codex["installation"], "partial");
  EXPECT_EQ(codex["velmor_commands"][0]["agent_codex"], true);
  EXPECT_EQ(codex["velmor_commands"][0]["dispatch"], true);
  EXPECT_EQ(hookEntry(report, "$HOME/.codex/config.toml")["installation"], "not_applicable");
  EXPECT_EQ(hookEntry(report, "$HOME/.claude/settings.local.json")["installation"], "missing");
  EXPECT_EQ(hookEntry(report, "$HOME/.claude/settings.local.json")["exists"], false);
  EXPECT_EQ(hookEntry(report, "$REPO/.claude/settings.json")["installation"], "unreadable");
  EXPECT_EQ(hookEntry(report, "$REPO/.codex/hooks.json")["installation"], "unreadable");
  EXPECT_EQ(claude["activation"], "unverified");

  base::JSON withHomes = f.collect(env.With("CODEX_HOME", f.dir / "codex").With("CLAUDE_CONFIG_DIR", f.dir / "claude"));
  EXPECT_EQ(withHomes["hook_configs"].size(), 11u);
}

TEST(DoctorCollectTest, WatchRootsOnceEachWithStateProcessesAndThisCheckoutsEvents) {
  checkoutFixture f;
  const std::string profile = f.configDir + "/watch/default";
  const std::string runtime = profile + "/runtimes/2026.1.2.3";
  std::filesystem::create_directories(runtime);
  f.write(profile + "/config.json",
          R"({"version":1,"api_url":"https://api.example/x?t=1","profile":"default","directories":[")" + f.root +
              R"(","/elsewhere"],"repository_ids":"no","installation_id":"id-1","extra":"dropped"})");
  f.write(profile + "/paused.json", "{}");
  f.write(profile + "/process.json", R"({"pid":)" + std::to_string(::getpid()) + R"(,"session":"s","other":1})");
  f.write(runtime + "/process.json", R"({"pid":4294967295})");
  f.write(profile + "/heartbeat.json", R"("2026-01-01T00:00:00Z")");
  f.write(runtime + "/heartbeat.json", R"({"not":"text"})");
  f.write(watch::StatePath(profile, f.root),
          R"({"agent":"codex","RequestedAt":"t","Owner":{"session":"s1","turn":"t1","x":1},)"
          R"("Conflict":{"Reason":"r","OtherOwner":{"session":"s2"}},)"
          R"("Active":{"tool-1":{"Started":"a","Owner":{"turn":"t"}},"tool-2":5},"Prompt":"secret prompt"})");
  f.write(watch::FeedPath(profile, f.root), R"({"ReviewID":"rv","URL":"https://svc.example/r/1?k=v","Extra":1})");
  // Hook events: one of this checkout, one of another, one without a
  // repository, one file that is not JSON.
  f.write(profile + "/hook-history/a.json",
          R"([{"At":"2026-01-02","Event":"Stop","Repository":")" + f.root + R"("},)"
          R"({"At":"2026-01-03","Event":"Stop","Repository":"/somewhere/else"},)"
          R"({"At":"2026-01-01","Event":"PreToolUse","Conflict":{"Reason":"c"}}, 7])");
  f.write(profile + "/hook-diagnostics/b.json", "{");
  f.write(profile + "/hook-diagnostics/c.txt", R"({"At":"z"})");
  // The same watch directory reached through a second configuration root.
  base::Environment env = f.env().With("XDG_CONFIG_HOME", f.home + "/.config").With("VELMOR_CONFIG_DIR", f.configDir);

  base::JSON roots = f.collect(env)["watch_roots"];
  ASSERT_EQ(roots.size(), 2u);
  const base::JSON& p = roots[0];
  EXPECT_EQ(p["path"], "$HOME/.config/velmor/watch/default");
  EXPECT_EQ(p["paused"], true);
  EXPECT_EQ(roots[1]["paused"], true);
  EXPECT_EQ(p["config"], base::JSON::parse(R"({"version":1,"api_url":"https://api.example/x","profile":"default",)"
                                            R"("installation_id":"id-1","approved_directory_count":2,)"
                                            R"("approved_repository_id_count":0,"exact_checkout_listed":true})"));
  EXPECT_EQ(p["process"]["pid_exists"], true);
  EXPECT_EQ(p["process"]["session"], "s");
  EXPECT_FALSE(p["process"].contains("other"));
  EXPECT_EQ(roots[1]["process"]["pid_exists"], false);
  EXPECT_EQ(p["heartbeat"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(roots[1]["heartbeat"], "");
  const base::JSON& state = p["state"];
  EXPECT_EQ(state["Agent"], "codex");
  EXPECT_EQ(state["Owner"], base::JSON::parse(R"({"session":"s1","turn":"t1"})"));
  EXPECT_EQ(state["Conflict"]["OtherOwner"], base::JSON::parse(R"({"session":"s2"})"));
  ASSERT_EQ(state["Active"].size(), 1u);
  EXPECT_EQ(state["Active"][0]["tool_id"], "tool-1");
  EXPECT_FALSE(state.contains("Prompt"));
  EXPECT_TRUE(roots[1]["state"]["Conflict"].is_null());
  EXPECT_EQ(p["review"]["URL"], "https://svc.example/r/1");
  EXPECT_FALSE(p["review"].contains("Extra"));
  const base::JSON& events = p["recent_hook_events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["At"], "2026-01-02");
  EXPECT_EQ(events[0]["Repository"], "$REPO");
  EXPECT_EQ(events[1]["Conflict"]["Reason"], "c");
  EXPECT_EQ(events[1]["Owner"], base::JSON::object());
}

}  // namespace collect_test
}  // namespace velmor::doctor
