// whoami through the built executable against the stand-in service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor {
namespace {

using testing::Outcome;

class WhoamiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    base_ = srv_->BaseURL();
    env_.WithAPIURL(base_);
    configDir_ = env_.ConfigDir();

    // The only account added here. A login with its token is answered with these details, while
    // the revoked token used further down belongs to nobody.
    standin::Account a;
    a.ID = "acct_e2e";
    a.Email = "e2e@standin.test";
    a.Name = "E2E Dev";
    a.Team = standin::StandInTeam{"team_1", "Core", "core"};
    a.Token = "e2e-token";
    standin::AddAccount(*srv_, a);
  }

  // Writes straight to the configuration file, without going through a login command. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  void StoreLogin(const std::string& profile, ferrowick::Auth auth) {
    ferrowick::ConfigStore store;
    store.Path = configDir_ + "/config.json";
    auto st = store.SetAuth(base::Context::Background(), ferrowick::AuthKey(base_, profile), auth);
    ASSERT_TRUE(st) << st.error().message();
  }

  Outcome Run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    return env_.Run(args, {.env = std::move(env)});
  }

  // Counts from the start of the service, so zero means that no earlier run in the same test has
  // asked either.
  size_t WhoamiRequests() const { return srv_->Requests("/v1/auth/whoami").size(); }

  testing::CommandEnv env_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string base_;
  std::string configDir_;
};

