/*
 * Exercises the answer rules, the blocking wait and the JSON forms without a watcher loop; the
 * tests play the loop's part themselves. Most cases build a request with the fixed id req-1, add
 * its wait to a map, record an answer or denial, then look at both ends: whether the map still
 * holds the wait, and what Wait returns. Tables vary the input row by row, with exact error texts
 * that show which rule refused it. Short timeouts stand in for the real answer time.
 */
#include "sessionwatch/hypothesis_wait.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/records_json.h"

namespace velmor::sessionwatch {
namespace hypothesis_wait_test {

using ferrowick::WorkspaceHypothesis;

TEST(ValidHypothesisTest, PathLineAndTexts) {
  struct Case {
    std::string path;
    int64_t line;
    std::string hypothesis;
    bool valid;
  };
  // The border rows sit at 400 and 401 characters. The last row has 400 two-byte characters, 800
  // bytes in all, and must still pass.
  const Case cases[] = {
      {"src/a.c", 1, "null deref", true},
      {"/src/a.c", 1, "x", false},
      {"../a.c", 1, "x", false},
      {"..", 1, "x", false},
      {"src/./a.c", 1, "x", false},
      {"src//a.c", 1, "x", false},
      {"src/../a.c", 1, "x", false},
      {"src/", 1, "x", false},
      {"", 1, "x", false},
      {"src/a.c", 0, "x", false},
      {"src/a.c", 1, " \n\t", false},
      {"src/a.c", 1, std::string(400, 'x'), true},
      {"src/a.c", 1, std::string(401, 'x'), false},
      // Code points, not bytes.
      {"src/a.c", 1, [] { std::string s; for (int i = 0; i < 400; ++i) s += "\xc3\xa9"; return s; }(), true},
  };
  // The check text stays valid throughout, so a refusal comes from the row's path, line or
  // hypothesis.
  for (const auto& c : cases) {
    EXPECT_EQ(validHypothesis(c.path, c.line, c.hypothesis, "run the test"), c.valid) << c.path << " " << c.line;
  }
  // The check is held to the same rule as the hypothesis, so an empty one is refused with
  // everything else valid.
  EXPECT_FALSE(validHypothesis("a.c", 1, "x", ""));
}

// The areas differ only in their ids, which is all the assessment check compares. The id req-1 is
// the one the tests' answers must carry.
HypothesisRequest requestWith(std::vector<std::string> areas) {
  HypothesisRequest r;
  r.RequestID = "req-1";
  r.Repository = "/repo";
  for (auto& a : areas) r.Areas.push_back({.ID = a, .Path = "a.c", .Line = 1});
  return r;
}

// An answer from its JSON text, as the agent's command sends it.
HypothesisResponse answerFrom(const std::string& json) {
  HypothesisResponse a;
  // A parse failure marks the test as failed but does not stop it; the caller goes on with
  // whatever was decoded.
  auto st = base::Unmarshal(json, a);
  EXPECT_TRUE(st) << json;
  return a;
}

TEST(RecordHypothesesTest, RulesInOrder) {
  const std::string hyp = R"({"path":"a.c","line":3,"hypothesis":"overflow","check":"fuzz it"})";
  // The texts go into the JSON unescaped, so they must hold no quotes, backslashes or line breaks.
  auto ev = [](const std::string& id, const std::string& status, const std::string& evidence) {
    return R"({"area_id":")" + id + R"(","status":")" + status + R"(","evidence":")" + evidence + R"("})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> areas;
    std::string answer;  // request_id filled in
    std::string error;   // empty: accepted
  };
  // Several rows depend on the order of the checks. The superseded row with null hypotheses gives
  // a reason, so it gets past the reason rule and reaches the array rule. The superseded row with
  // area A1 is accepted without assessments, as those are asked only of assessed answers.
  // Repeating A1 fails at the second entry, before the number of areas is compared.
  const std::vector<Case> cases = {
      {"no hypotheses key", {}, R"({})", "hypotheses must be an explicit array of at most five items"},
      {"null hypotheses", {}, R"({"hypotheses":null})", "hypotheses must be an explicit array of at most five items"},
      {"null for superseded", {}, R"({"status":"superseded","reason":"newer edit","hypotheses":null})",
       "hypotheses must be an explicit array of at most five items"},
      {"six", {}, R"({"hypotheses":[)" + hyp + "," + hyp + "," + hyp + "," + hyp + "," + hyp + "," + hyp + "]}",
       "hypotheses must be an explicit array of at most five items"},
      {"superseded with reason", {"A1"}, R"({"status":"superseded","reason":"newer edit","hypotheses":[]})", ""},
      {"incomplete without reason", {}, R"({"status":"incomplete","reason":"  ","hypotheses":[]})",
       "unassessed snapshots require a reason and no hypotheses"},
      {"superseded with hypotheses", {}, R"({"status":"superseded","reason":"r","hypotheses":[)" + hyp + "]}",
       "unassessed snapshots require a reason and no hypotheses"},
      {"unknown status", {}, R"({"status":"done","hypotheses":[]})", "invalid assessment status"},
      {"empty status, no areas", {}, R"({"hypotheses":[)" + hyp + "]}", ""},
      {"one of two areas", {"A1", "A2"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "no_issue", "ok") + "]}",
       "assessment required for every selected area"},
      {"same area twice", {"A1", "A2"},
       R"({"hypotheses":[],"assessments":[)" + ev("A1", "no_issue", "ok") + "," + ev("A1", "no_issue", "ok") + "]}",
       "each selected area requires one concern or no_issue assessment with evidence"},
      {"unknown area", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("B", "no_issue", "ok") + "]}",
       "each selected area requires one concern or no_issue assessment with evidence"},
      {"bad verdict", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "fine", "ok") + "]}",
       "each selected area requires one concern or no_issue assessment with evidence"},
      {"evidence 1200", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "no_issue", std::string(1200, 'e')) + "]}",
       ""},
      {"evidence 1201", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "no_issue", std::string(1201, 'e')) + "]}",
       "each selected area requires one concern or no_issue assessment with evidence"},
      {"blank evidence", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "no_issue", " ") + "]}",
       "each selected area requires one concern or no_issue assessment with evidence"},
      {"concern without hypothesis", {"A1"}, R"({"hypotheses":[],"assessments":[)" + ev("A1", "concern", "x") + "]}",
       "concern assessment requires a hypothesis"},
      {"concern with hypothesis", {"A1"}, R"({"hypotheses":[)" + hyp + R"(],"assessments":[)" + ev("A1", "concern", "x") + "]}",
       ""},
      {"invalid hypothesis", {}, R"({"hypotheses":[{"path":"./a.c","line":1,"hypothesis":"h","check":"c"}]})",
       "invalid hypothesis; path, positive line, concern and check are required"},
  };
  for (const auto& c : cases) {
    // Each row needs its own map and wait, because an accepted answer removes the entry and a wait
    // takes only one answer.
    HypothesisWaits waits;
    auto w = std::make_shared<HypothesisWait>(requestWith(c.areas));
    waits.Add(w);
    HypothesisResponse a = answerFrom(c.answer);
    // Set here because the rows leave the id out of their JSON; without it the lookup would refuse
    // every row as unknown.
    a.RequestID = "req-1";
    base::Status st = waits.RecordHypotheses(a);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(waits.Find("req-1"), nullptr) << c.name;
      // The answer is already put, so Wait returns it on its first pass. The request was never
      // marked delivered, so the one second does not limit this call.
      auto got = w->Wait(base::Context::Background(), std::chrono::seconds(1));
      ASSERT_TRUE(got) << c.name;
      // Rows that leave the status out must come back with the default filled in.
      EXPECT_FALSE(got->Status.empty()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_NE(waits.Find("req-1"), nullptr) << c.name << ": a refusal leaves the wait";
    }
  }
}

