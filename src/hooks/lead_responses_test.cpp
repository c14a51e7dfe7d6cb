/*
 * Checks how an agent's answers to leads turn into stored feedback, whether they come as lines in
 * its message or as a JSON envelope inside tool output. The recording tests write a turn with
 * pending leads, hand text to the collecting function, then read back the feedback and the numbers
 * still pending. An accepted answer yields feedback and takes its lead off the list; a refused one
 * leaves the list as it was. The last tests cover how far the payload search looks and the command
 * line that tells an agent how to answer.
 */
#include "hooks/lead_responses.h"

#include <gtest/gtest.h>

#include "hooks/hook_fixture.h"
#include "hooks/review_texts.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/feedback_json.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

constexpr std::string_view kToken = "TOKENTOKENTOKENTOKENTOKEN2";

// A turn of session s1 with leads 1 to n handed out from review r1.
struct LeadsFixture : HookFixture {
  // Lead i gets an ID of 64 copies of the letter 'a' + i, so lead 1 is all b, lead 2 all c and
  // lead 3 all d. The expectations below spell these IDs out, so a change here must be made there
  // too.
  explicit LeadsFixture(int n = 3) {
    watch::Turn t;
    t.Owner = {"s1", "t1"};
    t.ResponseToken = std::string(kToken);
    t.Next = n + 1;
    for (int i = 1; i <= n; ++i) {
      t.Pending.push_back({i, watch::Lead{.ID = std::string(64, static_cast<char>('a' + i)), .Path = "a.txt",
                                          .Line = i, .Concern = "c", .Check = "k"},
                           "r1"});
    }
    // A fatal ASSERT returns from its function, which gtest does not support in a constructor, so
    // a failed write is only reported and the test runs on.
    EXPECT_TRUE(watch::Write(watch::TurnPath(dir, "s1"), t));
  }
  // Rebuilds the ID by the constructor's rule. A read that fails for whatever reason gives
  // nullopt, which the tests take to mean that nothing was recorded.
  std::optional<watch::Feedback> FeedbackFor(int number) const {
    watch::Feedback f;
    if (!watch::Read(watch::feedbackPath(dir, "r1", std::string(64, static_cast<char>('a' + number))), f)) {
      return std::nullopt;
    }
    return f;
  }
  // Asks for the turn afresh, so the list shows what the collector left behind and not the copy
  // that was passed to it.
  std::vector<int64_t> PendingNumbers() const {
    std::vector<int64_t> out;
    for (const auto& p : Turn("s1").Pending) out.push_back(p.Number);
    return out;
  }
};

TEST(LeadResponses, ResponseLinesBecomeFeedback) {
  LeadsFixture f(4);
  // Letter case, leading spaces and the choice of em dash, hyphen or colon make no difference, so
  // 2, 3 and 1 are recorded. Lead 4 stays pending because its line starts with a bullet, and 9
  // matches no lead.
  const std::string message =
      "Done.\n"
      "Velmor 2 \u2014 Fixed: added the missing bounds check\n"
      "   VELMOR 3 - Deferred (unassessed): needs a product decision  \n"
      "velmor 1: deferred (confirmed): later\n"
      "- Velmor 4 \u2014 Fixed: a bullet first\n"
      "Velmor 9 \u2014 Fixed: not pending\n";
  collectResponseLines(f.dir, "s1", "t1", message, f.Turn("s1"));
  EXPECT_EQ(f.FeedbackFor(2), (watch::Feedback{std::string(64, 'c'), "r1", "fixed", "added the missing bounds check",
                                               true}));
  // "Unassessed" leaves Agrees empty, while "confirmed" on the deferral of lead 1 sets it to true,
  // as a plain "Fixed" does for lead 2.
  EXPECT_EQ(f.FeedbackFor(3), (watch::Feedback{std::string(64, 'd'), "r1", "deferred", "needs a product decision",
                                               std::nullopt}));
  ASSERT_TRUE(f.FeedbackFor(1));
  EXPECT_EQ(f.FeedbackFor(1)->Agrees, std::optional<bool>(true));
  EXPECT_EQ(f.PendingNumbers(), (std::vector<int64_t>{4}));
  // Unassessed is written as null, not left out.
  auto bytes = watch::ReadBytes(watch::feedbackPath(f.dir, "r1", std::string(64, 'd')));
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"Agrees\":null"), std::string::npos) << *bytes;
}

