/*
 * Drives Install and writeManagedFiles against temporary homes and repositories and checks the
 * returned JSON or error text, the files on disk afterwards and the order of writes. User supplies
 * the environment; Recorder supplies steps whose hooks log each completed write and can change a
 * file just before its rename. RunInstall joins the two and turns either outcome into one string.
 * The log keeps writes that a later rollback undoes, so the failure tests compare it with the
 * disk.
 */
#include "managed/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "managed/instructions.h"
#include "managed/wrapper.h"
#include "publock/publock.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "http/http.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace install_test {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::gitrepo::Repo;

// The program's view of a test user: its home, its configuration (the
// managed store with the install lock) and git on the search path.
struct User {
  // Must stay the first member: home and env are initialized from it, in declaration order.
  TempDir dir;
  std::string home = dir / "home";
  base::Environment env = base::Environment::FromEntries(
      {"HOME=" + home, "VELMOR_CONFIG_DIR=" + (dir / "config"), "PATH=/usr/local/bin:/usr/bin:/bin"});
  User() { fs::create_directories(home); }
};

// Counts the files written and lets a test act just before a rename.
struct Recorder {
  // Absolute paths in the order written, including files that a rollback removes afterwards.
  std::vector<std::string> written;
  std::function<void(const std::string&)> before;
  // The hooks capture this, so the Recorder must stay in place for as long as the returned steps
  // are used.
  InstallSteps Steps() {
    InstallSteps steps;
    steps.fetch_catalog = [](const base::Context&) -> base::Result<Catalog> {
      ADD_FAILURE() << "the catalog is fetched only for --runtime";
      return base::Fail("no catalog");
    };
    steps.hooks.wrote = [this](const std::string& p) { written.push_back(p); };
    steps.hooks.before_rename = [this](const std::string& p) {
      if (before) before(p);
    };
    return steps;
  }
};

std::string Text(const Policy& p, std::string_view scope) { return BootstrapTextForScope(p, scope).value(); }
// The policy that a default InstallRequest leads to, so its text is what a plain Install should
// write.
const Policy kStable{.bootstrap_protocol = 2, .update_policy = "stable"};

// Uses lstat, so a dangling link still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A success is a JSON object and starts with a brace, so a leading "error" is enough to tell a
// failure.
std::string RunInstall(const User& u, const InstallRequest& r, Recorder& rec) {
  auto out = Install(base::Context::Background(), u.env, r, rec.Steps());
  if (!out) return "error: " + out.error().message();
  return *out;
}

TEST(Install, FreshRepositoryThenRepeatThenOtherPolicy) {
  User u;
  Repo repo;
  // Installing from a subdirectory shows that files land at the root git reports, not at the path
  // given.
  fs::create_directories(repo.path("sub"));
  Recorder rec;
  const std::string out = RunInstall(u, {.repo = repo.path("sub")}, rec);
  // The two wrappers come first and the instruction files are appended after them; the JSON and
  // the write log must both follow this order.
  const std::vector<std::string> paths = {repo.path(".agents/skills/velmor-review/SKILL.md"),
                                          repo.path(".claude/skills/velmor-review/SKILL.md"),
                                          repo.path("AGENTS.md"), repo.path("CLAUDE.md")};
  base::JSON want = base::JSON::object();
  want["next"] =
      "Run velmor prepare in the target checkout. After repository approval, configure the active agent hooks "
      "through its normal trust controls. For team installation, include every returned path in the initial setup "
      "PR. Repository instructions distribute onboarding; each developer configures only their active agent.";
  want["paths"] = paths;
  want["state"] = "bootstrap_installed";
  EXPECT_EQ(out, base::Write(want));
  EXPECT_EQ(rec.written, paths);
  EXPECT_EQ(ReadFile(paths[0]), Text(kStable, kProjectScope));
  EXPECT_EQ(ReadFile(paths[1]), Text(kStable, kProjectScope));
  EXPECT_EQ(ReadFile(paths[2]), DiscoveryBlock("AGENTS.md") + "\n");
  EXPECT_TRUE(ReadFile(paths[3]).starts_with("@AGENTS.md"));
  struct stat st;
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  // A file that did not exist gets 0644; the mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same flags again: nothing written, the same answer.
  rec.written.clear();
  // The answer is equal although nothing is written, because "paths" lists the whole set and not
  // just the changes.
  EXPECT_EQ(RunInstall(u, {.repo = repo.root()}, rec), out);
  EXPECT_TRUE(rec.written.empty());

  // Replacing a different wrapper is an upgrade, not an installation.
  EXPECT_EQ(RunInstall(u, {.repo = repo.root(), .policy = "delayed", .delay_hours = 24}, rec),
            "error: existing bootstrap differs at " + paths[0] +
                "; inspect it with velmor bootstrap status before offering an upgrade");
  // delay_hours stays 0 here, which policy validation refuses before any file is looked at, so the
  // error differs from the one above.
  EXPECT_EQ(RunInstall(u, {.repo = repo.root(), .policy = "delayed"}, rec),
            "error: delayed policy requires delay-hours between 1 and 8760");
  EXPECT_TRUE(rec.written.empty());
}