TEST(RecordHypothesesTest, UnknownExpiredAndSecondAnswers) {
  HypothesisWaits waits;
  HypothesisResponse a = answerFrom(R"({"request_id":"req-1","hypotheses":[]})");
  EXPECT_EQ(waits.RecordHypotheses(a).error().message(), "unknown or expired hypothesis request");

  auto w = std::make_shared<HypothesisWait>(requestWith({}));
  waits.Add(w);
  // Delivery before Wait makes the 20 milliseconds run from the call; without it this wait would
  // have no end, as the background context sets none.
  w->MarkDelivered();
  auto got = w->Wait(base::Context::Background(), std::chrono::milliseconds(20));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrAssessmentExpired()));
  EXPECT_TRUE(w->Expired());
  // Expiry does not take the wait out of the map, so a late answer is told that it timed out. Only
  // after Remove does the same answer count as unknown.
  EXPECT_EQ(waits.RecordHypotheses(a).error().message(), "agent response timed out after retrieval");
  waits.Remove("req-1");
  EXPECT_EQ(waits.RecordHypotheses(a).error().message(), "unknown or expired hypothesis request");
}

TEST(HypothesisWaitTest, NoLimitBeforeDeliveryAndAnswersFromAnotherThread) {
  auto w = std::make_shared<HypothesisWait>(requestWith({}));
  // Undelivered: only the context ends the wait, however short the answer time.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // Had the answer time been counted, one nanosecond would have given the expiry error. The
  // deadline error shows that the context ended the wait.
  auto got = w->Wait(ctx, std::chrono::nanoseconds(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_FALSE(w->Expired());

  std::thread loop([w] {
    w->MarkDelivered();
    HypothesisResponse a;
    a.RequestID = "req-1";
    a.Status = "assessed";
    // Makes the list present but empty, which is not the same as leaving it unset.
    a.Hypotheses.emplace();
    EXPECT_TRUE(w->Put(a));
    // Refused in either order of the threads: the first answer is still there, or the main thread
    // has taken it and the taken mark remains.
    EXPECT_FALSE(w->Put(a));
  });
  // The same wait is used again after its context ran out, which neither expires it nor uses up
  // its single answer. The other thread may deliver and answer before or after this call begins;
  // both orders must work.
  auto answer = w->Wait(base::Context::Background(), std::chrono::minutes(1));
  loop.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "assessed");
  EXPECT_TRUE(w->Delivered());
}

TEST(RecordAssessmentDenialTest, OnlyKnownKindsForClaudeOnApprovedUnexpiredWaits) {
  auto yes = [](const base::Context&, const std::string&) { return true; };
  auto no = [](const base::Context&, const std::string&) { return false; };
  struct Case {
    std::string denial;
    std::string agent;
    bool approved;
    bool ends;
  };
  // Each row that must not end the wait breaks one condition: the agent, the denial kind or the
  // approval.
  const Case cases[] = {
      {"permission_denied", "claude", true, true},  {"classifier_unavailable", "claude", true, true},
      {"permission_denied", "codex", true, false},  {"something_else", "claude", true, false},
      {"permission_denied", "claude", false, false},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    HypothesisWaits waits;
    auto w = std::make_shared<HypothesisWait>(requestWith({}));
    waits.Add(w);
    // Both branches are wrapped because the two lambdas have different types, and the conditional
    // needs a common one.
    waits.RecordAssessmentDenial(ctx, "req-1", c.denial, c.agent, c.approved ? ApprovalTest(yes) : ApprovalTest(no));
    EXPECT_EQ(waits.Find("req-1") == nullptr, c.ends) << c.denial << " " << c.agent;
    if (c.ends) {
      // A denial reaches the job as a successful result with its own status, not as an error.
      auto got = w->Wait(ctx, std::chrono::seconds(1));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Status, "denied");
      EXPECT_EQ(got->Denial, c.denial);
    }
  }
}