TEST(LeadResponses, LinesThatRecordNothing) {
  const std::string longReason(2001, 'x');
  // A fence left open runs to the end of the message. Two answers to the same lead cancel each
  // other, so neither the first nor the last wins. A padded number, an empty reason, an unknown
  // status and a reason of 2001 characters each spoil the line.
  const std::vector<std::string> messages = {
      "```\nVelmor 1 \u2014 Fixed: inside a fence\n```",
      "~~~\nstill open\nVelmor 1 \u2014 Fixed: never closed",
      "Velmor 1 \u2014 Fixed: once\nVelmor 1 \u2014 Dismissed: twice",
      "Velmor 1 \u2014 Fixed: " + longReason,
      "Velmor 0 \u2014 Fixed: x",
      "Velmor 10000 \u2014 Fixed: x",
      "Velmor 1 \u2014 Fixed:",
      "Velmor 1 \u2014 Done: x",
      "Velmor 01 \u2014 Fixed: x",
  };
  for (const std::string& m : messages) {
    SCOPED_TRACE(m.substr(0, 60));
    // A new fixture for each message keeps lead 1 pending at the start, whatever the message
    // before it did.
    LeadsFixture f(1);
    collectResponseLines(f.dir, "s1", "t1", m, f.Turn("s1"));
    EXPECT_FALSE(f.FeedbackFor(1));
    EXPECT_EQ(f.PendingNumbers(), (std::vector<int64_t>{1}));
  }
  // Another turn's copy, or a message over the bound, reads nothing.
  LeadsFixture f(1);
  watch::Turn other = f.Turn("s1");
  other.Owner.Turn = "t0";
  // The line itself is valid; it is ignored because the turn passed in is owned by t0 while the
  // call names t1.
  collectResponseLines(f.dir, "s1", "t1", "Velmor 1 \u2014 Fixed: x", other);
  // The valid line comes before the 262144 spaces, so cutting the message short would still find
  // it. The message has to be refused whole.
  collectResponseLines(f.dir, "s1", "t1", "Velmor 1 \u2014 Fixed: x\n" + std::string(262144, ' '), f.Turn("s1"));
  EXPECT_FALSE(f.FeedbackFor(1));
}

// Session and token are pasted between quotes without escaping, and items goes in as raw JSON, so
// callers must pass text that keeps the document well formed.
std::string Envelope(std::string_view session, std::string_view token, std::string_view items) {
  return R"({"pending_hook":true,"velmor_responses":{"session":")" + std::string(session) + R"(","request":")" +
         std::string(token) + R"(","items":)" + std::string(items) + "}}";
}

// Writing the result escapes the document into a JSON string, with a line of ordinary output
// before it. The search therefore has to find the envelope within text, not as a member of the
// tool response.
std::string InStdout(const std::string& document) {
  base::JSON r = base::JSON::object();
  r["stdout"] = "checking\n" + document + "\n";
  r["exit_code"] = 0;
  return base::Write(r);
}

TEST(LeadResponses, AnEnvelopeInToolOutputRecordsItsItems) {
  LeadsFixture f(3);
  const std::string items =
      R"([{"number":1,"status":"fixed","agrees":true,"reason":"  guarded  "},)"
      R"({"number":3,"status":"deferred","agrees":null,"reason":"unassessed"}])";
  // The two mismatches, a foreign session in the envelope and then a different turn in the call,
  // come first. Had either recorded anything, the matching call could not count 2.
  EXPECT_EQ(recordResponsesOutput(f.dir, "s1", "t1", InStdout(Envelope("s2", kToken, items))), 0);
  EXPECT_EQ(recordResponsesOutput(f.dir, "s1", "t2", InStdout(Envelope("s1", kToken, items))), 0);
  EXPECT_EQ(recordResponsesOutput(f.dir, "s1", "t1", InStdout(Envelope("s1", kToken, items))), 2);
  EXPECT_EQ(f.FeedbackFor(1), (watch::Feedback{std::string(64, 'b'), "r1", "fixed", "guarded", true}));
  ASSERT_TRUE(f.FeedbackFor(3));
  EXPECT_EQ(f.FeedbackFor(3)->Agrees, std::nullopt);
  EXPECT_EQ(f.PendingNumbers(), (std::vector<int64_t>{2}));
}

