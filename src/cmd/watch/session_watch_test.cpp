// `watch [directory]` and `watch --config-stdin` through the command tree,
// with an installer state in a manager home, a real repository, the
// stand-in service and the watcher's real control socket.
#include "cmd/watch/session_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cmd/root.h"
#include "cmd/watch/watch_configuration.h"
#include "ferrowick/config_store.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/records.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace session_watch_test {

using namespace std::chrono_literals;

constexpr const char* kApproved = "2026-01-02T03:04:05Z";

TEST(WatchConfiguration, WrittenWithoutCredentialsAndReadFromTheFirstValueOnly) {
  watchConfiguration c;
  c.Watch.RequireHypotheses = true;
  c.Watch.ID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  c.Watch.ControlKey = std::string(64, 'a');
  c.Watch.Directory = "/work/repo";
  c.Watch.API = "https://service.test/api";
  c.Watch.Token = "secret-token";
  c.Watch.Agent = "claude";
  c.Watch.Request = ferrowick::WorkspaceUserRequest{.Prompt = "fix it", .SessionID = "s", .TurnID = "t"};
  c.ManagerHome = "/home/u/.local/share/velmor-node";
  const std::string written = encodeWatchConfiguration(c);
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
  EXPECT_NE(written.find(R"("api":"","token":"")"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');

  // What follows the first value is never looked at, however much of it
  // there is; keys the reader does not know are passed over.
  std::string sent = written;
  sent.insert(1, R"("from_a_newer_writer":{"x":[1]},)");
  std::istringstream in(sent + "} not json " + std::string(3 << 20, 'x'));
  auto read = readWatchConfiguration(in);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Watch.ID, c.Watch.ID);
  EXPECT_EQ(read->Watch.ControlKey, c.Watch.ControlKey);
  EXPECT_EQ(read->Watch.Directory, c.Watch.Directory);
  EXPECT_TRUE(read->Watch.RequireHypotheses);
  EXPECT_EQ(read->Watch.Agent, "claude");
  ASSERT_TRUE(read->Watch.Request);
  EXPECT_EQ(read->Watch.Request->Prompt, "fix it");
  EXPECT_EQ(read->ManagerHome, c.ManagerHome);
  EXPECT_EQ(read->Watch.Token, "");
  EXPECT_EQ(static_cast<size_t>(in.tellg()), kMaxWatchConfiguration);

  // A value that does not end within the bound is cut, and refused.
  std::istringstream huge(R"({"id":")" + std::string(kMaxWatchConfiguration, 'a') + R"("})");
  EXPECT_FALSE(readWatchConfiguration(huge));
}

class SessionWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    env_.Set("VELMOR_API_URL", std::nullopt);
    env_.Set("VELMOR_TOKEN", standin::kDefaultToken);
    manager_ = std::filesystem::canonical(env_.Home()).string() + "/manager";
    std::filesystem::create_directories(manager_);
    env_.Set("VELMOR_HOME", manager_);
    State(std::string(R"({"scope":"global","api":")") + srv_->BaseURL() + R"(","approvedAt":")" + kApproved + "\"}");
    repo_.write("main.go", "package main\n");
    repo_.commitAll();
    static std::atomic<int> counter{0};
    key_ = sessionwatch::Key("session-watch-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  }

  void State(const std::string& grants, const std::string& extra = "") {
    testing::WriteFile(manager_ + "/state.json", R"({"version":1,"api":")" + srv_->BaseURL() + "\"" + extra +
                                                     R"(,"grants":[)" + grants + "]}");
  }

  std::string Configuration(const std::string& directory, const std::string& id = "TURN") {
    watchConfiguration c;
    c.Watch.RequireHypotheses = true;
    c.Watch.ID = id;
    c.Watch.ControlKey = key_;
    c.Watch.Directory = directory;
    c.Watch.Agent = "claude";
    c.ManagerHome = manager_;
    return encodeWatchConfiguration(c);
  }

  testing::Outcome Run(std::vector<std::string> args, const std::string& in = "",
                       const base::Context& ctx = base::Context::Background()) {
    auto root = NewRootCommand(env_.Env());
    return testing::ExecuteRoot(*root, args, env_, in, ctx);
  }

  sessionwatch::Response Call(std::string_view op, std::chrono::milliseconds limit = 10s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    sessionwatch::Response reply;
    base::Status st = sessionwatch::Call(ctx, key_, sessionwatch::Request{.Operation = std::string(op)}, reply);
    cancel();
    EXPECT_TRUE(st) << op << ": " << st.error().message();
    return reply;
  }

  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  bool Available() { return sessionwatch::Available(base::Context::Background(), key_).first; }

  std::unique_ptr<standin::StandIn> srv_;
  testing::CommandEnv env_;
  testing::gitrepo::Repo repo_;
  std::string manager_, key_;
};