TEST(Install, CommittedWrapperAndLinkedWorktree) {
  User u;
  Repo repo;
  // Only this wrapper is committed, so it is the only file of the set that a new worktree checks
  // out.
  repo.write(".agents/skills/velmor-review/SKILL.md", Text(kStable, kProjectScope), 0644);
  repo.commitAll();
  repo.write(".claude/skills/velmor-review/SKILL.md", Text(kStable, kProjectScope), 0644);  // untracked
  const std::string linked = repo.tmp() + "/linked";
  repo.git({"worktree", "add", "-q", linked});
  Recorder rec;
  ASSERT_FALSE(RunInstall(u, {.repo = repo.root()}, rec).starts_with("error"));
  // Both wrappers already hold the desired text, so writeOne returns before its hook and only the
  // instruction files are logged.
  EXPECT_EQ(rec.written, (std::vector<std::string>{repo.path("AGENTS.md"), repo.path("CLAUDE.md")}));

  // The linked worktree is a target of its own: its committed wrapper is
  // kept, the rest lands there and not in the main checkout.
  rec.written.clear();
  ASSERT_FALSE(RunInstall(u, {.repo = linked}, rec).starts_with("error"));
  EXPECT_EQ(rec.written, (std::vector<std::string>{linked + "/.claude/skills/velmor-review/SKILL.md",
                                                   linked + "/AGENTS.md", linked + "/CLAUDE.md"}));
}

TEST(Install, PersonalScopeKeepsTheUsersMetadata) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own openai.yaml" : "no openai.yaml");
    User u;
    const std::string meta = u.home + "/.agents/skills/velmor-review/agents/openai.yaml";
    // Differs from the default in value and carries a comment, so both a reset and a reformatting
    // of the file would show.
    const std::string mine = "policy:\n  allow_implicit_invocation: false # mine\n";
    if (own) {
      fs::create_directories(fs::path(meta).parent_path());
      testing::WriteFile(meta, mine, 0640);
    }
    Recorder rec;
    // The repo path does not exist, which proves that personal scope never asks git for a root.
    const std::string out = RunInstall(u, {.personal = true, .repo = "/nonexistent"}, rec);
    ASSERT_FALSE(out.starts_with("error")) << out;
    EXPECT_EQ(ReadFile(u.home + "/.claude/skills/velmor-review/SKILL.md"), Text(kStable, kPersonalScope));
    EXPECT_EQ(ReadFile(meta), own ? mine : "policy:\n  allow_implicit_invocation: true\n");
    // An existing openai.yaml is its own desired content and is skipped, leaving the two wrappers;
    // without one the default is written as a third file. Personal scope adds no AGENTS.md or
    // CLAUDE.md.
    EXPECT_EQ(rec.written.size(), own ? 2u : 3u);
    EXPECT_EQ(base::Parse(out).value()["paths"].size(), 3u);
  }
}

