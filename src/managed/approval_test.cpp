#include "managed/approval.h"

#include <httplib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "base/url.h"
#include "ferrowick/config_store.h"
#include "ferrowick/response_error.h"
#include "ferrowick/setup_json.h"
#include "hooks/hook_file.h"
#include "managed/consent.h"
#include "managed/hook_adapter.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "support/browser.h"
#include "support/command_env.h"
#include "support/tempdir.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace approval_test {

// A login of another account than the stand-in's default one.
constexpr const char* kOtherToken = "other-account-token";

// What a browser does on the page: a plain GET of the decision address.
int browserGet(const std::string& rawURL) {
  // Returns 0 when the address does not parse or no response arrives, so a caller that compares
  // with 200 fails on either. The address must name its port, since std::stoi throws on text
  // without a number.
  auto u = base::ParseURL(rawURL);
  if (!u) return 0;
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  auto res = c.Get(u->RequestURI());
  return res ? res->status : 0;
}

// A Claude task of a real repository whose approval runs against the
// stand-in on a clock the test moves; sleeping moves it.
class Approval : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    standin::AddAccount(*srv, {.ID = "acct_other", .Email = "other@standin.test", .Name = "Other", .Token = kOtherToken});
    repo.write("main.c", "int main(void) { return 0; }\n");
    repo.commitAll("base");
    made = testing::SaveManagedTask(
        env, {.repo = repo.root(), .api = srv->BaseURL(), .agent = "claude", .stage = "preparing", .program = "/bin/true"});
    // The handle names the approval record that pending() reads and one test removes, so the tests
    // cannot go on without it.
    ASSERT_FALSE(made.task.handle.empty());
    // The store reads the same movable clock as the approval. The lambda looks at the member on
    // each call, so a later change to now is seen without setting it again.
    made.store.now = [this] { return now; };
    // Approvals run on this copy and change it; made.task stays as it was first saved.
    task = made.task;
    // The configuration store is opened from the same environment that approve() passes on, so
    // logins written by a test and by the approval meet in one place.
    auto cs = ferrowick::DefaultConfigStore(env.Env());
    ASSERT_TRUE(cs);
    config = *cs;
    // The commands a result names start with the running program.
    runtimeversion::setInvokedAs("/opt/velmor/velmor");
    // The user has the hook adapter already: an approved task is ready,
    // with no hook installation to offer.
    const std::string settings = hooks::HookFile(env.Home(), "claude", env.Env());
    std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
    ASSERT_TRUE(hooks::Install(settings, "'/opt/velmor/velmor' agent-hook --managed-task-adapter", kAdapterMarker, false));
  }

  // The invoked name is set outside the fixture, so it is cleared here to keep it from carrying
  // over into a later test in the same process.
  void TearDown() override { runtimeversion::setInvokedAs(""); }

  // Builds the outside world of an approval from fixture members. The lambdas hold this, so the
  // result must not outlive the test. No Codex policy installer is set, and a test that needs
  // another opener replaces that one field.
  ApprovalDeps deps() {
    ApprovalDeps d;
    d.now = [this] { return now; };
    // No real time passes: the clock jumps by the requested duration and the call is counted. A
    // polling loop reaches its deadline only because this moves now.
    d.sleep = [this](const base::Context&, std::chrono::nanoseconds dt) -> base::Status {
      now = now.Add(dt);
      ++sleeps;
      return {};
    };
    // Finds a login by service and profile, while the credential callbacks below take the finished
    // key. Both go to config, so a credential the approval stores is what the next lookup finds.
    d.lookup = [this](const std::string& api, const std::string& profile) {
      return config.StoredAuthE(ferrowick::AuthKey(api, profile));
    };
    d.credentials.stored = [this](const std::string& key) { return config.StoredAuthE(key); };
    // Hands on the login the approval expected to find, and whether there was one, so the write is
    // a compare-and-swap and not a blind overwrite.
    d.credentials.swap = [this](const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                                bool present, const ferrowick::Auth& next) {
      return config.SetAuthCAS(ctx, key, expected, present, next);
    };
    d.desktop = [] { return true; };
    // Records the address instead of starting a browser, which lets a test check both what was
    // opened and how often.
    d.open_browser = [this](const base::Context&, std::string_view url) -> base::Status {
      opened.emplace_back(url);
      return {};
    };
    d.instructions = [](const Task&) { return std::string("REVIEW INSTRUCTIONS"); };
    return d;
  }

  // One approval as `command` runs it; the printed result, or the error.
  base::Result<base::JSON> approve(std::string_view command = "prepare",
                                   std::optional<std::chrono::nanoseconds> wait = std::nullopt, bool given = false) {
    std::ostringstream out;
    ApprovalCall call{.output = {.command = command, .ctx = ctx, .env = env.Env(), .store = made.store, .out = out},
                      .wait = wait,
                      .wait_given = given,
                      .deps = deps()};
    // An error leaves here before the output is parsed, so a caller gets either the approval's own
    // error or the printed JSON. Changes made to task persist for the next call.
    VELMOR_TRY(ManagedApproval(call, task));
    return base::Parse(out.str());
  }

  PendingApproval pending() {
    // Starts from default values, so a read that fills nothing yields an empty url and request
    // identifier.
    PendingApproval p;
    EXPECT_TRUE(watch::Read(made.store.root + "/approvals/" + task.handle + ".json", p));
    return p;
  }

  std::string decide(const std::string& decision) {
    // The request identifier comes from the stored record, so approve() must have saved a pending
    // request first.
    const std::string url = srv->Origin() + "/cli/setup/decide?request=" + pending().input.Request + "&decision=" +
                            decision;
    EXPECT_EQ(browserGet(url), 200) << url;
    return url;
  }

  void loginAs(std::string_view account) {
    auto login = standin::IssueLogin(*srv, account);
    ASSERT_TRUE(login);
    // Only the token is stored. Any client, namespace or team found under this key later must
    // therefore have been written by the approval.
    ASSERT_TRUE(config.SetAuth(ctx, ferrowick::AuthKey(srv->BaseURL(), "default"),
                               ferrowick::Auth{.Token = (*login)["token"].get<std::string>()}));
  }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<standin::StandIn> srv;
  testing::gitrepo::Repo repo;
  testing::CommandEnv env;
  testing::SavedManagedTask made;
  Task task;
  ferrowick::ConfigStore config;
  // A fixed starting point keeps expiry and wait checks independent of the machine's clock.
  base::Time now = base::Time::Unix(1'800'000'000);
  std::vector<std::string> opened;
  int sleeps = 0;
};

