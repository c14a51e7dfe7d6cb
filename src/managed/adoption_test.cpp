#include "managed/adoption.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "ferrowick/service.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace adoption_test {

using testing::TempDir;

constexpr std::string_view kActivate = "/v2/installations/activate";
constexpr std::string_view kHandle = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The store's clock, moved by the tests: no test waits for real time.
struct DrivenNow {
  // The half second shows that event times go out in whole seconds: this instant is
  // 2026-12-11T14:40:00.5Z, and the expected body says 14:40:00Z.
  base::Time now = base::Time::Unix(1797000000, 500000000);
  void Advance(std::chrono::seconds d) { now = now.Add(d); }
};

// A store inside a configuration directory whose credential file holds
// the stand-in's default login.
class Adoption : public ::testing::Test {
 protected:
  // The server starts first because its base URL is also part of the key under which SetToken
  // stores the login.
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    api = srv->BaseURL();
    store.root = tmp / "config/managed";
    // The clock is read through the fixture at each call, so Advance takes effect on a store that
    // is already open.
    store.now = [this] { return clock.now; };
    ASSERT_TRUE(store.Init());
    SetToken(standin::kDefaultToken);
  }

  // The key has to match the api and profile of NewBoundTask, or the report would find no
  // credential. A second call replaces the login.
  void SetToken(const std::string& token) {
    ferrowick::ConfigStore creds;
    creds.Path = tmp / "config/config.json";
    ASSERT_TRUE(creds.SetAuth(base::Context::Background(), ferrowick::AuthKey(api, "default"), {.Token = token}));
  }

  // The installation and attempt ids are still unset here; they come from BindAdoption, which
  // Approve calls. The release must not be "dev", since a development release reports nothing.
  Task NewBoundTask() {
    Task t = NewTask();
    t.handle = std::string(kHandle);
    t.account_id = "acct_standin_default";
    t.repository_id = "/work/a/.git";
    t.api = api;
    t.profile = "default";
    t.agent = "codex";
    t.release = "2026.11.10.3";
    return t;
  }

  // The consent of the task, given now, and the task bound to it.
  ConsentEvidence Approve(Task& t) {
    EXPECT_TRUE(RecordManagedConsent(store, kSourceExplicitCLI, t));
    auto ev = SavedConsentEvidence(store.root, t);
    EXPECT_TRUE(ev && *ev);
    // A failed EXPECT does not leave the function, so missing evidence has to return here before
    // it is dereferenced.
    if (!ev || !*ev) return {};
    auto st = BindAdoption(store, t, **ev);
    EXPECT_TRUE(st) << st.error().message();
    return **ev;
  }

  // ReportAdoption returns nothing and drops its failures, so a test can tell the outcome only
  // from the requests and the record files.
  void Report(const ConsentEvidence& ev, const Task& t) {
    ReportAdoption(base::Context::Background(), env, store, ev, t);
  }

  // The list grows over the whole test, so the expected sizes are running totals and not the sends
  // of the last report.
  std::vector<standin::RecordedRequest> Sent() { return srv->Requests(kActivate); }

  // A body that does not parse gives an empty stage, which fails the comparison instead of
  // crashing the test.
  static std::string Stage(const standin::RecordedRequest& r) {
    auto j = base::Parse(r.Body);
    return j ? (*j)["stage"].get<std::string>() : "";
  }

  // Declared first and so destroyed last, after the store whose root lies inside it.
  TempDir tmp;
  DrivenNow clock;
  Store store;
  std::unique_ptr<standin::StandIn> srv;
  std::string api;
  // An empty environment keeps the client name in the expected body independent of the machine
  // that runs the test.
  base::Environment env = base::Environment::FromEntries({});
};