TEST_F(SessionWatch, RefusesConfigurationsItCannotServe) {
  const std::string dir = repo_.root();
  auto without = [&](const std::string& field) {
    std::string c = Configuration(dir);
    size_t at = c.find("\"" + field + "\":");
    size_t end = c.find(',', at);
    return c.erase(at, end - at + 1);
  };
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"watch", "--config-stdin", "."}, Configuration(dir), "use a directory or stdin configuration, not both"},
      {{"watch", "--config-stdin"}, without("id"), "invalid watch configuration"},
      {{"watch", "--config-stdin"}, Configuration("repo"), "invalid watch configuration"},
      {{"watch", "--config-stdin"}, "", "unexpected end of JSON input"},
      {{"watch", "--config-stdin", "--profile", "Work"}, Configuration(dir), "invalid credential profile"},
  };
  for (const Case& c : cases) {
    auto got = Run(c.args, c.in);
    EXPECT_EQ(got.status, 1) << c.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
  }
  // The foreground watcher names no agent, so a grant for one repository
  // and agent approves nothing.
  State(std::string(R"({"scope":"repository","api":")") + srv_->BaseURL() + R"(","repo":")" + dir +
        R"(","agents":["claude"],"approvedAt":")" + kApproved + "\"}");
  auto got = Run({"watch", dir});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find("upload approval is required for this service"), std::string::npos) << got.err;
}

TEST_F(SessionWatch, TheTokenComesFromTheFileTheStoreOrTheInstaller) {
  ferrowick::ConfigStore store;
  store.Path = env_.ConfigDir() + "/config.json";
  const std::string key = ferrowick::AuthKey(srv_->BaseURL(), "default");
  auto runs = [&](const std::string& in) { return Run({"watch", "--config-stdin"}, in); };
  struct Case {
    std::string name;
    std::optional<ferrowick::Auth> stored;
    std::string file;      // .velmor.env beside the repository
    std::string identity;  // the installer's token for the service
    std::string err;
  };
  const std::string expired = "2020-01-01T00:00:00Z";
  const std::vector<Case> cases = {
      {"expired", ferrowick::Auth{.Token = "old", .ExpiresAt = expired}, "VELMOR_TOKEN=\n", "",
       "saved account credentials have expired; run velmor --api-url '" + srv_->BaseURL() +
           "' --profile 'default' login --device, then start a new coding request"},
      {"missing", std::nullopt, "VELMOR_TOKEN=\n", "", "credentials are missing; run npx @brastwick/velmor onboard"},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(store.SetAuth(base::Context::Background(), key, *c.stored));
    }
    testing::WriteFile(repo_.path(".velmor.env"), c.file);
    auto got = runs(Configuration(repo_.root()));
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << c.name << ": " << got.err;
    (void)store.RemoveAuth(base::Context::Background(), key);  // the next case starts without one
  }
  const std::string managed = R"(,"managed":{"agents":["claude"]},"credentialDirs":{")" + srv_->BaseURL() + "\":\"" +
                              env_.ConfigDir() + "\"}";
  State(std::string(R"({"scope":"global","api":")") + srv_->BaseURL() + R"(","approvedAt":")" + kApproved + "\"}",
        managed);
  // A managed installation takes no token from the environment.
  auto got = runs(Configuration(repo_.root()));
  EXPECT_NE(got.err.find("managed Velmor credential missing"), std::string::npos) << got.err;
  ASSERT_TRUE(store.SetAuth(base::Context::Background(), key, {.Token = "old", .ExpiresAt = expired}));
  got = runs(Configuration(repo_.root()));
  EXPECT_NE(got.err.find("managed Velmor credential expired"), std::string::npos) << got.err;
}