TEST_F(Approval, SignedInUserApprovesOnThePageAndTheWholeLoginIsStored) {
  loginAs("");
  // With AwaitBrowser the request stays pending until a decision is made on the page, which is
  // what gives the first calls their approval_required state.
  standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true});
  auto first = approve();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["state"], "approval_required");
  const PendingApproval p = pending();
  EXPECT_EQ((*first)["url"], srv->Origin() + "/cli/setup#request=" + p.input.Request);
  EXPECT_EQ(p.verifier.size(), 43u);
  // Comparing the whole list proves both that the stored address was the one opened and that it
  // was opened once.
  EXPECT_EQ(opened, std::vector<std::string>{p.url});
  EXPECT_EQ(browserGet(p.url), 200);

  // A second call polls the same request and opens nothing again.
  ASSERT_TRUE(approve());
  EXPECT_EQ(pending().input.Request, p.input.Request);
  EXPECT_EQ(opened.size(), 1u);

  decide("allow");
  // 45 seconds is kMaxApprovalWait, the longest wait accepted. The decision is already made, so
  // this call has an answer to collect.
  auto done = approve("login", std::chrono::seconds(45), true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["state"], "ready");
  EXPECT_EQ((*done)["instructions"], "REVIEW INSTRUCTIONS");
  EXPECT_EQ(task.account_id, "acct_standin_default");
  EXPECT_EQ(task.stage, "ready");

  // Every credential field of the answer, namespace and team included.
  auto stored = config.StoredAuthE(ferrowick::AuthKey(srv->BaseURL(), "default"));
  ASSERT_TRUE(stored && stored->found);
  EXPECT_FALSE(stored->auth.Token.empty());
  EXPECT_EQ(stored->auth.ClientID, "velmor-cli");
  EXPECT_FALSE(stored->auth.Namespace.empty());
  EXPECT_EQ(stored->auth.Team, "standin");
  auto evidence = SavedConsentEvidence(made.store.root, task);
  ASSERT_TRUE(evidence && evidence->has_value());
  EXPECT_TRUE((*evidence)->all_repositories);
}