TEST_F(WhoamiE2E, WithoutALoginReportsAnonymousUse) {
  auto text = Run({"whoami"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: default\nService: " + base_ +
                          "\nYou're using Velmor without an account.\n"
                          "Scrutin is available; log in to use Deep review.\n");

  auto json = Run({"whoami", "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"schemaVersion\":1,\"command\":\"whoami\",\"data\":{\"profile\":\"default\",\"service\":\"" +
                          base_ + "\",\"status\":\"anonymous\"}}\n");

  // An anonymous review token is no login either, and is never sent.
  StoreLogin("default", {.Token = "velmor_anon_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  auto anon = Run({"whoami"});
  EXPECT_EQ(anon.status, 0) << anon.err;
  EXPECT_NE(anon.out.find("without an account"), std::string::npos);
  // Covers the three runs above: neither output form asks the service, and the stored anonymous
  // token does not change that.
  EXPECT_EQ(WhoamiRequests(), 0u);
}

TEST_F(WhoamiE2E, ShowsTheAccountOfTheSelectedProfile) {
  StoreLogin("work", {.Token = "e2e-token", .ExpiresAt = "2099-01-01T00:00:00Z"});

  // The name is folded to lower case before the lookup: the login was stored as work, Work finds
  // it, and the output shows work.
  auto text = Run({"--profile", "Work", "whoami"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: work\nService: " + base_ +
                          "\nSigned in as E2E Dev <e2e@standin.test>.\n"
                          "Account type: user\nTeam: Core\nPlan: team (active)\n"
                          "Login expires: 2099-01-01T00:00:00Z\n");

  // This time the profile is chosen by the variable instead of the option, and must lead to the
  // same login.
  auto json = Run({"whoami", "--format", "json"}, {{"VELMOR_PROFILE", "work"}});
  EXPECT_EQ(json.status, 0) << json.err;
  // The same object is expected three times: as the team, as the only entry of teams and as the
  // organization.
  const std::string team = "{\"id\":\"team_1\",\"name\":\"Core\",\"slug\":\"core\"}";
  EXPECT_EQ(json.out, "{\"schemaVersion\":1,\"command\":\"whoami\",\"data\":{\"profile\":\"work\",\"service\":\"" +
                          base_ +
                          "\",\"status\":\"authenticated\",\"account\":{\"type\":\"user\",\"scopes\":[\"cli\"],"
                          "\"id\":\"acct_e2e\",\"name\":\"E2E Dev\",\"email\":\"e2e@standin.test\","
                          "\"email_address\":\"e2e@standin.test\",\"team\":" +
                          team + ",\"teams\":[" + team + "],\"organization\":" + team +
                          ",\"subscription\":{\"name\":\"Stand-in\",\"plan\":\"team\",\"status\":\"active\"}},"
                          "\"expires_at\":\"2099-01-01T00:00:00Z\"}}\n");

  auto reqs = srv_->Requests("/v1/auth/whoami");
  // One request for each run, whatever the output format.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].BearerToken(), "e2e-token");
}

TEST_F(WhoamiE2E, FailuresReachTheUserWithStatusOne) {
  // An expired login is reported without asking the service.
  StoreLogin("old", {.Token = "e2e-token", .ExpiresAt = "2020-01-01T00:00:00Z"});
  auto expired = Run({"whoami", "--profile", "old"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.out, "");
  EXPECT_EQ(expired.err, "login for profile \"old\" has expired; run velmor login --profile old\n");
  EXPECT_EQ(WhoamiRequests(), 0u);

  // An expiry that is no timestamp gets a message of its own and is treated as neither valid nor
  // expired.
  StoreLogin("bad", {.Token = "e2e-token", .ExpiresAt = "tomorrow"});
  auto malformed = Run({"whoami", "--profile", "bad"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.err, "profile \"bad\" has an invalid login expiration; log in again\n");

  StoreLogin("default", {.Token = "e2e-token"});
  // One reply is scripted and this run takes it, so the revoked token below meets the service's
  // ordinary answer.
  srv_->Script("GET", "/v1/auth/whoami", {standin::Reply::JSON(500, "{\"error\":\"access_denied\"}")});
  auto failed = Run({"whoami"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // The message joins the profile and the address with the HTTP status, the error field of the
  // body and advice on what to do next.
  EXPECT_EQ(failed.err, "could not verify account for profile \"default\" at " + base_ +
                            ": request failed: 500 Internal Server Error: access_denied; the service could not "
                            "complete this request; retry after it recovers and do not report the review as "
                            "complete\n");

  // Replaces the login of the same profile. The service's refusal of an unknown token reaches the
  // user as not being logged in.
  StoreLogin("default", {.Token = "revoked-token"});
  auto revoked = Run({"whoami"});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.err, "could not verify account for profile \"default\" at " + base_ +
                             ": not logged in; run velmor login\n");

  // The revoked login is still stored, so getting this message shows that the format is checked
  // before the service is asked.
  auto format = Run({"whoami", "--format", "yaml"});
  EXPECT_EQ(format.status, 1);
  EXPECT_EQ(format.err, "--format must be text or json\n");
}

TEST_F(WhoamiE2E, SettingsAndProfileErrorsStopTheCommand) {
  auto profile = Run({"whoami"}, {{"VELMOR_PROFILE", "not valid"}});
  EXPECT_EQ(profile.status, 1);
  EXPECT_EQ(profile.err, "profile must contain only letters, digits, underscores, or hyphens\n");

  // A repeated key is refused instead of letting one of the two win, and the line given is that of
  // the second.
  testing::WriteFile(configDir_ + "/settings.yaml", "profile: a\nprofile: b\n");
  auto settings = Run({"whoami"});
  EXPECT_EQ(settings.status, 1);
  EXPECT_EQ(settings.err, "read settings: yaml: line 2: duplicate key \"profile\"\n");

  // A URL given as a mapping is an error naming the key, not a quiet
  // fall-back to the default service.
  testing::WriteFile(configDir_ + "/settings.yaml", "api-url:\n  url: " + base_ + "\n");
  // An empty variable counts as not set. Without this override the address that SetUp puts into
  // the environment would be used and the one in the file would not matter.
  auto shape = Run({"whoami"}, {{"VELMOR_API_URL", ""}});
  EXPECT_EQ(shape.status, 1);
  EXPECT_EQ(shape.err, "read settings: yaml: line 2: settings key \"api-url\" must be a single value, not a mapping\n");

  // A linked settings file is not read through, and the error says what
  // to do about it.
  testing::WriteFile(configDir_ + "/real-settings.yaml", "profile: work\n");
  ASSERT_EQ(::unlink((configDir_ + "/settings.yaml").c_str()), 0);
  // The link leads to a readable file with valid content, so being a link is the only reason for
  // the error.
  ASSERT_EQ(::symlink("real-settings.yaml", (configDir_ + "/settings.yaml").c_str()), 0);
  auto linked = Run({"whoami"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "read settings: " + configDir_ +
                            "/settings.yaml is a symbolic link, which is not followed; replace it with the file it "
                            "points to\n");
  // Has to go before the next write, which would otherwise follow the link and change the file
  // behind it.
  ASSERT_EQ(::unlink((configDir_ + "/settings.yaml").c_str()), 0);

  testing::WriteFile(configDir_ + "/settings.yaml",
                     "profile: work\nprofiles:\n  work:\n    api-url: http://svc.example/api\n");
  // The address comes from the entry of the profile that the file itself selects. It is plain HTTP
  // to a host that is not loopback, and is refused for that form.
  auto url = Run({"whoami"}, {{"VELMOR_API_URL", ""}});
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.err, "API URL must use HTTPS (or loopback HTTP)\n");
}


// An account without team or subscription, shared by the tests that script a reply in order to add
// a header or a delay.
const char kWhoamiAnswer[] =
    R"({"type":"user","scopes":["cli"],"id":"acct_e2e","name":"E2E Dev","email":"e2e@standin.test"})";

TEST_F(WhoamiE2E, NoticesFromTheAnswerArePrintedAtTheEndAndKept) {
  StoreLogin("default", {.Token = "e2e-token"});
  const std::string envelope =
      R"({"notice_schema":1,"notices":[{"id":"maintenance","revision":1,"component":"cli",)"
      R"("severity":"warning","message":"Planned maintenance on Sunday","expires_at":"2099-01-01T00:00:00Z",)"
      R"("blocking":false}]})";
  // The notices travel in a response header, base64-encoded, beside an ordinary account body.
  srv_->Script("GET", "/v1/auth/whoami",
               {standin::Reply::JSON(200, kWhoamiAnswer)
                    .WithHeader("X-Velmor-Notices", base::Base64Encode(envelope, base::Base64Variant::kStd))});

  auto r = Run({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in as E2E Dev"), std::string::npos);
  // Notices go to standard error, after the command's own output.
  EXPECT_EQ(r.out.find("Planned maintenance"), std::string::npos);
  EXPECT_NE(r.err.find("Planned maintenance on Sunday"), std::string::npos) << r.err;

  // The file is named after a hash of the service's address, which keeps the notice state of
  // different services apart.
  const std::string state = configDir_ + "/notices/" + base::Sha256Hex(base_) + ".json";
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0) << state;
  // The mask leaves the permission bits: the state may be read and written by its owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::ReadFile(state).find("\"maintenance\""), std::string::npos);
}

TEST_F(WhoamiE2E, InterruptEndsAStalledCallWithStatusOne) {
  StoreLogin("default", {.Token = "e2e-token"});
  // The delay of 60 s is longer than the 20 s allowed below, so an end within the limit cannot
  // come from the reply arriving.
  srv_->Script("GET", "/v1/auth/whoami",
               {standin::Reply::JSON(200, kWhoamiAnswer).WithDelay(std::chrono::seconds(60))});

  // Started directly because Run returns only when the command has ended, which leaves no moment
  // to send a signal. Only standard error is piped, since that is where the message is expected.
  base::ChildOptions opts{.argv = {testing::VelmorBinary(), "whoami"},
                       .env = env_.Environment(),
                       .stderr_mode = base::Stdio::kPipe};
  auto started = base::Child::Start(base::Context::Background(), opts);
  ASSERT_TRUE(started) << started.error().message();
  base::Child& velmor = *started;

  // Interrupt once the request is waiting on the service.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (WhoamiRequests() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(WhoamiRequests(), 1u);
  ASSERT_TRUE(velmor.Signal(SIGINT));

  // Takes over the deadline of the polling loop, so waiting for the request and waiting for the
  // exit share the same 20 s.
  auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline);
  auto err = velmor.ReadAll(ctx, base::Stream::kStderr, 1 << 20);
  auto ended = velmor.Wait(ctx);
  ASSERT_TRUE(ended) << "velmor did not end after SIGINT: " << ended.error().message();
  ASSERT_EQ(ended->signal, 0) << "ended by a signal instead of exiting";
  EXPECT_EQ(ended->exit_code, 1);
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_NE(err->find("context canceled"), std::string::npos) << *err;
}

// Account fields are the service's text: on the terminal they lose their
// control characters (no retitled window, cleared screen or hidden text);
// the JSON form keeps them exactly.
TEST_F(WhoamiE2E, ServiceTextReachesTheTerminalFiltered) {
  StoreLogin("default", {.Token = "e2e-token"});
  const std::string answer =
      R"({"type":"service\u001b[31m_account","id":"acct_x","name":"\u001b]0;PWNED\u0007\u001b[2J\u001b[HEve",)"
      R"("email":"eve@x.test\r\nFAKE","team":{"name":"\u001b[8mhidden"},)"
      R"("subscription":{"plan":"pro\u009b2K","status":"act\tive"}})";
  // The same answer twice, one for each output form, so differences between the two come from the
  // printing alone.
  srv_->Script("GET", "/v1/auth/whoami", {standin::Reply::JSON(200, answer), standin::Reply::JSON(200, answer)});

  auto text = Run({"whoami"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Profile: default\nService: " + base_ +
                          "\nSigned in as ]0;PWNED[2J[HEve <eve@x.test FAKE>.\n"
                          "Account type: service[31m account\nTeam: [8mhidden\nPlan: pro2K (act ive)\n");

  auto json = Run({"whoami", "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Parsed before comparing, because JSON has to write control characters as escapes; the strings
  // below are the decoded values.
  auto doc = base::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  const base::JSON& account = (*doc)["data"]["account"];
  EXPECT_EQ(account["name"], "\x1b]0;PWNED\x07\x1b[2J\x1b[HEve");
  EXPECT_EQ(account["email"], "eve@x.test\r\nFAKE");
  EXPECT_EQ(account["type"], "service\x1b[31m_account");
  EXPECT_EQ(account["team"]["name"], "\x1b[8mhidden");
  // U+009B is the one-character form of ESC [, and takes the two bytes c2 9b in UTF-8. The literal
  // is split because a hex escape takes in all hex digits that follow, and the 2 would become part
  // of it.
  EXPECT_EQ(account["subscription"]["plan"], "pro\xc2\x9b" "2K");
}

// A FIFO where the notice delivery state belongs counts as no state: the
// command neither waits for a writer nor fails.
TEST_F(WhoamiE2E, FifoAtTheNoticeStateDoesNotStallCommands) {
  const std::string dir = configDir_ + "/notices";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The FIFO takes the name under which the notice state is kept. Opening one for reading normally
  // blocks until a writer opens it too, and no writer ever comes here.
  ASSERT_EQ(::mkfifo((dir + "/" + base::Sha256Hex(base_) + ".json").c_str(), 0600), 0);
  // Neither command needs a login, so both have to succeed. help is given the address explicitly,
  // which points it at the same state file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--api-url", base_, "help"}, std::vector<std::string>{"whoami"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_NE(r.out, "") << args.back();
  }
}

}  // namespace
}  // namespace velmor
