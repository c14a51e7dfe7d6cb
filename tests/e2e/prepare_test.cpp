// velmor prepare through the built program in real checkouts: the answer
// without a skill wrapper, a new task with its base commit and session
// binding up to the update permission, bases git refuses, and a second
// prepare refused at once while another holds the setup scope or the
// wrapper's release lock. No test reaches the catalog: every road here
// stops before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "managed/session.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "watch/store.h"

namespace velmor::prepare_e2e {
namespace {

using testing::Outcome;

std::string line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A service nothing listens on: the best-effort status report finds no
// one, and nothing leaves the machine.
constexpr std::string_view kAPI = "http://127.0.0.1:9/api";

class PrepareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.WithAPIURL(std::string(kAPI));
    repo_.write("src/app.c", "int main(void) { return 0; }\n");
    repo_.commitAll("base");
  }

  void installWrapper() const {
    auto text = managed::BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, "project");
    ASSERT_TRUE(text) << text.error().message();
    repo_.write(std::string(managed::kAgentsBootstrapPath), *text);
  }

  using RunOptionsEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

  Outcome prepare(std::vector<std::string> args, RunOptionsEnv extra = {}) const {
    args.insert(args.begin(), "prepare");
    return env_.Run(args, {.dir = repo_.root(), .env = std::move(extra)});
  }

  std::string storeRoot() const { return env_.ConfigDir() + "/managed"; }

  std::vector<managed::Task> tasks() const {
    std::vector<managed::Task> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(storeRoot() + "/tasks", ec)) {
      auto t = managed::Store{.root = storeRoot()}.Load(e.path().stem().string());
      if (t) out.push_back(*t);
    }
    return out;
  }

  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
};

TEST_F(PrepareE2E, WithoutWrapperPrintsTheTwoKeyObjectAndCreatesNoTask) {
  Outcome o = prepare({"--prompt", "fix the bug"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            R"({"action":"Velmor is not configured here. Offer repository or personal setup only if the user wants to enable Velmor; do not install it automatically.","state":"not_configured"})"
            "\n");
  EXPECT_TRUE(tasks().empty());
}

TEST_F(PrepareE2E, NewTaskIsBasedOnHeadBoundToItsSessionAndAsksForUpdates) {
  installWrapper();
  const std::string head = line(repo_.git({"rev-parse", "HEAD"}));
  // A GIT_DIR of the caller's must not base the task on another repository.
  testing::gitrepo::Repo other;
  other.write("x", "x\n");
  other.commitAll("other");
  Outcome o = prepare({"--agent", "codex", "--session", "s-1", "--prompt", "fix the bug"},
                      {{"GIT_DIR", other.root() + "/.git"}});
  ASSERT_EQ(o.status, 0) << o.err;
  auto v = base::Parse(o.out);
  ASSERT_TRUE(v) << o.out;
  EXPECT_EQ((*v)["state"], "update_permission_required") << o.out;
  EXPECT_NE((*v)["action"].get<std::string>().find("resume with --allow-updates"), std::string::npos);

  std::vector<managed::Task> made = tasks();
  ASSERT_EQ(made.size(), 1u);
  const managed::Task& t = made[0];
  EXPECT_EQ(t.base, head);
  EXPECT_EQ(t.purpose, "coding");
  EXPECT_EQ(t.capabilities.session_id, "s-1");
  EXPECT_TRUE(t.capabilities.hooks);
  managed::SetupScope scope{.api = std::string(kAPI), .profile = "default", .agent = "codex", .root = t.repo};
  auto bound = managed::ReadSessionBinding(storeRoot(), managed::SessionKey(scope, "s-1"));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(*bound, t.handle);

  // The session owns an open task: a second coding task in it is refused,
  // and the refusal names the open one.
  Outcome second = prepare({"--agent", "codex", "--session", "s-1", "--prompt", "another"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("session already owns task " + t.handle), std::string::npos) << second.err;

  // Resuming keeps the baseline; --base with --task is refused before the store opens.
  Outcome rebased = prepare({"--task", t.handle, "--base", "HEAD"});
  EXPECT_EQ(rebased.status, 1);
  EXPECT_NE(rebased.err.find("an existing task keeps its original baseline"), std::string::npos) << rebased.err;
}

TEST_F(PrepareE2E, BaseNamingATreeOrAMissingObjectFails) {
  installWrapper();
  const std::string tree = line(repo_.git({"rev-parse", "HEAD^{tree}"}));
  for (const std::string& base : {tree, std::string(40, 'e'), std::string("nosuchref")}) {
    Outcome o = prepare({"--prompt", "fix", "--base", base});
    EXPECT_EQ(o.status, 1) << base << ": " << o.out;
    EXPECT_TRUE(o.out.empty()) << o.out;
    // The failing command and git's own words, not only its exit status.
    EXPECT_TRUE(o.err.starts_with("git rev-parse --verify --end-of-options " + base + "^{commit}: exit status 128 ("))
        << o.err;
    EXPECT_TRUE(o.err.ends_with("fatal: Needed a single revision)\n")) << o.err;
  }
}

TEST_F(PrepareE2E, SetupResumesThePendingTaskAndRacesFailAtOnce) {
  installWrapper();
  Outcome first = prepare({"--agent", "codex"});
  ASSERT_EQ(first.status, 0) << first.err;
  Outcome again = prepare({"--agent", "codex"});
  ASSERT_EQ(again.status, 0) << again.err;
  std::vector<managed::Task> made = tasks();
  ASSERT_EQ(made.size(), 1u) << "a setup without a prompt resumes the pending one";
  EXPECT_EQ(made[0].purpose, "setup");

  // Another prepare holding the scope's setup lock: refused at once.
  const std::string root = made[0].repo;
  auto setup = managed::TryLock(storeRoot(), "setup-" + base::Sha256Hex(watch::Key({kAPI, "default", "codex", root})));
  ASSERT_TRUE(setup) << setup.error().message();
  Outcome blocked = prepare({"--agent", "codex"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("in use by another command"), std::string::npos) << blocked.err;
  ASSERT_TRUE(setup->Close());

  // Another selection holding the wrapper's release lock: the selection
  // fails at once and says so in the result.
  auto release = managed::TryLock(storeRoot(), "release-" + base::Sha256Hex(made[0].bootstrap.path));
  ASSERT_TRUE(release) << release.error().message();
  Outcome selecting = prepare({"--task", made[0].handle, "--allow-updates"});
  ASSERT_EQ(selecting.status, 0) << selecting.err;
  auto v = base::Parse(selecting.out);
  ASSERT_TRUE(v) << selecting.out;
  EXPECT_EQ((*v)["state"], "software_unavailable") << selecting.out;
}

}  // namespace
}  // namespace velmor::prepare_e2e