// The opener starts a real browser, whose run of the page's script is
// the user's Allow.
TEST_F(Approval, TheOpenedBrowserFollowsThePageToTheDecision) {
  VELMOR_NEED_BROWSER();
  loginAs("");
  standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true});
  testing::TempDir profile;
  ApprovalDeps d = deps();
  // Returns only after the browser process has ended, so the page's script has had its run before
  // ManagedApproval goes on.
  d.open_browser = [&](const base::Context&, std::string_view url) -> base::Status {
    base::ChildOptions o;
    o.argv = {testing::kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000", "--dump-dom", std::string(url)};
    o.env = base::CurrentEnvironment();
    o.stdout_mode = base::Stdio::kPipe;
    VELMOR_ASSIGN(base::Child browser, base::Child::Start(ctx, o));
    // The output is drained before waiting for the exit, because a child that fills its pipe would
    // block and never end. The read is limited to 1 << 20 bytes, or 1 MiB.
    VELMOR_TRY(browser.ReadAll(ctx, base::Stream::kStdout, 1 << 20));
    VELMOR_TRY(browser.Wait(ctx));
    return {};
  };
  std::ostringstream out;
  // Built by hand because approve() takes its dependencies from deps(), whose opener merely
  // records the address.
  ApprovalCall call{.output = {.command = "prepare", .ctx = ctx, .env = env.Env(), .store = made.store, .out = out},
                    .deps = d};
  auto st = ManagedApproval(call, task);
  ASSERT_TRUE(st) << st.error().message();
  // The pending record is still there after the first call, so collecting the decision is left to
  // the next approve().
  EXPECT_TRUE(pending().browser_opened);
  auto done = approve();
  ASSERT_TRUE(done) << done.error().message();
  // Ready, but for the offer of Claude's review-command permissions the
  // scratch user's settings lack.
  EXPECT_EQ((*done)["state"], "setup_decision_required");
  EXPECT_EQ((*done)["claude_permissions"]["decision"], "pending");
}

TEST_F(Approval, AnonymousApprovalBindsTheInstallationToken) {
  // There is no loginAs() here: without a stored login, the approval has to work with an
  // installation token of its own.
  standin::SetManagedSetupFlow(*srv, {.Anonymous = true, .AwaitBrowser = true});
  auto first = approve();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["state"], "approval_required");
  EXPECT_FALSE((*first)["authenticated"].get<bool>());
  // Kept as a copy, since the next call rewrites the record and the credential is compared again
  // at the end.
  PendingApproval p = pending();
  EXPECT_TRUE(ferrowick::IsAnonymousToken(p.credential));
  EXPECT_FALSE(p.input.AnonymousAllowed);

  // The next call lets the same request be approved without an account.
  ASSERT_TRUE(approve());
  EXPECT_TRUE(pending().input.AnonymousAllowed);
  EXPECT_EQ(pending().input.Request, p.input.Request);

  decide("allow");
  auto done = approve();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["state"], "setup_decision_required");
  EXPECT_NE((*done)["action"].get<std::string>().find("missing Claude review permissions"), std::string::npos);
  // The account identifier is derived from a digest of the token, so the task is tied to that
  // token without containing it.
  EXPECT_EQ(task.account_id, "anonymous:" + sourcesnapshot::Digest(p.credential));
  EXPECT_TRUE(
      (*done)["review_instructions"].get<std::string>().starts_with("This task uses an installation capability"));
  auto stored = config.StoredAuthE(ferrowick::AuthKey(srv->BaseURL(), "default"));
  ASSERT_TRUE(stored && stored->found);
  // The stored token is the one already held in the pending record, not a new one issued with the
  // answer.
  EXPECT_EQ(stored->auth.Token, p.credential);
}

TEST_F(Approval, CancelOnThePageDeclines) {
  loginAs("");
  standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true});
  auto first = approve();
  ASSERT_TRUE(first) << first.error().message();
  decide("cancel");
  auto done = approve();
  // Declining is an ordinary outcome: the call succeeds and prints a result, and the state carries
  // the refusal.
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["state"], "approval_declined");
  EXPECT_EQ((*done)["action"], "Repository approval was cancelled. Velmor uploads remain disabled.");
  EXPECT_EQ(task.stage, "approval_declined");
}

