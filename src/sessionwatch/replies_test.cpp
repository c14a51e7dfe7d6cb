/*
 * Drives Replies directly, without the watcher's loop: the tests fill a Worker by hand with
 * repositories, open requests and notices, then check the responses and the findings map. The
 * watcher fixture starts with one reviewed repository whose three leads are already collected, and
 * its fake service records the decisions reported to it. Batches go through recordFeedback,
 * notices through acknowledgeNotice, and the hand-off flags are read from replies that passed the
 * reply step. Those flags depend on earlier answers of the same watcher, so the order of calls
 * inside a test matters.
 */
#include "sessionwatch/replies.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_service.h"

namespace velmor::sessionwatch {
namespace replies_test {

// Records the finding responses it is given; refuses the lead named in
// refuse.
class leadService : public testing::FakeService {
 public:
  base::Status ReportWorkspaceLead(const base::Context&, std::string_view, std::string_view reviewID,
                                   std::string_view leadID, std::string_view status, std::string_view reason,
                                   std::optional<bool>) override {
    std::lock_guard lk(mu);
    if (leadID == refuse) return base::Fail("service said no");
    reported.push_back(fmt::format("{}/{} {} [{}]", reviewID, leadID, status, reason));
    return base::Ok();
  }
  std::mutex mu;
  std::string refuse;
  std::vector<std::string> reported;
};

ferrowick::WorkspaceLead lead(std::string id) { return {.ID = std::move(id), .Path = "a.go", .Line = 3}; }

// A watcher with one reviewed repository whose result has three leads.
struct watcher {
  // The agent name selects the rules under test: "claude", "codex", or none for the foreground
  // watcher. The lambda below and replies both point into this object, so a watcher must stay
  // where it was built.
  explicit watcher(std::string agent = "") {
    w.cfg.Agent = std::move(agent);
    w.cfg.API = "https://api.test";
    w.cfg.Directory = "/work";
    w.clients.service = svc;
    w.allowed = [this](const base::Context&, const std::string&) { return approved; };
    w.repos["/work/r"].result = Result{.Repository = "/work/r",
                                       .ID = "rev1",
                                       .URL = "https://review.test/rev1",
                                       .Status = "ready",
                                       .Leads = {lead("l1"), lead("l2"), lead("l3")}};
    replies.collectFindings();
  }
  Feedback entry(std::string leadID, std::string status = "fixed", std::optional<bool> agrees = true,
                 std::string reason = "changed it") {
    return {.ReviewID = "rev1", .LeadID = std::move(leadID), .Status = std::move(status), .Reason = std::move(reason),
            .Agrees = agrees};
  }
  // A control of op whose reply counts as written already.
  static std::shared_ptr<Control> control(std::string_view op) {
    Request r;
    r.Operation = std::string(op);
    auto c = Control::FromRequest(r);
    // reply waits up to kSentWait for the handler's write; no handler exists here, so without this
    // mark an answer could take that full second.
    c->MarkSent();
    return c;
  }
  // Takes one operation through the reply step and reads the result back from the control. reply
  // puts the response before WaitReply is called, so a single thread is enough.
  Response answer(std::string_view op) {
    auto c = control(op);
    replies.reply(base::Context::Background(), *c, replies.response(false));
    return c->WaitReply(base::Context::Background()).value();
  }
  std::shared_ptr<HypothesisWait> openRequest(std::string id, int64_t revision = 1) {
    auto wait = std::make_shared<HypothesisWait>(
        HypothesisRequest{.RequestID = std::move(id), .Revision = revision, .Repository = "/work/r"});
    w.hypotheses.Add(wait);
    return wait;
  }

