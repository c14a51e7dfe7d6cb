/*
 * Runs whole reviews against a local test server and a git repository, and judges them by the
 * returned Result, the submission body and the lifecycle events the server received. Turn sets the
 * scene with an edit made before the baseline is taken; tests add their own edits after it, which
 * is what separates the full diff from the turn's own. The player then plays the watcher's and the
 * agent's part around the review. Server scripts and agent behaviour have to be set between
 * constructing Turn and calling run.
 */
#include "sessionwatch/review.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "ferrowick/client.h"
#include "sessionwatch/loop_player_fixture.h"
#include "standin/server.h"
#include "standin/workspace_reviews.h"
#include "support/git_repo.h"

namespace velmor::sessionwatch {
namespace review_test {

using standin::Reply;
using testing::gitrepo::Repo;

// Drops inherited GIT_ variables and the system-wide git configuration, so settings from those
// places do not change what git reports for the test repository.
base::Environment gitEnv() { return base::Environment::Process().WithoutPrefix("GIT_").With("GIT_CONFIG_NOSYSTEM", "1"); }

bool always(const base::Context&, const std::string&) { return true; }

// A repository with work of its own before the turn, and the watcher's
// view of it, reviewed against the stand-in.
struct Turn {
  explicit Turn(bool perTurn, const std::string& format = "sha1") : repo(format) {
    srv = standin::StandIn::Start().value();
    svc = std::make_shared<WatcherService>(ferrowick::NewClientWithBaseURL(srv->BaseURL()));
    repo.write("stable.txt", "never touched\n");
    repo.write("before.txt", "base\n");
    repo.write("work.txt", "line 1\nline 2\n");
    repo.commitAll();
    // Edited after the commit but before the baseline below: this change shows in the full diff
    // and must not show in the turn's.
    repo.write("before.txt", "base\nedited before the turn\n");
    cfg.RequireHypotheses = perTurn;
    cfg.ID = "WATCHERID";
    cfg.API = srv->BaseURL();
    cfg.Token = "turn-token";
    cfg.Agent = perTurn ? "claude" : "";
    cfg.Request = ferrowick::WorkspaceUserRequest{"fix it", "sess", "turn"};
    cfg.Env = gitEnv();
    // Counts the pauses between polls instead of sleeping, so polling costs no real seconds.
    cfg.Sleep = [this](const base::Context&, std::chrono::nanoseconds) {
      ++sleeps;
      return base::Ok();
    };
    // Taken after the edit to before.txt and before the test's own edits; a different order would
    // move an edit to the other side of the turn.
    auto b = initialEditFiles(base::Context::Background(), gitEnv(), repo.root());
    EXPECT_TRUE(b);
    if (b) baseline = std::make_shared<const EditBaseline>(std::move(*b));
    player = std::make_unique<loopplay::LoopPlayer>(ClientsOf(svc), cfg, always);
  }
  Result run(int64_t revision = 1) { return player->Job(base::Context::Background(), repo.root(), revision, baseline); }

  base::JSON startBody() {
    auto reqs = srv->Requests("/v1/reviews/workspace");
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? base::JSON() : base::Parse(reqs.back().Body).value();
  }
  // The lifecycle events as "stage state[ code]".
  std::vector<std::string> events(bool withUpload = false) {
    // repository_upload comes from the background preparation, whose place among the other events
    // is not fixed, so exact sequences leave it out unless asked.
    std::vector<std::string> out;
    for (const auto& text : standin::WorkspaceLifecycleEvents(*srv)) {
      base::JSON e = base::Parse(text).value();
      std::string stage = e["event"]["stage"];
      if (stage == "repository_upload" && !withUpload) continue;
      std::string line = stage + " " + std::string(e["event"]["state"]);
      if (e["event"].contains("error_code")) line += " " + std::string(e["event"]["error_code"]);
      out.push_back(line);
    }
    return out;
  }