// One task goes through two approvals. The running total is 1, 1 and 3 under the first, then 3, 4
// and 5 once the second is in force.
TEST_F(Adoption, EachEventIsQueuedOnceAndANewApprovalStartsANewAttempt) {
  Task t = NewBoundTask();
  ConsentEvidence ev = Approve(t);
  ASSERT_EQ(t.installation_attempt_id, AdoptionAttemptID(ev));
  ASSERT_EQ(t.installation_id.size(), 64u);

  Report(ev, t);
  ASSERT_EQ(Sent().size(), 1u);
  const standin::RecordedRequest first = Sent()[0];
  EXPECT_EQ(first.BearerToken(), standin::kDefaultToken);
  auto body = base::Parse(first.Body);
  ASSERT_TRUE(body);
  // Comparing the whole text also catches an extra or missing field. The repository goes out as a
  // digest of installation id, zero byte and repository id, so its path does not appear in the
  // body.
  EXPECT_EQ(base::Write(*body),
            R"({"stage":"approved","attemptId":")" + t.installation_attempt_id + R"(","installationId":")" +
                t.installation_id + R"(","repository":"local/)" +
                base::Sha256Hex(t.installation_id + std::string(1, '\0') + t.repository_id) +
                R"(","agent":"codex","client":"codex-terminal","os":"linux","architecture":"amd64",)"
                R"("cliVersion":"2026.11.10.3","occurredAt":"2026-12-11T14:40:00Z"})");

  // Sent events are final; the hook's activation and a first review of
  // this attempt add their own.
  Report(ev, t);
  EXPECT_EQ(Sent().size(), 1u);
  t.hook_activated = true;
  t.submission = ferrowick::WorkspaceSubmission{};
  // The submission has to carry the ids of the current attempt for its review to count as that
  // attempt's first review.
  t.submission->Client = {{"installation_id", t.installation_id},
                          {"installation_attempt_id", t.installation_attempt_id}};
  t.review = ferrowick::WorkspaceReview{.ID = "rev_1", .Early = ferrowick::WorkspaceAssessment{.Status = "ready"}};
  Report(ev, t);
  ASSERT_EQ(Sent().size(), 3u);
  // Both are equally due: the directory's order decides which goes first.
  const std::size_t review = Stage(Sent()[1]) == "first_review" ? 1 : 2;
  // The two new requests have the indexes 1 and 2, so 3 - review is the other one.
  EXPECT_EQ(Stage(Sent()[3 - review]), "activated");
  EXPECT_EQ(Stage(Sent()[review]), "first_review");
  EXPECT_EQ((*base::Parse(Sent()[review].Body))["reviewId"], "rev_1");

  // A review started under another attempt, or not ready, is no first
  // review of this one.
  clock.Advance(std::chrono::seconds(30));
  // The scope is unchanged, so the 30 seconds are what gives this approval a different attempt id.
  ConsentEvidence renewed = Approve(t);
  EXPECT_NE(AdoptionAttemptID(renewed), AdoptionAttemptID(ev));
  EXPECT_FALSE(t.hook_activated);
  auto stored = store.Load(kHandle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->installation_attempt_id, AdoptionAttemptID(renewed));
  EXPECT_FALSE(stored->hook_activated);
  Report(ev, t);  // a result printed under the old evidence reports nothing
  EXPECT_EQ(Sent().size(), 3u);
  Report(renewed, t);
  // The submission still names the first attempt, so its ready review adds nothing here and one
  // approved event goes out.
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Stage(Sent()[3]), "approved");
  t.hook_activated = true;
  t.review->Early->FailureCode = "timeout";
  Report(renewed, t);
  ASSERT_EQ(Sent().size(), 5u);
  EXPECT_EQ(Stage(Sent()[4]), "activated");

  // Binding again to the same attempt changes nothing.
  ASSERT_TRUE(BindAdoption(store, t, renewed));
  EXPECT_TRUE(t.hook_activated);
}

TEST_F(Adoption, SevenDueEventsGoSixAtATimeOldestRetryFirst) {
  Task t = NewBoundTask();
  ConsentEvidence ev = Approve(t);
  const std::string dir = store.root + "/adoption/";
  auto record = [&](int retryAgo) {
    AdoptionRecord rec{.Account = t.account_id,
                       .API = t.api,
                       .Profile = t.profile,
                       .RepositoryID = t.repository_id,
                       .ApprovedAt = ev.approved_at,
                       .Event = {.Stage = "approved",
                                 .InstallationID = t.installation_id,
                                 .Repository = "local/x",
                                 .Agent = "codex",
                                 .Client = "codex-terminal",
                                 .OS = "linux",
                                 .Architecture = "amd64",
                                 .CLIVersion = t.release,
                                 .OccurredAt = "2026-12-11T14:40:00Z"}};
    // record(0) leaves the retry time at zero; its one user sets a later time itself.
    if (retryAgo > 0) rec.RetryAt = clock.now.Add(-std::chrono::seconds(retryAgo));
    return rec;
  };
  // Names in the opposite order of the retry times, so that the order
  // sent is the times' and not the directory's.
  for (int i = 1; i <= 7; ++i) {
    // Record i was due i seconds ago, so file 7 is the oldest although its name sorts last.
    ASSERT_TRUE(watch::Write(dir + std::string(64, static_cast<char>('0' + i)) + ".json", record(i)));
  }
  // Never due: sent, retried later, another account, approved before the
  // last reset, another repository.
  AdoptionRecord sent = record(100);
  sent.Sent = true;
  AdoptionRecord later = record(0);
  later.RetryAt = clock.now.Add(std::chrono::seconds(1));
  AdoptionRecord otherAccount = record(100);
  otherAccount.Account = "acct_other";
  AdoptionRecord beforeReset = record(100);
  beforeReset.ApprovedAt = ev.approved_at.Add(-std::chrono::seconds(10));
  AdoptionRecord otherRepository = record(100);
  otherRepository.RepositoryID = "/work/b/.git";
  int n = 0;
  for (const AdoptionRecord& r : {sent, later, otherAccount, beforeReset, otherRepository}) {
    ASSERT_TRUE(watch::Write(dir + std::string(64, static_cast<char>('a' + n++)) + ".json", r));
  }
  // The reset lies one second before the evidence's approval: it rules out the record approved ten
  // seconds before and keeps the seven that share the evidence's time.
  ASSERT_TRUE(watch::Write(paths::Join({store.root, kResetRecord}), ev.approved_at.Add(-std::chrono::seconds(1))));

  std::vector<std::string> pending = PendingAdoption(store, ev, t);
  ASSERT_EQ(pending.size(), kAdoptionBatch);
  // Four of the never-due records have a retry time 100 seconds back, so one let through would
  // stand in front. Files 7 down to 2 fill the six places and file 1 has to wait.
  EXPECT_EQ(pending.front(), dir + std::string(64, '7') + ".json");
  EXPECT_EQ(pending.back(), dir + std::string(64, '2') + ".json");

  // A record another process holds is left to it.
  ferrowick::ClientService service(ferrowick::NewClientWithBaseURL(api));
  {
    // The lock is named after the record file without its extension, and the end of this block
    // releases it for the second flush.
    auto held = TryLock(store.root, "adoption-" + std::string(64, '7'));
    ASSERT_TRUE(held);
    FlushAdoption(base::Context::Background(), store, pending, standin::kDefaultToken, service);
  }
  EXPECT_EQ(Sent().size(), 5u);
  pending = PendingAdoption(store, ev, t);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], dir + std::string(64, '7') + ".json");
  EXPECT_EQ(pending[1], dir + std::string(64, '1') + ".json");
  FlushAdoption(base::Context::Background(), store, pending, standin::kDefaultToken, service);
  EXPECT_EQ(Sent().size(), 7u);
  EXPECT_TRUE(PendingAdoption(store, ev, t).empty());

  // The report itself still queues and sends the task's own event, and
  // nothing of what is not due.
  Report(ev, t);
  ASSERT_EQ(Sent().size(), 8u);
  // The records written by hand have no attempt id, so this one shows that the eighth request is
  // the task's own event.
  EXPECT_EQ((*base::Parse(Sent()[7].Body))["attemptId"], t.installation_attempt_id);
  Report(ev, t);
  EXPECT_EQ(Sent().size(), 8u);
}