TEST_F(Approval, PageOffTheServiceOriginIsRefusedAndNotKept) {
  loginAs("");
  // Each address breaks one thing: the origin, an added query, a trailing slash on the path, the
  // request identifier, and the key in the fragment.
  for (const std::string page : {"http://other.invalid:9/cli/setup#request={request}",
                                 "{origin}/cli/setup?next=1#request={request}", "{origin}/cli/setup/#request={request}",
                                 "{origin}/cli/setup#request=someone-else", "{origin}/cli/setup#grant={request}"}) {
    // Removing the record makes every round start with a new request. On the first round there is
    // no file yet, which std::filesystem::remove does not treat as an error.
    std::filesystem::remove(made.store.root + "/approvals/" + task.handle + ".json");
    standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true, .PageURL = page});
    auto r = approve();
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error().message(), "invalid repository approval URL") << page;
    EXPECT_EQ(pending().url, "") << page;
  }
}

TEST_F(Approval, WaitPollsEveryTwoSecondsWithinItsBudget) {
  loginAs("");
  standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true});
  // One second over the limit is refused before any polling, as the sleep count of zero shows.
  auto tooLong = approve("login", std::chrono::seconds(46), true);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "--wait must be between 0 and 45s");
  EXPECT_EQ(sleeps, 0);

  const base::Time start = now;
  auto waited = approve("login", std::chrono::seconds(45), true);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ((*waited)["state"], "approval_required");
  EXPECT_EQ(now.Sub(start), std::chrono::seconds(45));
  // 22 sleeps of two seconds make 44, and a last one cut to the remaining second makes 45. That
  // gives 23 sleeps and no overrun of the budget.
  EXPECT_EQ(sleeps, 23);

  // A pending record older than 30 minutes gives way to a new request.
  const std::string request = pending().input.Request;
  // Together with the 45 seconds already waited, the record is now 31 minutes and 45 seconds old.
  now = now.Add(std::chrono::minutes(31));
  // Zero is the lower end of the accepted range, so it is a valid wait and not an error.
  ASSERT_TRUE(approve("login", std::chrono::seconds(0), true));
  EXPECT_NE(pending().input.Request, request);
}

// The setup request names the other repositories approved for the task's
// account, service and profile, and no consent of anyone else's.
TEST_F(Approval, TheRequestOffersOnlyTheConsentsOfTheTasksLogin) {
  loginAs("");
  // Set by hand because no approval has run yet to bind the task. It is the account that
  // loginAs("") signs in as, and the consents are matched against it.
  task.account_id = "acct_standin_default";
  ASSERT_TRUE(made.store.Save(task));
  // Records a consent from a changed copy, leaving task alone. ASSERT_TRUE returns from this
  // lambda only, so a failure here does not stop the test at once.
  auto consent = [&](std::string account, std::string repository, std::string api, std::string profile) {
    Task t = task;
    t.account_id = std::move(account);
    t.repository_id = std::move(repository);
    t.api = std::move(api);
    t.profile = std::move(profile);
    ASSERT_TRUE(RecordManagedConsent(made.store, kSourceBrowserRepository, t));
  };
  const std::string api = srv->BaseURL();
  consent("acct_standin_default", "/srv/mine/.git", api, "default");
  consent("acct_stranger", "/srv/theirs/.git", api, "default");
  // A stranger's consent for this very checkout: it must not mark the task's own entry as granted.
  consent("acct_stranger", task.repository_id, api, "default");
  consent("acct_standin_default", "/srv/elsewhere/.git", "https://other.test/api", "default");
  consent("acct_standin_default", "/srv/work/.git", api, "work");
  // Matches the task's account, service and profile, so revocation is the sole reason for it to be
  // left out.
  Task revoked = task;
  revoked.repository_id = "/srv/revoked/.git";
  consent("acct_standin_default", revoked.repository_id, api, "default");
  ASSERT_TRUE(RevokeManagedConsent(made.store, revoked));

  // Reads the repositories from the latest grant request, as "main checkout, checkout" with
  // "granted" added where marked. It returns a value, so it uses EXPECT with early returns, since
  // the ASSERT macros need a void function.
  auto offered = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    auto requests = srv->Requests("/v1/setup/grants");
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return out;
    auto body = base::Parse(requests.back().Body);
    EXPECT_TRUE(body);
    if (!body) return out;
    for (const auto& r : (*body)["repositories"]) {
      out.push_back(r["mainCheckout"].get<std::string>() + " " + r["checkout"].get<std::string>() +
                    (r.value("alreadyGranted", false) ? " granted" : ""));
    }
    return out;
  };
  standin::SetManagedSetupFlow(*srv, {.AwaitBrowser = true});
  ASSERT_TRUE(approve());
  // The task's own checkout comes first and is not marked. The consent for /srv/mine/.git is
  // offered as /srv/mine, without the .git part.
  EXPECT_EQ(offered(), (std::vector<std::string>{task.repo + " " + task.repo, "/srv/mine /srv/mine granted"}));

  // The checkout's own consent marks its entry, and adds none.
  consent("acct_standin_default", task.repository_id, api, "default");
  auto all = ManagedApprovalRepositories(made.store.root, task);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->front().AlreadyGranted);
  EXPECT_EQ(all->back().MainCheckout, "/srv/mine");
}