// An empty VELMOR_TOKEN in the checkout's file hides the inherited token;
// the installer's identity for the service stands in for a stored login.
// The watcher's first call shows which token it took: the account lookup.
TEST_F(SessionWatch, AnEmptyTokenInTheFileFallsBackToTheInstallersIdentity) {
  testing::WriteFile(repo_.path(".velmor.env"), "VELMOR_TOKEN=\n");
  env_.Set("VELMOR_TOKEN", "inherited-token");
  State(std::string(R"({"scope":"global","api":")") + srv_->BaseURL() + R"(","approvedAt":")" + kApproved + "\"}",
        std::string(R"(,"identities":{")") + srv_->BaseURL() + "\":\"" + standin::kDefaultToken + "\"}");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  testing::Outcome got;
  std::thread watcher([&] { got = Run({"watch", repo_.root()}, "", ctx); });
  EXPECT_TRUE(Eventually([&] { return !srv_->Requests("/v1/auth/whoami").empty(); }));
  cancel();  // as SIGINT does: the watcher stops and the command returns
  watcher.join();
  EXPECT_EQ(got.status, 0) << got.err;
  auto asked = srv_->Requests("/v1/auth/whoami");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].BearerToken(), standin::kDefaultToken);
}

// The per-turn watcher serves the turn's socket; its replies carry the
// consent evidence, whose account the service is asked for once and in
// the background: a slow answer delays no reply.
TEST_F(SessionWatch, APerTurnWatcherServesItsSocketWithoutWaitingForTheAccount) {
  const auto slow = standin::Reply::JSON(200, R"({"id":"slow-account"})").WithDelay(3s);
  srv_->Script("GET", "/v1/auth/whoami", {slow, slow});
  const std::string config = Configuration(repo_.root());
  testing::Outcome got;
  std::atomic<bool> ended = false;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread watcher([&] {
    got = Run({"watch", "--config-stdin"}, config + "\ntrailing {garbage", ctx);
    ended = true;
  });
  // On every way out the watcher goes, as SIGINT makes it: a step that
  // failed on a loaded machine must not leave the join waiting for good.
  struct stop {
    std::thread& watcher;
    const base::Context::CancelFunc& cancel;
    ~stop() {
      cancel();
      watcher.join();
    }
  } stopping{watcher, cancel};
  ASSERT_TRUE(Eventually([&] { return Available(); }));

  // Well within the account lookup's delay.
  sessionwatch::Response first = Call(sessionwatch::operation::kResults, 2s);
  EXPECT_TRUE(first.Ready);
  EXPECT_EQ(first.API, srv_->BaseURL());
  std::optional<sessionwatch::ConsentEvidence> consent;
  EXPECT_TRUE(Eventually([&] {
    consent = Call(sessionwatch::operation::kResults).Consent;
    return consent.has_value();
  }));
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->Account, "slow-account");
  EXPECT_EQ(consent->Service, srv_->BaseURL());
  EXPECT_EQ(consent->Profile, "default");
  EXPECT_EQ(consent->CredentialDirectory, env_.ConfigDir());
  EXPECT_EQ(consent->Agent, "claude");
  EXPECT_TRUE(consent->AllRepositories);
  EXPECT_EQ(consent->Includes,
            (std::vector<std::string>{"repository_snapshots", "task_context", "finding_responses"}));
  EXPECT_EQ(srv_->Requests("/v1/auth/whoami").size(), 1u);

  // A second watcher for the turn finds the socket taken, in the words the
  // agent hook looks for.
  auto second = Run({"watch", "--config-stdin"}, config);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("address already in use"), std::string::npos) << second.err;

  // An uninstallation withdraws the evidence at the next reply.
  testing::WriteFile(manager_ + "/uninstalling.json", "{}");
  EXPECT_FALSE(Call(sessionwatch::operation::kResults).Consent);

  Call(sessionwatch::operation::kCancel);
  ASSERT_TRUE(Eventually([&] { return ended.load(); })) << "the cancel request did not end the watcher";
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_FALSE(std::filesystem::exists(sessionwatch::endpoint(key_)));
}

}  // namespace session_watch_test
}  // namespace velmor::cmd