// Something other than a file where a wrapper or the metadata goes is
// refused before anything is written; a FIFO is not waited on.
TEST(Install, RefusesWhatIsNoRegularFile) {
  struct Case {
    std::string rel;
    bool personal;
    // Puts the obstacle at the path. It returns void because the ASSERT macros need that of the
    // function they stand in.
    std::function<void(const std::string&)> put;
    std::string refusal;
  };
  // The wrappers are refused by Install's own check loop, the metadata already while
  // managedBootstrapFiles builds the set, hence the two different texts.
  const std::vector<Case> cases = {
      {".claude/skills/velmor-review/SKILL.md", false, [](const std::string& p) { fs::create_directories(p); },
       "bootstrap destination is not a regular file"},
      {".agents/skills/velmor-review/SKILL.md", false,
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "bootstrap destination is not a regular file"},
      {".agents/skills/velmor-review/agents/openai.yaml", true,
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "skill configuration is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    User u;
    Repo repo;
    const std::string root = c.personal ? u.home : repo.root();
    const std::string path = root + "/" + c.rel;
    // Only the parent is made here, as mkfifo needs it and the last component must be left for
    // put.
    fs::create_directories(fs::path(path).parent_path());
    c.put(path);
    Recorder rec;
    EXPECT_EQ(RunInstall(u, {.personal = c.personal, .repo = repo.root()}, rec), "error: " + c.refusal + ": " + path);
    EXPECT_TRUE(rec.written.empty());
  }
}

TEST(Install, PersonalWrapperOfTheSkillsInstaller) {
  User u;
  const std::string wrapper = u.home + "/.agents/skills/velmor-review/SKILL.md";
  fs::create_directories(fs::path(wrapper).parent_path());
  // The wrapper's policy must equal the requested one, since ManagedBySkillsInstaller compares the
  // two before it gives way.
  testing::WriteFile(wrapper, Text(kStable, kPersonalScope), 0644);
  testing::WriteFile(u.home + "/.agents/.skill-lock.json",
                     R"({"version":3,"skills":{"velmor-review":{"source":"velmor/skills","sourceType":"github"}}})");
  Recorder rec;
  auto out = base::Parse(RunInstall(u, {.personal = true}, rec));
  ASSERT_TRUE(out);
  // An empty set still counts as installed: there is nothing to write, and the .claude wrapper is
  // left out as well.
  EXPECT_EQ((*out)["paths"], base::JSON::array());
  EXPECT_EQ((*out)["state"], "bootstrap_installed");
  EXPECT_TRUE(rec.written.empty());
  EXPECT_FALSE(Exists(u.home + "/.claude/skills/velmor-review/SKILL.md"));
  // The installed wrapper says stable, so asking for manual is an error rather than another empty
  // set.
  EXPECT_EQ(RunInstall(u, {.personal = true, .policy = "manual"}, rec),
            "error: npx-managed skill policy differs from the requested installation policy");
}

TEST(Install, LinkedSkillsDirectoryRollsBackTheFirstWrapper) {
  User u;
  Repo repo;
  fs::create_directories(repo.tmp() + "/elsewhere");
  // A real .claude directory puts the link at the second component, so openParent passes i = 0,
  // fails at i = 1 and names ".claude/skills". The earlier check in Install does not object,
  // because through the link it merely finds no SKILL.md.
  fs::create_directories(repo.path(".claude"));
  repo.symlink(repo.tmp() + "/elsewhere", ".claude/skills");
  Recorder rec;
  EXPECT_EQ(RunInstall(u, {.repo = repo.root()}, rec), "error: bootstrap parent is not a regular directory: .claude/skills");
  // The log holds the first wrapper although it is gone from disk: it was written, then removed
  // when the second path failed.
  EXPECT_EQ(rec.written, std::vector<std::string>{repo.path(".agents/skills/velmor-review/SKILL.md")});
  EXPECT_FALSE(Exists(repo.path(".agents/skills/velmor-review/SKILL.md")));
  EXPECT_TRUE(fs::is_empty(repo.tmp() + "/elsewhere"));
  EXPECT_FALSE(Exists(repo.path("AGENTS.md")));
}

TEST(Install, EditorChangeBeforeTheRenameIsNotLost) {
  User u;
  Repo repo;
  // Mode 0600 differs from the 0644 of new files, so a replacement that lost the mode would show
  // below.
  repo.write("AGENTS.md", "# Team notes\n", 0600);
  repo.write("CLAUDE.md", "# Claude notes\n", 0644);
  Recorder rec;
  // Runs inside last_check before the file is read again, so the edit falls between the first look
  // and the rename.
  rec.before = [&](const std::string& p) {
    if (p == repo.path("CLAUDE.md")) testing::WriteFile(p, "# Claude notes, edited\n", 0644);
  };
  EXPECT_EQ(RunInstall(u, {.repo = repo.root()}, rec), "error: bootstrap content changed during installation");
  // Two wrappers and AGENTS.md were written; CLAUDE.md failed before its rename, so it is neither
  // logged nor touched by the rollback.
  EXPECT_EQ(rec.written.size(), 3u);
  // Everything the run replaced is back, the editor's text is kept.
  EXPECT_EQ(ReadFile(repo.path("AGENTS.md")), "# Team notes\n");
  EXPECT_EQ(ReadFile(repo.path("CLAUDE.md")), "# Claude notes, edited\n");
  EXPECT_FALSE(Exists(repo.path(".agents/skills/velmor-review/SKILL.md")));
  EXPECT_FALSE(Exists(repo.path(".claude/skills/velmor-review/SKILL.md")));
  // Looks for staged files left in the root, where both instruction files are replaced.
  for (const auto& e : fs::directory_iterator(repo.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmor-")) << e.path();
  }

  // Without the editor the same run succeeds and keeps the file's mode,
  // and, run as root, its owner and group.
  const bool root = ::geteuid() == 0;
  // Changing the owner needs root. Id 1000 differs from the id the test then runs under, so a lost
  // owner would be noticed.
  if (root) {
    ASSERT_EQ(::chown(repo.path("AGENTS.md").c_str(), 1000, 1000), 0);
  }
  rec.before = nullptr;
  ASSERT_FALSE(RunInstall(u, {.repo = repo.root()}, rec).starts_with("error"));
  struct stat st;
  ASSERT_EQ(::stat(repo.path("AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }
  // The discovery text is added to the user's notes, which stay at the front.
  EXPECT_TRUE(ReadFile(repo.path("AGENTS.md")).starts_with("# Team notes\n"));
}

// The signed catalog and the release come from the stand-in's downloads
// endpoint; the withdrawn pin is refused before any wrapper is written.
TEST(Install, RuntimeFromTheSignedCatalog) {
  User u;
  Repo repo;
  auto srv = standin::StandIn::Start();
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string exe = "#!/bin/sh\necho release\n";
  standin::PublishRelease(**srv, "2026.12.1.1", exe, {.withdrawn = true});
  standin::PublishRelease(**srv, "2026.12.2.1", exe);
  Recorder rec;
  // A copy whose hooks still log into rec; the catalog step must be replaced, as the default one
  // fails the test.
  InstallSteps steps = rec.Steps();
  const CatalogSource source{standin::DownloadsURL(**srv), standin::CatalogKey(**srv)};
  steps.fetch_catalog = [source](const base::Context& ctx) {
    return FetchCatalog(ctx, http::Client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)}),
                        source);
  };
  steps.updater.base_url = standin::DownloadsURL(**srv);
  // Accepts whatever release it is given, so the result does not depend on probing the published
  // script.
  steps.updater.supports = [](const base::Context&, const selfupdate::Verified&) { return base::Ok(); };

  // InstallRuntime runs before writeManagedFiles, so the refused pin leaves not even an .agents
  // directory behind.
  auto withdrawn = Install(base::Context::Background(), u.env,
                           {.runtime = true, .repo = repo.root(), .policy = "pinned", .version = "2026.12.1.1"}, steps);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().message(), "no compatible release satisfies the upgrade policy");
  EXPECT_TRUE(rec.written.empty());
  EXPECT_FALSE(Exists(repo.path(".agents")));

  // With the first release withdrawn, the stable policy can only select 2026.12.2.1, which must
  // end up both in its own versions directory and behind the launcher.
  auto out = Install(base::Context::Background(), u.env, {.runtime = true, .repo = repo.root()}, steps);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(ReadFile(u.home + "/.local/share/velmor/versions/2026.12.2.1/velmor"), exe);
  EXPECT_EQ(ReadFile(u.home + "/.local/bin/velmor"), exe) << "the shared launcher runs it";
  EXPECT_EQ(rec.written.size(), 4u);
}

// writeManagedFiles on its own: what it finds at a path just before the
// write decides.
TEST(WriteManagedFiles, RefusesWhatItDidNotExpect) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> put;
    // Whether the set names "old\n" as the content that the second path may be replaced from.
    bool expected;
    std::string error;
  };
  // The last two cases are opposites: in one an entry exists but the file holds something else, in
  // the other the file holds "old\n" but no entry permits replacing it.
  const std::vector<Case> cases = {
      {"expected file missing", [](const std::string&) {}, true, "bootstrap disappeared during upgrade"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false,
       "bootstrap destination changed"},
      {"other content", [](const std::string& p) { testing::WriteFile(p, "someone else's\n"); }, true,
       "bootstrap content changed during installation"},
      {"unexpected content", [](const std::string& p) { testing::WriteFile(p, "old\n"); }, false,
       "bootstrap content changed during installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    const std::string root = u.dir / "root";
    fs::create_directories(root + "/d");
    ManagedFileSet set;
    // The order matters: the first path is created before the second one fails, so there is
    // something to roll back.
    set.paths = {root + "/first", root + "/d/second"};
    set.desired = {{set.paths[0], "one\n"}, {set.paths[1], "two\n"}};
    if (c.expected) set.expected[set.paths[1]] = "old\n";
    c.put(set.paths[1]);
    auto st = writeManagedFiles(u.env, root, set);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(Exists(set.paths[0])) << "the created first file is rolled back";
  }
}

TEST(WriteManagedFiles, SecondWriterOfOneRootFailsAtOnce) {
  User u;
  const std::string root = u.dir / "root";
  fs::create_directories(root);
  ManagedFileSet set;
  set.paths = {root + "/a"};
  set.desired = {{set.paths[0], "a\n"}};
  // Stays empty if the hook never runs, which the has_value check would reveal.
  std::optional<base::Status> second;
  ManagedWriteHooks hooks;
  // Called while the outer call holds the install lock of this root. The inner call passes no
  // hooks, so it cannot recurse, and it must fail rather than wait, since the outer call cannot go
  // on until it returns.
  hooks.before_rename = [&](const std::string&) { second = writeManagedFiles(u.env, root, set); };
  ASSERT_TRUE(writeManagedFiles(u.env, root, set, hooks));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  // Busy tells a held lock apart from other failures of the inner call.
  EXPECT_TRUE(publock::Busy(second->error())) << second->error().message();
  EXPECT_EQ(ReadFile(set.paths[0]), "a\n");
}

}  // namespace install_test
}  // namespace velmor::managed
