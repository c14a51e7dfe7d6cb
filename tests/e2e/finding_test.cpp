// finding get and finding ls through the built executable against the
// stand-in service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "e2e/run_to_end.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "standin/findings.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor {
namespace {

using testing::Outcome;

// SetUp registers an account with the service but leaves the user signed out. Tests call login()
// when they need credentials, then run() for the command, and compare its output with the requests
// the service recorded.
class FindingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    base_ = srv_->BaseURL();
    configDir_ = home_ / "config";
    ASSERT_EQ(::mkdir(configDir_.c_str(), 0700), 0);
    standin::Account a;
    a.ID = "acct_finding";
    a.Email = "f@standin.test";
    a.Team = standin::StandInTeam{"team_demo", "Demo", "demo"};
    // Has to equal the token that login() stores, or the service would not know the caller.
    a.Token = "finding-token";
    standin::AddAccount(*srv_, a);
  }

  // Writes the credentials straight into the configuration file instead of going through the login
  // command. They are keyed by service URL and profile, so run() has to pass the same base_.
  void login() {
    ferrowick::ConfigStore store;
    store.Path = configDir_ + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(base_, "default"), {.Token = "finding-token"}));
  }

  Outcome run(std::vector<std::string> args) {
    base::Command c;
    c.argv = {VELMOR_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // The whole environment is listed here, so settings of the person running the tests cannot
    // leak in.
    c.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "VELMOR_CONFIG_DIR=" + configDir_,
             "VELMOR_API_URL=" + base_};
    return e2e::RunToEnd(std::move(c));
  }

  testing::TempDir home_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string base_;
  std::string configDir_;
};

TEST_F(FindingE2E, ListUsesTheSoleProjectAndBlanksControls) {
  login();
  // The repository name holds a tab, an escape sequence and a two-byte C1 control. In the table
  // the tab and the escape byte each become a space, while the harmless rest, "[2J", stays as
  // text.
  standin::AddFinding(*srv_, {std::string(64, 'c'), "demo", "evil\trepo\x1b[2J\xc2\x9b", 7, "z", "# no newline"});
  auto r = run({"finding", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ids = standin::DemoFindingIDs();
  // Columns are as wide as their longest cell plus two spaces: a 64-character ID makes 66, hence
  // "ID" and 64 spaces.
  std::string want = "ID" + std::string(64, ' ') + "REPOSITORY               PR  ZIRUVOVOD\n" + ids[0] +
                     "  github.com/standin/demo  12  standin/null-deref\n" + ids[1] +
                     "  github.com/standin/demo  14  standin/sql-injection\n" + std::string(64, 'c') +
                     "  evil repo [2J            7   z\n";
  EXPECT_EQ(r.out, want);
  // The project was not given on the command line; it was filled in because the account has just
  // one.
  EXPECT_EQ(srv_->Requests("/v1/findings").back().RawQuery, "limit=50&offset=0&project=demo");

  r = run({"finding", "ls", "--project", "nothing-here"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(FindingE2E, GetPrintsTheMarkdownAsReceived) {
  login();
  standin::AddFinding(*srv_, {std::string(64, 'd'), "demo", "r", 1, "z", "# Title\n\x1b[2Jhidden"});
  // Forgets earlier requests so that the whoami check below speaks of this command alone.
  srv_->ClearRequests();
  auto r = run({"finding", "get", std::string(64, 'd')});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# Title\n\x1b[2Jhidden");  // a pipe gets the bytes unchanged
  EXPECT_TRUE(srv_->Requests("/v1/auth/whoami").empty());
  EXPECT_EQ(srv_->Requests("/v1/findings/" + std::string(64, 'd') + "/detail").back().RawQuery, "");

  auto ids = standin::DemoFindingIDs();
  // A 7-character prefix is sent with the project, whereas the full ID above went without one and
  // needed no account lookup.
  r = run({"finding", "get", ids[0].substr(0, 7)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "# Possible null dereference\n\n`user` may be null in `greet`.\n");
  EXPECT_EQ(srv_->Requests("/v1/findings/" + ids[0].substr(0, 7) + "/detail").back().RawQuery, "project=demo");
}

TEST_F(FindingE2E, Refusals) {
  // Runs before login() on purpose: the complaint is about the limit, not the missing login, so
  // arguments are checked first.
  auto r = run({"finding", "ls", "--limit", "0"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("limit must be between 1 and 200 and offset must be non-negative"), std::string::npos) << r.err;
  r = run({"finding", "ls"});
  EXPECT_NE(r.err.find("not logged in for profile \"default\"; run velmor --profile default login"), std::string::npos)
      << r.err;
  login();
  r = run({"finding", "get", "ABCDEF1"});
  EXPECT_NE(r.err.find("invalid finding ID: use the ID from the Velmor review comment"), std::string::npos) << r.err;
  r = run({"finding", "get"});
  EXPECT_NE(r.err.find("accepts 1 arg(s), received 0"), std::string::npos) << r.err;
  // None of the refused list commands got as far as asking the service.
  EXPECT_TRUE(srv_->Requests("/v1/findings").empty());
  r = run({"--help"});
  EXPECT_NE(r.out.find("finding"), std::string::npos);
}

}  // namespace
}  // namespace velmor
