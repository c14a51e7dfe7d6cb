/*
 * Tests the lifecycle reports and the JSON form of the watcher configuration. The reporter test
 * sends one review through a fixed series of events and failures to a fake service that records
 * each body, then checks the bodies by position, so the order of the calls is part of what is
 * expected. The other tests need no service: they cut failure texts, and decode a configuration
 * and write it back.
 */
#include "sessionwatch/lifecycle.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/build_stamp.h"
#include "base/json.h"
#include "ferrowick/response_error.h"
#include "sessionwatch/config_json.h"
#include "sessionwatch/service.h"
#include "support/fake_service.h"

namespace velmor::sessionwatch {
namespace lifecycle_test {

class RecordingService : public testing::FakeService, public LifecycleClient {
 public:
  base::Status ReportWorkspaceLifecycle(const base::Context&, std::string_view, const base::JSON& event) override {
    std::lock_guard lk(mu);
    // Records the body and then fails, so the full count checked later also shows that a failed
    // send does not stop the reports after it.
    events.push_back(event);
    return base::Fail("reports are best effort");
  }
  // Guards events while a report is added. The test reads events without it, after its own
  // synchronous calls have returned.
  std::mutex mu;
  std::vector<base::JSON> events;
};

TEST(BoundedFailureReasonTest, CutsAtByteLimitAndBeforeBrokenCharacters) {
  EXPECT_EQ(boundedFailureReason(std::string(2000, 'x')), std::string(1024, 'x'));
  // A two-byte character across byte 1024 is dropped whole.
  std::string across = std::string(1023, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(boundedFailureReason(across), std::string(1023, 'x'));
  // The bad byte sits at offset 3, so only the three bytes before it are kept, though the text is
  // far below the limit.
  EXPECT_EQ(boundedFailureReason("ok \xff then"), "ok ");
  EXPECT_EQ(boundedFailureReason("short"), "short");
}

TEST(ReviewLifecycleTest, EventsFailuresAndWhoReports) {
  auto svc = std::make_shared<RecordingService>();
  Config cfg;
  cfg.ID = "watcher";
  cfg.Token = "tok";
  cfg.Agent = "claude";
  sourcesnapshot::Capture capture;
  capture.TargetTreeHash = "tree";
  capture.Source.Repository = "example.com/org/repo";
  capture.Source.Branch = "main";
  auto now = ReviewLifecycle::Clock::now();
  // Foreground watchers and services without the capability report nothing.
  EXPECT_EQ(ReviewLifecycle::New(svc, "/repo", 1, now, cfg, capture), nullptr);
  // With hypotheses required, the next null can only come from the missing client.
  cfg.RequireHypotheses = true;
  EXPECT_EQ(ReviewLifecycle::New(ClientsOf(std::make_shared<testing::FakeService>()).lifecycle, "/repo", 1, now, cfg,
                                 capture),
            nullptr);
  auto l = ReviewLifecycle::New(svc, "/repo", 2, now, cfg, capture);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->ID(), reviewIdentity("/repo", 2, cfg));
  // Rebuilds the nested key by hand. The length 13 (7 for the watcher, 1 for the NUL, 5 for the
  // root) is needed because the string would otherwise end at its embedded NUL.
  EXPECT_EQ(l->ID(), Key(Key(std::string("watcher\0/repo", 13)) + std::string("\0", 1) + "2"));

  l->Event("capture", "completed");
  // The triage_ prefix is what lets the service's own code through in place of the stage's
  // fallback.
  auto triage = base::Error::WithPayload("request failed: 429: triage_budget_exceeded",
                                         ferrowick::ResponseError{.StatusCode = 429, .Code = "triage_budget_exceeded"});
  l->Failure("risk_selection", triage);
  l->Failure("agent_assessment", ErrAssessmentExpired());
  l->Failure("submission", base::ErrCanceled());
  l->Failure("submission", base::ErrDeadlineExceeded());
  // The same plain error is sent twice with only the stage changed, to reach both fallback codes.
  l->Failure("evidence_upload", base::Error::New("boom"));
  l->Failure("agent_assessment", base::Error::New("boom"));
  HypothesisResponse incomplete{.Status = "incomplete", .Reason = "r", .RequestID = "req"};
  l->Failure("result_delivery", base::Error::New("agent assessment incomplete: r"), &incomplete);
  // The status "denied" is not a code by itself; the non-empty Denial is what makes this a
  // permission denial.
  HypothesisResponse denied{.Status = "denied", .RequestID = "req", .Denial = "permission_denied"};
  l->Failure("agent_assessment", base::Error::New("blocked"), &denied);

  // One plain event and eight failures. A wrong count must end the test here, as the checks below
  // index up to 8.
  ASSERT_EQ(svc->events.size(), 9u);
  const base::JSON& first = svc->events[0];
  EXPECT_EQ(first["review_id"], l->ID());
  EXPECT_EQ(first["event"]["stage"], "capture");
  EXPECT_EQ(first["event"]["state"], "completed");
  EXPECT_TRUE(first["event"]["offset_ms"].is_number_integer());
  EXPECT_EQ(first["repository"], "example.com/org/repo");
  EXPECT_EQ(first["repository_id"], Key("example.com/org/repo"));
  EXPECT_EQ(first["snapshot_id"], "tree");
  EXPECT_EQ(first["branch"], "main");
  // cfg.Request was never set, and an empty optional is written as null.
  EXPECT_TRUE(first["user_request"].is_null());
  EXPECT_EQ(first["client"], (base::JSON{{"name", "Velmor CLI"}, {"agent", "claude"}, {"commit", build::kCommit}}));

  std::vector<std::string> codes;
  // Starts at 1 because the plain event at 0 has no error_code.
  for (size_t i = 1; i < svc->events.size(); ++i) codes.push_back(svc->events[i]["event"]["error_code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"triage_budget_exceeded", "agent_response_timeout", "cancelled",
                                             "deadline_exceeded", "review_error", "handoff_error", "incomplete",
                                             "agent_permission_denied"}));
  EXPECT_EQ(svc->events[7]["event"]["request_id"], "req");
  const base::JSON& denial = svc->events[8];
  // The reason is the answer's Denial, not the error's "blocked".
  EXPECT_EQ(denial["event"]["reason"], "permission_denied");
  // Just review_id and event remain, so nothing about the repository, the request or the client
  // goes out.
  EXPECT_EQ(denial.size(), 2u) << denial.dump();
}

TEST(ConfigJSONTest, StdinKeys) {
  StdinConfiguration c;
  std::string text =
      R"({"require_hypotheses":true,"id":"ABC","control_key":"k","directory":"/d","api":"","token":"",)"
      R"("request":{"prompt":"p","session_id":"s","turn_id":"t"},"agent":"claude","drain_timeout":5000000000,)"
      R"("manager_home":"/home/m","unknown":1})";
  // The unknown key must not make decoding fail; the text written back below lacks it.
  ASSERT_TRUE(base::Unmarshal(text, c));
  EXPECT_TRUE(c.Watch.RequireHypotheses);
  EXPECT_EQ(c.Watch.ID, "ABC");
  EXPECT_EQ(c.Watch.Request->TurnID, "t");
  // The JSON number counts nanoseconds: 5000000000 is 5 seconds. A configuration without the key
  // gets 35 seconds.
  EXPECT_EQ(drainTimeout(c.Watch), std::chrono::seconds(5));
  EXPECT_EQ(drainTimeout(Config{}), std::chrono::seconds(35));
  EXPECT_EQ(c.ManagerHome, "/home/m");
  // Compares the exact text, so the order of the keys matters too.
  EXPECT_EQ(base::Write(base::EncodeValue(c)),
            R"({"require_hypotheses":true,"id":"ABC","control_key":"k","directory":"/d","api":"","token":"",)"
            R"("request":{"prompt":"p","session_id":"s","turn_id":"t"},"agent":"claude","drain_timeout":5000000000,)"
            R"("manager_home":"/home/m"})");
  Config plain;
  plain.ID = "x";
  plain.Directory = "/d";
  // api and token are written even when empty, while the other unset members are left out.
  EXPECT_EQ(base::Write(base::EncodeValue(plain)), R"({"id":"x","directory":"/d","api":"","token":""})");
}

}  // namespace lifecycle_test
}  // namespace velmor::sessionwatch