  Repo repo;
  std::unique_ptr<standin::StandIn> srv;
  std::shared_ptr<WatcherService> svc;
  Config cfg;
  std::atomic<int> sleeps{0};
  std::shared_ptr<const EditBaseline> baseline;
  // Declared last, so it is destroyed first, while the server and the repository it works with
  // still exist.
  std::unique_ptr<loopplay::LoopPlayer> player;
};

class PerTurnReviewTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PerTurnReviewTest, EvidenceAssessmentLifecycleAndBackgroundPreparation) {
  Turn t(true, GetParam());
  t.repo.write("work.txt", "line 1\nline 2\n// TODO finish the parser\n");
  Result r = t.run();
  ASSERT_EQ(r.Status, "ready") << r.Error;
  ASSERT_EQ(r.Leads.size(), 1u);
  EXPECT_EQ(r.Leads[0].Path, "work.txt");
  EXPECT_EQ(r.Leads[0].Line, 3);
  EXPECT_FALSE(r.URL.empty());
  // The submission's answer did not yet hold the Quick assessment, so the result came through at
  // least one poll.
  EXPECT_GE(t.sleeps.load(), 1);

  base::JSON start = t.startBody();
  EXPECT_EQ(start["review_scope"], "latest_edit");
  std::string diff = start["diff"], agentDiff = start["agent_diff"];
  EXPECT_NE(diff.find("before.txt"), std::string::npos);
  EXPECT_EQ(agentDiff.find("before.txt"), std::string::npos) << agentDiff;
  EXPECT_NE(agentDiff.find("+// TODO finish the parser"), std::string::npos);
  EXPECT_EQ(start["evidence_context"], true);
  EXPECT_EQ(start["agent_assessment_complete"], true);
  // An empty list, not null: the agent assessed and found nothing. The hand-off agrees, with 0
  // hypotheses and one area marked no_issue.
  EXPECT_EQ(start["hypotheses"], base::JSON::array());
  EXPECT_EQ(start["review_id"], reviewIdentity(t.repo.root(), 1, t.cfg));
  EXPECT_EQ(start["review_group_id"], reviewGroup("WATCHERID", t.repo.root()));
  EXPECT_EQ(start["client"], (base::JSON{{"agent", "claude"}, {"name", "Velmor CLI"}}));
  const base::JSON& handoff = start["agent_handoff"];
  EXPECT_EQ(handoff["status"], "assessed");
  EXPECT_EQ(handoff["diff_hash"], Key(agentDiff));
  EXPECT_EQ(handoff["watch_revision"], 1);
  EXPECT_EQ(handoff["hypothesis_count"], 0);
  ASSERT_EQ(handoff["assessments"].size(), 1u);
  EXPECT_EQ(handoff["assessments"][0]["status"], "no_issue");
  // The evidence holds the changed files; the full trees went in the
  // background and are complete (the stand-in checks the full id).
  EXPECT_NE(start["snapshot_id"], start["full_snapshot_id"]);
  EXPECT_NE(start["full_snapshot_id"], "");