TEST_F(Adoption, AFailedSendIsTriedAgainAfterAMinute) {
  Task t = NewBoundTask();
  ConsentEvidence ev = Approve(t);
  // The script holds a single refusal; the later send gets the server's normal answer.
  srv->Script("POST", std::string(kActivate), {standin::Reply::JSON(400, R"({"error":"bad_request"})")});
  Report(ev, t);
  ASSERT_EQ(Sent().size(), 1u);
  std::vector<std::string> files;
  auto names = base::ReadDirNames(store.root + "/adoption", 10);
  ASSERT_TRUE(names && names->size() == 1u);
  AdoptionRecord rec;
  ASSERT_TRUE(watch::Read(store.root + "/adoption/" + names->front(), rec));
  EXPECT_FALSE(rec.Sent);
  EXPECT_EQ(rec.RetryAt, clock.now.Add(kAdoptionRetry));

  clock.Advance(std::chrono::seconds(59));
  Report(ev, t);
  EXPECT_EQ(Sent().size(), 1u);
  // The limit is inclusive: nothing goes out at 59 seconds, and at exactly 60 the record is due.
  clock.Advance(std::chrono::seconds(1));
  Report(ev, t);
  ASSERT_EQ(Sent().size(), 2u);
  ASSERT_TRUE(watch::Read(store.root + "/adoption/" + names->front(), rec));
  EXPECT_TRUE(rec.Sent);
}

TEST_F(Adoption, ReportsOnlyForAReportableTaskUnderItsOwnAccount) {
  const std::string anonymous = std::string(build::kAnonymousTokenPrefix) +
                                base::Base64Encode(std::string(32, 'k'), base::Base64Variant::kRawURL);
  struct Case {
    const char* name;
    void (*change)(Task&);
    std::string token = standin::kDefaultToken;
  } cases[] = {
      {"development release", [](Task& t) { t.release = "dev"; }},
      {"paused", [](Task& t) { t.paused = true; }},
      {"no account", [](Task& t) { t.account_id.clear(); }},
      {"other agent", [](Task& t) { t.agent = "gemini"; }},
      {"token of another account", [](Task& t) { t.account_id = "acct_other"; }},
      {"capability token of another account", [](Task&) {}, anonymous},
      {"no stored credential", [](Task&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = NewBoundTask();
    // The change comes before Approve, so consent and binding already fit the changed task and a
    // scope mismatch is not what stops the report.
    c.change(t);
    SetToken(c.token);
    ConsentEvidence ev = Approve(t);
    Report(ev, t);
    // Requests are not cleared between cases, so a send in one case makes the later ones fail too.
    EXPECT_TRUE(Sent().empty());
  }

  // A capability token sends without asking the service who it is, when
  // the task's account is the token's digest.
  Task t = NewBoundTask();
  t.account_id = "anonymous:" + base::Sha256Hex(anonymous);
  SetToken(anonymous);
  // Earlier cases may have asked the service who a token belongs to; clearing makes the last check
  // speak for this report alone.
  srv->ClearRequests();
  ConsentEvidence ev = Approve(t);
  Report(ev, t);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].BearerToken(), anonymous);
  EXPECT_TRUE(srv->Requests("/v1/auth/whoami").empty());
}

}  // namespace adoption_test
}  // namespace velmor::managed
