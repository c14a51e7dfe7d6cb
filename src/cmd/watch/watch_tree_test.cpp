// The watch tree as the program assembles it, watch hypotheses, and the
// two pieces the background watcher takes from here.
#include "cmd/watch/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "cmd/root.h"
#include "cmd/watch/watch_output.h"
#include "git/root.h"
#include "sourcesnapshot/manifest.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "watch/config_json.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace watch_tree_test {

// A loopback address, so the cases do not depend on an outside service.
constexpr const char* kAPI = "http://127.0.0.1:9/api";

// Inspects the watch node by itself first, for its children and flags, then runs whole command
// lines through a root command to see the refusals.
TEST(WatchTree, ChildrenInOrderAndTheNodesOwnRules) {
  auto watch = newWatchCommand(base::Environment());
  std::vector<std::string> names;
  for (const cli::Command* c : watch->Commands()) names.push_back(c->Name());
  // The comparison covers order as well as names, so adding, removing or moving a subcommand means
  // changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"codex-policy", "add", "rm", "uninstall", "status", "revoke", "supervise", "managed", "hook", "agent", "diagnose", "hypotheses", "respond", "findings", "results", "notice-ack", "task"}));
  EXPECT_TRUE(watch->FindChild("hypotheses")->hidden);
  EXPECT_TRUE(watch->FindChild("respond")->hidden);
  EXPECT_TRUE(watch->FindChild("supervise")->hidden);
  // Equal pointers show that the second name is an alias of the same node and not a separate
  // command.
  EXPECT_EQ(watch->FindChild("agent-hook"), watch->FindChild("agent"));
  cli::Flag* config = watch->Flags().Lookup("config-stdin");
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->hidden);
  for (const char* flag : {"yes", "browser", "no-browser", "agent"}) EXPECT_NE(watch->Flags().Lookup(flag), nullptr) << flag;

  testing::CommandEnv env;
  env.WithAPIURL(kAPI);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The flag group message sorts by name, not by position: --yes --browser is reported as [browser
  // yes].
  const std::vector<Case> cases = {
      {{"watch", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"watch", "--yes", "--browser"},
       "if any flags in the group [browser no-browser yes] are set none of the others can be; [browser yes] were all set"},
      // Nothing approved yet: the command that approves is named.
      {{"watch", "."}, "upload approval is required; run npx @brastwick/velmor onboard"},
      {{"watch", "--config-stdin", "."}, "use a directory or stdin configuration, not both"},
      {{"watch", "status", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"watch", "revoke", "a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps flags parsed in one from counting as set in the next.
    auto root = NewRootCommand(env.Env());
    auto got = testing::ExecuteRoot(*root, c.args, env);
    EXPECT_EQ(got.status, 1) << c.args.back();
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
}

// Resolves the state directory and consent file for the same service and profile the commands run
// under, so that what a test writes there is what the command reads.
class WatchHypotheses : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.WithAPIURL(kAPI);
    auto where = watch::watchPaths(env_.Env(), kAPI, "default");
    // Stops the setup before where is dereferenced; a failed lookup would otherwise crash the next
    // line.
    ASSERT_TRUE(where);
    state_ = where->state;
    consent_ = where->consent;
  }
  // Builds a new root for each call but keeps env_, so a consent written by a test stays in force
  // for its later calls. in becomes the command's standard input.
  testing::Outcome Run(std::vector<std::string> args, std::string leaf = "hypotheses", std::string in = "[]") {
    auto root = NewRootCommand(env_.Env());
    std::vector<std::string> line = {"watch", leaf};
    line.insert(line.end(), args.begin(), args.end());
    return testing::ExecuteRoot(*root, line, env_, in);
  }
  testing::CommandEnv env_;
  std::string state_, consent_;
};

// Goes from the earliest refusal to the latest, so each message shows how far the command got:
// control key, state path, consent file, consent contents, and last the request.
TEST_F(WatchHypotheses, ChecksTheStateAndTheStoredConsentOnly) {
  // The live watcher's key never looks at the state or the consent.
  EXPECT_EQ(Run({"--control", "KEY", "--state", "/elsewhere"}).err, "valid control key required\n");
  // The path is compared as text: one trailing slash makes it a different state.
  EXPECT_EQ(Run({"--state", state_ + "/", "--request", "R"}).err, "invalid integration state\n");
  // No consent has been written yet, so the correct state path leads on to a missing file.
  auto missing = Run({"--state", state_, "--request", "R"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

  // An anonymous consent passes as well as a login's: the credential is
  // never consulted, only what the consent stores.
  const watch::Config valid{.Version = 1, .AccountKey = sourcesnapshot::Digest("anonymous"), .API = kAPI,
                            .Profile = "default", .ConsentedAt = base::Time::Unix(1'700'000'000)};
  struct Case {
    std::string name;
    std::function<void(watch::Config&)> change;
    std::string err;
  };
  const std::string unavailable = "integration authorization unavailable\n";
  // Each change spoils one field of an otherwise valid consent, and all four give the same
  // message. The last case changes nothing and fails later, at the request, which proves that the
  // unchanged consent is accepted and the others fail for their one field.
  const std::vector<Case> cases = {
      {"no account key", [](watch::Config& c) { c.AccountKey.clear(); }, unavailable},
      {"other service", [](watch::Config& c) { c.API += "/"; }, unavailable},
      {"other profile", [](watch::Config& c) { c.Profile = "work"; }, unavailable},
      {"no consent time", [](watch::Config& c) { c.ConsentedAt = {}; }, unavailable},
      {"consented", [](watch::Config&) {}, "invalid question request\n"},
  };
  for (const Case& c : cases) {
    watch::Config cfg = valid;
    c.change(cfg);
    ASSERT_TRUE(watch::Write(consent_, cfg));
    auto got = Run({"--state", state_, "--request", "R"});
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.out, "") << c.name;
  }
}

TEST_F(WatchHypotheses, RespondPrintsTheCheckedEnvelope) {
  // Runs before the consent is written, so the message shows that the state path is checked ahead
  // of it.
  EXPECT_EQ(Run({"--state", state_ + "/", "--session", "s1", "--request", "T"}, "respond").err,
            "invalid integration state\n");
  ASSERT_TRUE(watch::Write(consent_, watch::Config{.Version = 1, .AccountKey = sourcesnapshot::Digest("anonymous"),
                                                   .API = kAPI, .Profile = "default",
                                                   .ConsentedAt = base::Time::Unix(1'700'000'000)}));
  const std::vector<std::string> flags = {"--state", state_, "--session", "s1", "--request", "TOKEN"};
  // Item 2 comes before item 1 and has a null "agrees"; the output below must keep both the order
  // and the null, and take session and request from the flags.
  auto ok = Run(flags, "respond",
                R"([{"number":2,"status":"deferred","agrees":null,"reason":"needs a decision"},
                    {"number":1,"status":"fixed","agrees":true,"reason":"guarded"}])");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            R"({"pending_hook":true,"velmor_responses":{"session":"s1","request":"TOKEN","items":[)"
            R"({"number":2,"status":"deferred","agrees":null,"reason":"needs a decision"},)"
            R"({"number":1,"status":"fixed","agrees":true,"reason":"guarded"}]}})"
            "\n");
  struct Case {
    std::string in, err;
  };
  // In order: no items, an unknown key, an object in place of the array, "fixed" without
  // agreement, a status in the wrong case, and number 1 given twice. The duplicate's two items are
  // valid by themselves, so only the repetition can be at fault.
  const std::vector<Case> cases = {
      {"[]", "response request unavailable\n"},
      {R"([{"number":1,"status":"fixed","agrees":true,"reason":"r","extra":1}])", "invalid lead responses\n"},
      {R"({"number":1})", "invalid lead responses\n"},
      {R"([{"number":1,"status":"fixed","agrees":null,"reason":"r"}])", "fixed response requires agreement\n"},
      {R"([{"number":1,"status":"Fixed","agrees":true,"reason":"r"}])", "invalid response status\n"},
      {R"([{"number":1,"status":"deferred","agrees":null,"reason":"r"},{"number":1,"status":"deferred","agrees":null,"reason":"r"}])",
       "invalid lead response\n"},
  };
  for (const Case& c : cases) {
    auto got = Run(flags, "respond", c.in);
    EXPECT_EQ(got.status, 1) << c.in;
    // Compared whole, including the line feed, so extra output on the error stream fails the case
    // too.
    EXPECT_EQ(got.err, c.err) << c.in;
    EXPECT_EQ(got.out, "") << c.in;
  }
}

TEST(InitialWatchDirectories, AddsAnApprovedRootOnce) {
  const base::Context ctx = base::Context::Background();
  // Git variables inherited from the caller, such as GIT_DIR, could point the calls below at
  // another repository.
  const base::Environment env = base::Environment::FromEntries(base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_"));
  testing::gitrepo::Repo listed, byIdentity, unapproved;
  for (auto* r : {&listed, &byIdentity, &unapproved}) r->commitAll();
  // The temporary directory may be reached through a symbolic link, and the paths are compared as
  // strings, so both sides need the resolved form.
  auto canon = [](const testing::gitrepo::Repo& r) { return std::filesystem::canonical(r.root()).string(); };
  auto id = git::RepositoryIdentity(ctx, env, canon(byIdentity));
  ASSERT_TRUE(id);
  // One repository is approved by path, one by identity and one not at all. The second directory
  // need not exist, since configured entries are passed on unchecked.
  const watch::Config cfg{.Directories = {canon(listed), "/configured/elsewhere"}, .RepositoryIDs = {*id}};
  testing::TempDir outside;
  struct Case {
    std::string dir;
    std::vector<std::string> want;
  };
  // The first three leave the list alone for different reasons: no Git root, a root already listed
  // (the "/." resolves to it), and a root without approval. The fourth is allowed by its identity
  // and appended, which makes two entries three, with the configured ones still in front.
  const std::vector<Case> cases = {
      {outside.path(), cfg.Directories},
      {listed.root() + "/.", cfg.Directories},
      {unapproved.root(), cfg.Directories},
      {byIdentity.root(), {canon(listed), "/configured/elsewhere", canon(byIdentity)}},
  };
  for (const Case& c : cases) EXPECT_EQ(initialWatchDirectories(ctx, env, c.dir, cfg), c.want) << c.dir;
}

TEST(WatchOutput, WritesFromManyThreadsStayWhole) {
  std::ostringstream sink;
  watchOutput out(sink);
  // t must stay a single digit: each line is then 1 + 300 characters plus the line feed, and the
  // size check below relies on it. Ten threads are the most this allows.
  constexpr int kThreads = 8, kLines = 200;
  const std::string body(300, 'x');
  {
    // The jthreads join when this block ends, so sink is read after the last write has finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // Half write directly, half through a stream of their own over
      // the buffer, as the watcher's loops do.
      writers.emplace_back([&, t] {
        // The line feed belongs to the same string because the lock covers one write; sent
        // separately, another thread's line could land in between.
        const std::string line = std::to_string(t) + body + "\n";
        std::ostream own(&out);
        for (int i = 0; i < kLines; ++i) {
          if (t % 2 == 0) {
            ASSERT_TRUE(out.Write(line));
          } else {
            ASSERT_TRUE(own << line);
          }
        }
      });
    }
  }
  std::istringstream lines(sink.str());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Two interleaved lines would show up as a wrong length or as a digit inside the body.
    ASSERT_EQ(line.size(), body.size() + 1) << line.substr(0, 20);
    ASSERT_EQ(line.substr(1), body);
  }
  // 8 threads of 200 lines make 1600; the count catches lines that were lost whole, which the
  // checks in the loop cannot see.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace watch_tree_test
}  // namespace velmor::cmd