TEST(HypothesisRecordsTest, JSONForms) {
  HypothesisResponse a;
  a.RequestID = "r";
  a.Denial = "permission_denied";
  // The unset list is written as null and the empty status is left out. The denial was set but
  // must not show up in the text.
  EXPECT_EQ(base::Write(base::EncodeValue(a)), R"({"request_id":"r","hypotheses":null})");
  a.Hypotheses.emplace();
  a.Status = "assessed";
  EXPECT_EQ(base::Write(base::EncodeValue(a)), R"({"status":"assessed","request_id":"r","hypotheses":[]})");

  HypothesisRequest r = requestWith({"A1"});
  r.Diff = "d";
  // Compared as exact text, so the order of the keys counts too. Empty strings and zeros are
  // written here, unlike the empty status of a response.
  EXPECT_EQ(base::Write(base::EncodeValue(r)),
            R"({"areas":[{"id":"A1","path":"a.c","line":1,"category":"","question":"","score":0}],)"
            R"("request_id":"req-1","review_id":"","revision":0,"snapshot_id":"","diff_hash":"",)"
            R"("repository":"/repo","diff":"d"})");
  // The expiry mark is set on purpose: it must stay out of the JSON.
  Result res{.Repository = "/repo", .Status = "unchanged", .AssessmentExpired = true};
  EXPECT_EQ(base::Write(base::EncodeValue(res)), R"({"repository":"/repo","status":"unchanged"})");
}

}  // namespace hypothesis_wait_test
}  // namespace velmor::sessionwatch