// Each answer the approval refuses: the refusal's words, and nothing of
// the answer kept (credential, account, consent, stage). The portable
// confirmation alone is checked once the approval itself is stored.
struct Refusal {
  std::string name;
  bool signedIn;
  // Empty means the task is not yet bound to an account.
  std::string taskAccount;
  bool portable;
  standin::ManagedSetupFlow flow;
  std::string want;
};

// Uses WithParamInterface because Approval already derives from ::testing::Test, and TestWithParam
// would bring in that base a second time.
class ApprovalRefusal : public Approval, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ApprovalRefusal, KeepsEverythingAsItWas) {
  const Refusal& c = GetParam();
  if (c.signedIn) loginAs("");
  task.account_id = c.taskAccount;
  task.portable = c.portable;
  standin::SetManagedSetupFlow(*srv, c.flow);
  // Taken after the optional login and before the approval, so the later comparison covers what
  // the approval itself did.
  auto before = config.StoredAuthE(ferrowick::AuthKey(srv->BaseURL(), "default"));
  ASSERT_TRUE(before);
  const std::string stage = task.stage;

  // None of the flows sets AwaitBrowser, so this single call gets as far as the service's answer.
  auto r = approve();
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().message(), c.want);
  // In this case the approval is already stored when the check fails, so the comparisons below
  // would not hold. What must hold is that the portable choice stays open, neither approved nor
  // declined.
  if (c.portable) {
    EXPECT_FALSE(task.portable_approved);
    EXPECT_FALSE(task.portable_declined);
    return;
  }
  auto after = config.StoredAuthE(ferrowick::AuthKey(srv->BaseURL(), "default"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->found, before->found);
  EXPECT_EQ(after->auth, before->auth);
  EXPECT_EQ(task.stage, stage);
  // A task that started without an account is not checked here; only an existing binding has to
  // survive.
  if (!c.taskAccount.empty()) {
    EXPECT_EQ(task.account_id, c.taskAccount);
  }
  auto evidence = SavedConsentEvidence(made.store.root, task);
  ASSERT_TRUE(evidence);
  EXPECT_FALSE(evidence->has_value());
}

// Each name becomes part of a test's name, so it must be unique and made of letters, digits or
// underscores. AnonymousNotAllowedYet fails because one call is made: a first request does not yet
// have AnonymousAllowed set, as the anonymous test above shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, ApprovalRefusal,
    ::testing::Values(
        Refusal{"TaskOfAnotherAccount", true, "acct_someone_else", false, {}, "task belongs to another account"},
        Refusal{"NoToken", true, "", false,
                {.EditApproved = [](base::JSON& j) { j.erase("token"); }},
                "repository approval has no authenticated account"},
        Refusal{"InstallationTokenAsLogin", true, "", false,
                {.EditApproved = [](base::JSON& j) { j["token"] = std::string(build::kAnonymousTokenPrefix) + std::string(43, 'A'); }},
                "repository approval has no authenticated account"},
        Refusal{"WhoamiNamesAnotherAccount", true, "", false,
                {.EditApproved = [](base::JSON& j) { j["account_id"] = "acct_someone_else"; }},
                "repository approval account mismatch"},
        // Named for the task's own account, with another account's token.
        Refusal{"TokenOfAnotherAccount", true, "acct_standin_default", false,
                {.EditApproved = [](base::JSON& j) { j["token"] = kOtherToken; }},
                "repository approval account mismatch"},
        Refusal{"AnonymousNotAllowedYet", false, "", false, {.Anonymous = true},
                "invalid anonymous repository approval"},
        Refusal{"ApprovedByAnotherAccount", false, "acct_someone_else", false, {},
                "repository approval belongs to another account"},
        Refusal{"PortableNotConfirmed", true, "", true, {}, "the service did not confirm portable setup approval"},
        Refusal{"UnknownState", true, "", false, {.EditApproved = [](base::JSON& j) { j["state"] = "expired"; }},
                "invalid repository approval state"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

}  // namespace approval_test
}  // namespace velmor::managed