TEST(LeadResponses, EnvelopesThatRecordNothing) {
  // Status is quoted here but agrees is inserted as it stands, so pass "true" or "null" to get the
  // JSON literal.
  auto item = [](int n, std::string_view status, std::string_view agrees) {
    return R"({"number":)" + std::to_string(n) + R"(,"status":")" + std::string(status) + R"(","agrees":)" +
           std::string(agrees) + R"(,"reason":"r"})";
  };
  std::string many = "[";
  // All 129 items answer lead 1, yet the case below expects the request error and not the one for
  // a repeated lead, so the number of items is checked before the items themselves.
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + item(1, "deferred", "null");
  many += "]";
  struct Case {
    std::string token, items;
    const base::Error* want;
  };
  // Status must be in lower case here, unlike in message lines. With two leads pending, number 7
  // fails in the same way as a repeated number or a blank reason.
  const std::vector<Case> cases = {
      {std::string(kToken), "[" + item(1, "Fixed", "true") + "]", &ErrInvalidResponseStatus()},
      {std::string(kToken), "[" + item(1, "fixed", "null") + "]", &ErrFixedNeedsAgreement()},
      {std::string(kToken), "[" + item(1, "dismissed", "true") + "]", &ErrDismissedNeedsDisagreement()},
      {std::string(kToken), "[" + item(1, "fixed", "true") + "," + item(1, "fixed", "true") + "]",
       &ErrInvalidLeadResponse()},
      {std::string(kToken), "[" + item(7, "fixed", "true") + "]", &ErrInvalidLeadResponse()},
      {std::string(kToken), R"([{"number":1,"status":"fixed","agrees":true,"reason":" "}])", &ErrInvalidLeadResponse()},
      {std::string(kToken), many, &ErrResponseRequestUnavailable()},
      {std::string(kToken), "[]", &ErrResponseRequestUnavailable()},
      {"OTHERTOKEN", "[" + item(1, "fixed", "true") + "]", &ErrResponseRequestUnavailable()},
      {"", "[" + item(1, "fixed", "true") + "]", &ErrResponseRequestUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.substr(0, 100));
    LeadsFixture f(2);
    responseEnvelope env;
    auto doc = base::Parse(Envelope("s1", c.token, c.items));
    ASSERT_TRUE(doc);
    ASSERT_TRUE(base::Decode((*doc)["velmor_responses"], env));
    // Validation is called directly because recordResponsesOutput returns a bare 0 for a refusal,
    // which does not tell which rule refused it.
    auto st = validateResponses(env.Request, env.Items, f.Turn("s1"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
    EXPECT_EQ(recordResponsesOutput(f.dir, "s1", "t1", InStdout(Envelope("s1", c.token, c.items))), 0);
    EXPECT_EQ(f.PendingNumbers(), (std::vector<int64_t>{1, 2}));
  }
}

TEST(LeadResponses, PayloadSearchKeepsItsBounds) {
  const std::string doc = Envelope("s1", kToken, "[]");
  base::JSON inContent = base::JSON::object();
  inContent["content"] = base::JSON::array({base::JSON::object({{"type", "text"}, {"text", doc}})});
  auto found = responsePayload(inContent);
  ASSERT_TRUE(found);
  // The payload is the member's value alone, without its sibling pending_hook, and keeps the order
  // session, request, items.
  EXPECT_EQ(*found, R"({"session":"s1","request":")" + std::string(kToken) + R"(","items":[]})");
  // Whatever the member holds is the payload.
  EXPECT_EQ(responsePayload(base::JSON::parse(R"({"velmor_responses":7})")).value_or(""), "7");
  base::JSON deep = base::JSON::parse(doc);
  // The same envelope, now parsed, sits inside seven arrays, which is deeper than the search goes.
  for (int i = 0; i < 7; ++i) deep = base::JSON::array({deep});
  EXPECT_FALSE(responsePayload(deep));
  // A tool response over the bound is not read at all.
  LeadsFixture f(1);
  // Lead 1 is pending and the answer is valid, so size is the only ground for the count of 0.
  const std::string over = InStdout(Envelope("s1", kToken, R"([{"number":1,"status":"fixed","agrees":true,"reason":"r"}])") +
                                    std::string(262144, ' '));
  EXPECT_EQ(recordResponsesOutput(f.dir, "s1", "t1", over), 0);
}

TEST(LeadResponses, InstructionsNameTheRespondCommand) {
  LeadsFixture f(1);
  // The invoked path is set apart from the fixture and outlives it, so a test that depends on the
  // path has to set its own.
  runtimeversion::setInvokedAs("/opt/velmor");
  auto text = responseInstructions(f.dir, f.opts.env, f.opts.config, f.Turn("s1"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("\n"));
  EXPECT_TRUE(text->ends_with(std::string(kClosingGuidance) + "\n"));
  // The command must stand on a line of its own with each value in single quotes, and carry the
  // session and token of the turn, since an answer is matched by both.
  EXPECT_NE(text->find("\n'/opt/velmor' --profile 'default' --api-url 'http://127.0.0.1:1/api' watch respond --state '" +
                       f.dir + "' --session 's1' --request '" + std::string(kToken) + "'\n"),
            std::string::npos)
      << *text;
  runtimeversion::setInvokedAs("");
  auto none = responseInstructions(f.dir, f.opts.env, f.opts.config, f.Turn("s1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot find executable path");
}

}  // namespace
}  // namespace velmor::hooks