  // risk_selection lies within agent_assessment: it starts and ends while the agent's assessment
  // is still running.
  EXPECT_EQ(t.events(), (std::vector<std::string>{
                            "capture completed", "agent_assessment running", "risk_selection running",
                            "risk_selection completed", "agent_assessment completed", "evidence_upload running",
                            "evidence_upload completed", "submission running", "submission completed",
                            "result_delivery completed"}));
  auto all = t.events(true);
  // A missing event gets the index all.size(), past the rest, so a lost repository_upload event
  // fails the comparisons below.
  auto at = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  EXPECT_LT(at("repository_upload running"), at("repository_upload completed"));
  EXPECT_LT(at("repository_upload completed"), at("evidence_upload running"));
  auto prepare = t.srv->Requests("/v1/repositories/prepare");
  // One preparation for the review, under the same review id and the full target tree's id that
  // the submission names.
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(base::Parse(prepare[0].Body).value()["review_id"], start["review_id"]);
  EXPECT_EQ(base::Parse(prepare[0].Body).value()["snapshot_id"], start["full_snapshot_id"]);
}

INSTANTIATE_TEST_SUITE_P(ObjectFormats, PerTurnReviewTest, ::testing::Values("sha1", "sha256"));

TEST(ForegroundReviewTest, FullTreesDiffScopeAndNoLifecycle) {
  Turn t(false);
  t.repo.write("work.txt", "line 1\nline 2\n// FIXME later\n");
  Result r = t.run();
  ASSERT_EQ(r.Status, "ready") << r.Error;
  EXPECT_EQ(r.Leads.size(), 1u);
  base::JSON start = t.startBody();
  EXPECT_EQ(start["review_scope"], "diff");
  EXPECT_TRUE(start["hypotheses"].is_null());
  EXPECT_FALSE(start.contains("agent_handoff"));
  EXPECT_FALSE(start.contains("evidence_context"));
  // The foreground mode uploads both whole trees, so the ids of what was uploaded and of the full
  // trees are the same; in the per-turn review the two snapshot ids differ.
  EXPECT_EQ(start["snapshot_id"], start["full_snapshot_id"]);
  EXPECT_EQ(start["base_snapshot_id"], start["full_base_snapshot_id"]);
  // The foreground turn's diff is the full diff: the earlier edit is in it.
  EXPECT_EQ(start["diff"], start["agent_diff"]);
  EXPECT_NE(std::string(start["agent_diff"]).find("before.txt"), std::string::npos);
  EXPECT_TRUE(standin::WorkspaceLifecycleEvents(*t.srv).empty());
  EXPECT_TRUE(t.srv->Requests("/v1/reviews/workspace/triage").empty());
  EXPECT_TRUE(t.srv->Requests("/v1/repositories/prepare").empty());
}

TEST(TurnScopeReviewTest, OnlyEditsBeforeTheTurnAreUnchangedWithoutUploads) {
  Turn t(true);
  // No edit follows the baseline, so the turn's diff is blank although the full one holds
  // before.txt. The run ends before the agent is asked, and an unchanged result reports no
  // result_delivery event.
  Result r = t.run();
  EXPECT_EQ(r.Status, "unchanged") << r.Error;
  EXPECT_TRUE(t.srv->Requests("/v1/reviews/workspace").empty());
  EXPECT_EQ(t.events(), (std::vector<std::string>{"capture completed"}));
}

// early goes in as raw JSON, either an object or null: "failed" with "null" gives a failed review
// whose early_assessment is null.
base::JSON pollAnswer(const std::string& status, const std::string& early) {
  return base::Parse(R"({"id":"wr_1","status":")" + status + R"(","url":"","early_assessment":)" + early + "}").value();
}

TEST(ReviewOutcomeTest, ServiceAndAgentOutcomes) {
  struct Case {
    std::string name;
    bool perTurn = true;
    std::function<void(Turn&)> setUp;
    std::string status;
    std::string error;
    bool expired = false;
    std::vector<std::string> events;  // without the background upload
  };
  // Captures by value, because the returned set-up and the agent inside it run after the arguments
  // are gone. The answer has an empty hypothesis list rather than none.
  auto agentAnswers = [](std::string status, std::string reason) {
    return [status, reason](Turn& t) {
      t.player->agent = [status, reason](const HypothesisRequest& req) {
        HypothesisResponse a{.Status = status, .Reason = reason, .RequestID = req.RequestID};
        a.Hypotheses.emplace();
        return loopplay::AgentMove{a, {}};
      };
    };
  };
  const std::vector<std::string> upToPoll = {
      "capture completed",         "agent_assessment running",  "risk_selection running",
      "risk_selection completed",  "agent_assessment completed", "evidence_upload running",
      "evidence_upload completed", "submission running",      "submission completed"};
  auto then = [&](std::string last) {
    auto v = upToPoll;
    v.push_back(std::move(last));
    return v;
  };
  // The expected events show where a failure started: it is reported for its own stage and then
  // for result_delivery. A refused triage comes out three times, for risk_selection,
  // agent_assessment and result_delivery; polling failures have just the last.
  const std::vector<Case> cases = {
      {"quick assessment unavailable", true,
       [](Turn& t) {
         // The review is still running, but its unavailable Quick assessment ends the polling. The
         // result carries the bare failure code, while the event carries review_error.
         t.srv->Script("GET", "/v1/reviews/workspace/wr_1",
                       {Reply::JSON(200, base::Write(pollAnswer(
                                             "running", R"({"status":"unavailable","failure_code":"scrutin_failed","leads":[]})")))});
       },
       "unavailable", "scrutin_failed", false, then("result_delivery failed review_error")},
      {"completed without a quick result", true,
       [](Turn& t) {
         t.srv->Script("GET", "/v1/reviews/workspace/wr_1", {Reply::JSON(200, base::Write(pollAnswer("completed", "null")))});
       },
       "unavailable", "review ended without a Quick result: completed", false,
       then("result_delivery failed review_error")},
      {"service gave up waiting for the agent", true,
       [](Turn& t) {
         t.srv->Script("POST", "/v1/reviews/workspace", {Reply::JSON(409, R"({"error":"agent_response_timeout"})")});
       },
       "unavailable", "Velmor timed out waiting for the agent assessment", true,
       {"capture completed", "agent_assessment running", "risk_selection running", "risk_selection completed",
        "agent_assessment completed", "evidence_upload running", "evidence_upload completed", "submission running",
        "submission failed agent_response_timeout", "result_delivery failed agent_response_timeout"}},
      {"agent superseded", true, agentAnswers("superseded", "newer edit"), "unavailable",
       "agent assessment superseded: newer edit", false,
       {"capture completed", "agent_assessment running", "risk_selection running", "risk_selection completed",
        "agent_assessment failed superseded", "result_delivery failed superseded"}},
      {"agent denied", true,
       [](Turn& t) {
         t.player->agent = [](const HypothesisRequest&) { return loopplay::AgentMove{std::nullopt, "permission_denied"}; };
       },
       "unavailable", "Claude Code blocked the Quick review assessment submission", false,
       {"capture completed", "agent_assessment running", "risk_selection running", "risk_selection completed",
        "agent_assessment failed agent_permission_denied", "result_delivery failed agent_permission_denied"}},
      {"agent never answers", true,
       [](Turn& t) {
         // The agent makes an empty move, so the case lasts as long as the wait for an answer,
         // which is cut to 50 ms here.
         t.player->answerTime = std::chrono::milliseconds(50);
         t.player->agent = [](const HypothesisRequest&) { return loopplay::AgentMove{}; };
       },
       "unavailable", "agent response timed out after retrieval", true,
       {"capture completed", "agent_assessment running", "risk_selection running", "risk_selection completed",
        "agent_assessment failed agent_response_timeout", "result_delivery failed agent_response_timeout"}},
      {"triage refused", true,
       [](Turn& t) {
         t.srv->Script("POST", "/v1/reviews/workspace/triage", {Reply::JSON(429, R"({"error":"triage_budget_exceeded"})")});
       },
       "unavailable", "", false,
       {"capture completed", "agent_assessment running", "risk_selection running",
        "risk_selection failed triage_budget_exceeded", "agent_assessment failed triage_budget_exceeded",
        "result_delivery failed triage_budget_exceeded"}},
      {"foreground review ends without a quick result", false,
       [](Turn& t) {
         // The failure text has the same form as in a per-turn review, but no lifecycle events are
         // expected in this mode.
         t.srv->Script("GET", "/v1/reviews/workspace/wr_1", {Reply::JSON(200, base::Write(pollAnswer("failed", "null")))});
       },
       "unavailable", "review ended without a Quick result: failed", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and repository for each case, because scripted answers and received events
    // would carry over.
    Turn t(c.perTurn);
    t.repo.write("work.txt", "line 1\nline 2\nline 3\n");
    c.setUp(t);
    Result r = t.run();
    EXPECT_EQ(r.Status, c.status);
    // The triage case gives no text and is held to the check below, that some error is set.
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(r.AssessmentExpired, c.expired);
    // Joins the background uploads first, so that none is still sending events while the list is
    // read.
    t.player->preparations().Wait();
    EXPECT_EQ(t.events(), c.events);
  }
}

TEST(ReviewOutcomeTest, DeniedFailuresCarryOnlyTheReviewAndEvent) {
  Turn t(true);
  t.repo.write("work.txt", "changed\n");
  // A second denial reason: it is reported under the same code, agent_permission_denied, and is
  // told apart by the event's reason.
  t.player->agent = [](const HypothesisRequest&) { return loopplay::AgentMove{std::nullopt, "undermining_oversight"}; };
  (void)t.run();
  t.player->preparations().Wait();
  for (const auto& text : standin::WorkspaceLifecycleEvents(*t.srv)) {
    base::JSON e = base::Parse(text).value();
    if (e["event"].value("error_code", "") != "agent_permission_denied") continue;
    EXPECT_EQ(e.size(), 2u) << text;
    EXPECT_EQ(e["event"]["reason"], "undermining_oversight");
  }
}

}  // namespace review_test
}  // namespace velmor::sessionwatch