  std::shared_ptr<leadService> svc = std::make_shared<leadService>();
  bool approved = true;
  Worker w;
  Replies replies{w};
};

size_t decided(const Replies& r) {
  size_t n = 0;
  for (const auto& [_, f] : r.findings()) n += f.Disposition ? 1 : 0;
  return n;
}

// Batches are checked whole before the first report: a valid l1 followed by an invalid l2 still
// leaves the service without a report and the findings undecided.
TEST(FeedbackTest, BatchesThatFailTheirChecksRecordNothing) {
  std::string longReason = " " + std::string(1999, 'x') + " ";  // 2,001 bytes, 1,999 once trimmed
  struct Case {
    const char* name;
    std::function<std::vector<Feedback>(watcher&)> batch;
    const char* error;
  } cases[] = {
      {"duplicate", [](watcher& t) { return std::vector{t.entry("l1"), t.entry("l2"), t.entry("l1")}; },
       "unknown or duplicate finding response"},
      {"unknown", [](watcher& t) { return std::vector{t.entry("l9")}; }, "unknown or duplicate finding response"},
      {"long reason", [&](watcher& t) { return std::vector{t.entry("l1", "fixed", true, longReason)}; },
       "each finding needs a reason of 1–2000 bytes"},
      {"blank reason", [](watcher& t) { return std::vector{t.entry("l1", "fixed", true, "   ")}; },
       "each finding needs a reason of 1–2000 bytes"},
      {"fixed without agreeing", [](watcher& t) { return std::vector{t.entry("l1", "fixed", std::nullopt)}; },
       "fixed requires agrees=true"},
      {"dismissed agreeing", [](watcher& t) { return std::vector{t.entry("l1", "dismissed", true)}; },
       "dismissed requires agrees=false"},
      {"other status", [](watcher& t) { return std::vector{t.entry("l1", "wontfix", false)}; },
       "status must be fixed, dismissed, or deferred"},
      {"valid then invalid", [](watcher& t) { return std::vector{t.entry("l1"), t.entry("l2", "fixed", false)}; },
       "fixed requires agrees=true"},
      {"65 entries", [](watcher& t) { return std::vector<Feedback>(65, t.entry("l1")); },
       "at most 64 finding responses per call"},
  };
  // The 65 equal entries get the size error and not the duplicate one, so the count is checked
  // first. The long reason is refused at 2,001 bytes although trimming would leave 1,999, so the
  // limit applies to the untrimmed text; three spaces are refused because nothing is left after
  // trimming.
  for (const auto& c : cases) {
    watcher t;
    auto st = t.replies.recordFeedback(base::Context::Background(), c.batch(t));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_TRUE(t.svc->reported.empty()) << c.name;
    EXPECT_EQ(decided(t.replies), 0u) << c.name;
  }
}

// The bound counts distinct responses: 64 are one call, 65 none at all.
TEST(FeedbackTest, AtMost64DistinctResponsesACall) {
  for (int n : {64, 65}) {
    SCOPED_TRACE(n);
    watcher t;
    // The fixture's l1 to l3 are still in the findings, but under keys that the new leads l0 to
    // l63 share, so 64 leads give 64 findings and decided can equal 64.
    auto& leads = t.w.repos["/work/r"].result->Leads;
    leads.clear();
    std::vector<Feedback> batch;
    for (int i = 0; i < n; ++i) {
      leads.push_back(lead("l" + std::to_string(i)));
      batch.push_back(t.entry("l" + std::to_string(i)));
    }
    t.replies.collectFindings();
    auto st = t.replies.recordFeedback(base::Context::Background(), batch);
    if (n == 64) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(t.svc->reported.size(), 64u);
      EXPECT_EQ(decided(t.replies), 64u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "at most 64 finding responses per call");
    EXPECT_TRUE(t.svc->reported.empty());
    EXPECT_EQ(decided(t.replies), 0u);
  }
}

TEST(FeedbackTest, RecordsInOrderAndKeepsWhatWasRecordedBeforeARefusal) {
  watcher t;
  t.svc->refuse = "l2";
  auto st = t.replies.recordFeedback(
      base::Context::Background(),
      {t.entry("l1", "deferred", std::nullopt, "  later \n"), t.entry("l2", "dismissed", false), t.entry("l3")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "record finding response: service said no");
  // The untrimmed reason goes to the service; the decision keeps it trimmed.
  EXPECT_EQ(t.svc->reported, std::vector<std::string>{"rev1/l1 deferred [  later \n]"});
  const auto& f = t.replies.findings();
  ASSERT_TRUE(f.at("rev1/l1").Disposition);
  EXPECT_EQ(f.at("rev1/l1").Disposition->Reason, "later");
  EXPECT_FALSE(f.at("rev1/l2").Disposition);
  EXPECT_FALSE(f.at("rev1/l3").Disposition);

  // A later batch decides again; the reply shows no undecided finding.
  t.svc->refuse.clear();
  // l1 was decided before and is accepted again, so the duplicate rule covers one batch and not
  // earlier ones. No request or notice is open here, so hasPendingFeedback depends on the findings
  // alone.
  ASSERT_TRUE(t.replies.recordFeedback(base::Context::Background(),
                                       {t.entry("l1"), t.entry("l2", "dismissed", false), t.entry("l3")}));
  EXPECT_FALSE(hasPendingFeedback(t.replies.response(false)));

  // The entry is valid as such, so the refusal comes from the approval alone, which is asked for
  // again although earlier batches had it.
  t.approved = false;
  st = t.replies.recordFeedback(base::Context::Background(), {t.entry("l1")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload approval was revoked");
}

TEST(RepliesTest, StateListsOpenRequestsResultsAndFindingsInOrder) {
  watcher t;
  t.w.repos["/work/a"] = Repository{.running = true, .version = 2};
  t.w.repos["/work/b"] = Repository{.pending = true};
  // l0 is collected after the three leads already there, yet has to be listed first, so the list
  // does not follow the order of collecting.
  t.w.repos["/work/r"].result->Leads.insert(t.w.repos["/work/r"].result->Leads.begin(), lead("l0"));
  t.replies.collectFindings();
  t.openRequest("req-b");
  auto expired = t.openRequest("req-a");
  expired->MarkDelivered();
  // A zero wait runs out at once, which expires req-a; the response must then leave it out and
  // list req-b alone.
  ASSERT_FALSE(expired->Wait(base::Context::Background(), std::chrono::nanoseconds(0)));

  Response r = t.replies.response(false);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.API, "https://api.test");
  EXPECT_EQ(r.Directory, "/work");
  ASSERT_EQ(r.HypothesisRequests.size(), 1u);
  EXPECT_EQ(r.HypothesisRequests[0].RequestID, "req-b");
  EXPECT_TRUE(r.OtherReviewPending);
  EXPECT_TRUE(r.ReviewPending);
  ASSERT_EQ(r.Results.size(), 1u);
  std::vector<std::string> leads;
  for (const auto& f : r.Findings) leads.push_back(f.Lead.ID);
  EXPECT_EQ(leads, (std::vector<std::string>{"l0", "l1", "l2", "l3"}));

  // The final response adds a row for each unfinished repository, giving three results in path
  // order: a, b, then the ready r.
  Response final = t.replies.response(true);
  ASSERT_EQ(final.Results.size(), 3u);
  EXPECT_EQ(final.Results[0].Repository, "/work/a");
  EXPECT_EQ(final.Results[0].Status, "unavailable");
  EXPECT_EQ(final.Results[0].Error, "review did not finish before watch stopped");
  EXPECT_EQ(final.Results[1].Repository, "/work/b");
  EXPECT_EQ(final.Results[2].Status, "ready");

  // A running review that only waits for the agent's answer is not another
  // pending review.
  t.w.repos.erase("/work/a");
  t.w.repos.erase("/work/b");
  // req-b asks about /work/r at revision 1, which equals the version set here, so this running
  // review waits for the agent. At version 2 the request belongs to an older revision, and the
  // same running review counts as another one.
  t.w.repos["/work/r"].running = true;
  t.w.repos["/work/r"].version = 1;
  r = t.replies.response(false);
  EXPECT_FALSE(r.OtherReviewPending);
  EXPECT_TRUE(r.ReviewPending);
  t.w.repos["/work/r"].version = 2;
  EXPECT_TRUE(t.replies.response(false).OtherReviewPending);
}

TEST(RepliesTest, NoticesAcknowledgedThroughTheWatcher) {
  watcher t("claude");
  std::vector<std::pair<std::string, int64_t>> acked;
  bool refuse = false;
  // Returns both notices with NotifyUser set on each call, whatever was acknowledged. A cleared
  // flag in a response therefore comes from the watcher's own handling.
  t.w.cfg.Notices = [] {
    return std::vector<ferrowick::ClientNotice>{{.NotifyUser = true, .ID = "opt", .Revision = 2},
                                                {.NotifyUser = true, .ID = "must", .Revision = 1, .Blocking = true}};
  };
  t.w.cfg.AcknowledgeNotice = [&](const base::Context&, const std::string& id, int64_t rev) -> base::Status {
    if (refuse) return base::Fail("acknowledgement refused");
    acked.emplace_back(id, rev);
    return base::Ok();
  };
  auto ack = [&](std::string_view op, std::string id, int64_t rev) {
    auto c = watcher::control(op);
    c->noticeID = std::move(id);
    c->noticeRevision = rev;
    return t.replies.acknowledgeNotice(base::Context::Background(), *c);
  };
  EXPECT_TRUE(hasPendingUserFeedback(t.replies.response(false)));
  EXPECT_EQ(ack("notice-ack", "opt", 1).Error, "unknown advisory revision");
  // An agent's notice-ack is refused for a notice that is not blocking; the same notice and
  // revision are accepted through notice-reply below.
  EXPECT_EQ(ack("notice-ack", "opt", 2).Error,
            "Optional notice is still pending. Read the full watch results and append its display_markdown to "
            "your final reply. The Stop hook records delivery.");
  refuse = true;
  EXPECT_EQ(ack("notice-ack", "must", 1).Error, "acknowledgement refused");
  refuse = false;
  Response r = ack("notice-reply", "opt", 2);
  EXPECT_EQ(r.Error, "");
  ASSERT_EQ(r.Notices.size(), 2u);
  EXPECT_FALSE(r.Notices[0].NotifyUser);
  EXPECT_TRUE(r.Notices[1].NotifyUser);
  EXPECT_EQ(ack("notice-ack", "must", 1).Error, "");
  EXPECT_EQ(acked, (std::vector<std::pair<std::string, int64_t>>{{"opt", 2}, {"must", 1}}));

  // Without an agent (the foreground watcher) any notice may be acknowledged.
  watcher plain;
  plain.w.cfg.Notices = t.w.cfg.Notices;
  plain.w.cfg.AcknowledgeNotice = t.w.cfg.AcknowledgeNotice;
  auto c = watcher::control("notice-ack");
  c->noticeID = "opt";
  c->noticeRevision = 2;
  EXPECT_EQ(plain.replies.acknowledgeNotice(base::Context::Background(), *c).Error, "");
  watcher noHook("claude");
  noHook.w.cfg.Notices = t.w.cfg.Notices;
  // With no AcknowledgeNotice set, the known notice is answered as unknown and not with the
  // optional-notice text, so the missing callback is noticed first.
  EXPECT_EQ(noHook.replies.acknowledgeNotice(base::Context::Background(), *c).Error, "unknown advisory revision");
}

TEST(RepliesTest, ClaudeFindingHandoffAndStopFollowupOnce) {
  watcher t("claude");
  EXPECT_FALSE(t.answer("finish").FindingStopFollowup);  // nothing handed over yet

  Response listed = t.answer("findings");
  EXPECT_TRUE(listed.FindingHandoff);
  for (const auto& [_, f] : t.replies.findings()) EXPECT_TRUE(f.Delivered);
  EXPECT_FALSE(t.answer("results").FindingHandoff);
  EXPECT_TRUE(t.answer("checkpoint").FindingHandoff);

  // The first finish after a hand-over asks for the follow-up; the second does not repeat it,
  // although the findings are still undecided.
  EXPECT_TRUE(t.answer("finish").FindingStopFollowup);
  EXPECT_FALSE(t.answer("finish").FindingStopFollowup);

  watcher denied("claude");
  denied.w.findingToolDenied = true;
  Response r = denied.answer("findings");
  EXPECT_FALSE(r.FindingHandoff);
  EXPECT_TRUE(r.FindingToolDenied);

  watcher codex("codex");
  EXPECT_FALSE(codex.answer("findings").FindingHandoff);
}

TEST(RepliesTest, RepeatedStopHandoffOfOpenRequests) {
  watcher t("claude");
  t.openRequest("req-1");
  // The first finish offers req-1, which is no repeat; the second finds nothing new and sets the
  // flag. Adding req-2 makes the next finish a first offer again.
  EXPECT_FALSE(t.answer("finish").RepeatedStopHandoff);
  EXPECT_TRUE(t.replies.assessmentsOfferedAtStop());
  EXPECT_TRUE(t.answer("finish").RepeatedStopHandoff);
  t.openRequest("req-2");
  EXPECT_FALSE(t.replies.assessmentsOfferedAtStop());
  EXPECT_FALSE(t.answer("finish").RepeatedStopHandoff);
  // Both requests have been offered by now, so the flag stays unset because checkpoint is not a
  // stop.
  EXPECT_FALSE(t.answer("checkpoint").RepeatedStopHandoff);

  // Codex: a request delivered at a checkpoint counts as offered already.
  watcher codex("codex");
  codex.openRequest("req-1");
  codex.replies.markHypothesesDelivered();
  EXPECT_TRUE(codex.answer("finish").RepeatedStopHandoff);
  codex.openRequest("req-2");
  EXPECT_FALSE(codex.answer("finish").RepeatedStopHandoff);
}

}  // namespace replies_test
}  // namespace velmor::sessionwatch
