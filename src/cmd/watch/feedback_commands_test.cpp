// The agent's commands and the denial report against a real control socket
// whose watcher loop the test plays.
#include "cmd/watch/feedback_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "cmd/root.h"
#include "cmd/runtime.h"
#include "cmd/watch/agent_texts.h"
#include "cmd/watch/denied_commands.h"
#include "cmd/watch/feedback_report.h"
#include "sessionwatch/control_server_fixture.h"
#include "support/command_env.h"
#include "support/run_root.h"

namespace velmor::cmd {
namespace feedback_commands_test {

using sessionwatch::Response;
using sessionwatch::control_server_fixture::ServedSocket;

// What the played loop saw, and the answer it gives.
struct Played {
  // Held by the callback while it records a request and copies the answer, and by count().
  std::mutex mu;
  // In order of arrival. The shared pointers keep each request alive after its reply, so a test
  // can still look at what was sent.
  std::vector<std::shared_ptr<sessionwatch::Control>> seen;
  // Copied for every request, so it stays in force until a test changes it, which the tests do
  // only between commands.
  Response answer;

  // The callback keeps this, so the object must stay where it was built.
  explicit Played(ServedSocket& socket) {
    socket.loop().onControl = [this](std::shared_ptr<sessionwatch::Control> c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
      Response r = answer;
      // Set on every reply, so that a test can reset answer to {} and still play a watcher that is
      // ready.
      r.Ready = true;
      c->PutReply(std::move(r));
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Each call has its own environment and command tree, so only the played socket carries anything
// from one command to the next.
testing::Outcome run(const std::vector<std::string>& args, const std::string& in = "") {
  testing::CommandEnv env;
  auto root = NewRootCommand(env.Env());
  return testing::ExecuteRoot(*root, args, env, in);
}

// The socket is live and most cases carry its valid key, so the count of zero at the end shows
// that the commands refused by themselves and not for want of a watcher.
TEST(FeedbackCommands, RefusedBeforeConnecting) {
  ServedSocket socket;
  Played played(socket);
  const std::string key = socket.key();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  };
  // The long case is an array bracket, 262144 spaces and a closing bracket, 262146 bytes in all.
  // Reading stops at 262144, which loses the last space and the closing bracket, so the parser
  // sees an unfinished array. "null" is valid JSON but decodes to no responses.
  const std::vector<Case> cases = {
      {{"watch", "results", "--control", upper}, "", "a valid --control key from the hook is required"},
      {{"watch", "findings", "ls", "--control", key.substr(1)}, "", "a valid --control key from the hook is required"},
      {{"watch", "findings", "respond", "--control", key}, "[]", "at least one finding response is required"},
      {{"watch", "findings", "respond", "--control", key}, "null", "at least one finding response is required"},
      {{"watch", "findings", "respond", "--control", key},
       R"([{"review_id":"r","lead_id":"l"}] [{"review_id":"r","lead_id":"l"}])", "expected one JSON array"},
      {{"watch", "findings", "respond", "--control", key}, R"([{"review_id":"r","note":"x"}])",
       "read finding responses: json: unknown field \"note\""},
      {{"watch", "findings", "respond", "--control", key}, R"([{"review_id":"r")",
       "read finding responses: unexpected end of JSON input"},
      {{"watch", "findings", "respond", "--control", key}, "[" + std::string(kMaxAgentInput, ' ') + "]",
       "read finding responses: unexpected end of JSON input"},
      {{"watch", "notice-ack", "--control", key, "--id", "n", "--revision", "0"}, "",
       "control key, advisory ID and revision are required"},
      {{"watch", "notice-ack", "--control", key, "--revision", "2"}, "",
       "control key, advisory ID and revision are required"},
      {{"watch", "hypotheses", "--control", "nope"}, "{}", "valid control key required"},
      {{"watch", "hypotheses", "--control", key}, R"({"request_id":"r1","note":"x"})", "json: unknown field \"note\""},
      {{"watch", "hypotheses", "--control", key}, R"({"request_id":"r1","hypotheses":[]} {})", "expected one JSON object"},
  };
  for (const Case& c : cases) {
    // Shortened because one of the inputs is over a quarter of a megabyte.
    SCOPED_TRACE(c.args[1] + " " + c.in.substr(0, 60));
    auto got = run(c.args, c.in);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err + "\n");
    EXPECT_EQ(got.out, "");
  }
  EXPECT_EQ(played.count(), 0u);
}

TEST(FeedbackCommands, ExchangesAndTheirOutput) {
  ServedSocket socket;
  Played played(socket);
  const std::string key = socket.key();

  // respond: three decisions recorded, the report of the watcher's answer.
  played.answer.Findings.resize(3);
  // The answer calls all three findings fixed, while the submission below says fixed, dismissed
  // and deferred. A count of 3 fixed can therefore come only from the watcher's answer.
  for (int i = 0; i < 3; ++i) {
    played.answer.Findings[i].Repository = "/w/a";
    played.answer.Findings[i].Disposition = sessionwatch::Feedback{.Status = "fixed", .Reason = "r"};
  }
  // The line break and spaces after the array are white space and do not count as trailing data.
  auto got = run({"watch", "findings", "respond", "--control", key},
                 R"([{"review_id":"r","lead_id":"1","status":"fixed","reason":"x","agrees":true},
                     {"review_id":"r","lead_id":"2","status":"dismissed","reason":"y","agrees":false},
                     {"review_id":"r","lead_id":"3","status":"deferred","reason":"z","agrees":null}]
                 )");
  ASSERT_EQ(got.status, 0) << got.err;
  auto doc = base::Parse(got.out);
  ASSERT_TRUE(doc) << got.out;
  EXPECT_EQ((*doc)["recorded"], 3);
  EXPECT_EQ((*doc)["report"]["fixed"], 3);
  // The output has to be a single line, so its only newline is the one at the end.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1);
  ASSERT_EQ(played.count(), 1u);
  EXPECT_EQ(played.seen[0]->feedback.size(), 3u);
  // A null stays distinct from false: the third decision arrives without a value, the second as
  // false.
  EXPECT_EQ(played.seen[0]->feedback[2].Agrees, std::nullopt);
  EXPECT_EQ(played.seen[0]->feedback[1].Agrees, false);

  // findings ls with nothing to decide: the indented report.
  played.answer = {};
  // The answer was just reset, so there are no instructions to print and the command falls back to
  // the report.
  got = run({"watch", "findings", "ls", "--control", key});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, feedbackReport({}) + "\n");
  EXPECT_TRUE(played.seen.back()->listFindings);

  // results: plain text with an assessment, one JSON line without.
  played.answer.HypothesisRequests = {{.RequestID = "r1"}};
  // With both set, the sentence about findings comes first and the assessment follows after an
  // empty line.
  played.answer.FindingHandoff = true;
  got = run({"watch", "results", "--control", key});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("Velmor has findings awaiting decisions as well as the assessment below. Run "))
      << got.out;
  EXPECT_NE(got.out.find("\n\nQuick review assessment pending."), std::string::npos);
  EXPECT_TRUE(played.seen.back()->checkpoint);
  // Only the requests are cleared. The handoff stays, so the same command now prints JSON with the
  // decision instructions in finding_instructions.
  played.answer.HypothesisRequests.clear();
  got = run({"watch", "results", "--control", key});
  ASSERT_EQ(got.status, 0) << got.err;
  doc = base::Parse(got.out);
  ASSERT_TRUE(doc) << got.out;
  EXPECT_EQ((*doc)["finding_instructions"], findingDecisionInstructions(watchFeedbackExecutable({}), key));

  // notice-ack: the notice named, follow-up from the answer.
  played.answer = {};
  // The only reason for a follow-up in this answer, which has no findings, requests or notices.
  played.answer.ReviewPending = true;
  got = run({"watch", "notice-ack", "--control", key, "--id", "n1", "--revision", "4"});
  ASSERT_EQ(got.status, 0) << got.err;
  // Compared as text, so the order of the keys counts too. The newline is a separate literal
  // because a raw string would keep the backslash.
  EXPECT_EQ(got.out, R"({"acknowledged":true,"complete":false,"notices_pending":false,"follow_up_required":true})" "\n");
  EXPECT_EQ(played.seen.back()->noticeID, "n1");
  EXPECT_EQ(played.seen.back()->noticeRevision, 4);

  // hypotheses: the submission reaches the watcher as sent.
  played.answer = {};
  // The empty lines after the object must not be taken for trailing data.
  got = run({"watch", "hypotheses", "--control", key},
            R"({"request_id":"r1","status":"assessed","assessments":[{"area_id":"a1","status":"no_issue","evidence":"e"}],"hypotheses":[]})"
            "\n\n");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"accepted\":true}\n");
  ASSERT_TRUE(played.seen.back()->hypotheses);
  EXPECT_EQ(played.seen.back()->hypotheses->RequestID, "r1");
  EXPECT_EQ(played.seen.back()->hypotheses->Assessments.size(), 1u);

  // The watcher's refusal is the command's error.
  played.answer.Error = "unknown or expired assessment request";
  got = run({"watch", "hypotheses", "--control", key}, R"({"request_id":"r2","hypotheses":[]})");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "unknown or expired assessment request\n");
}

TEST(FeedbackCommands, NoWatcherIsTheRequestsError) {
  // A new key that no socket in this test serves. The text of the error is left open, and only its
  // presence is checked.
  auto got = run({"watch", "results", "--control", sessionwatch::control_server_fixture::FreshKey()});
  EXPECT_EQ(got.status, 1);
  EXPECT_FALSE(got.err.empty());
  EXPECT_EQ(got.out, "");
}

// Writes the line through the JSON writer, so that quotes and line breaks in a here-document
// survive as one string.
hooks::HookInput denial(const std::string& line, std::string reason = "") {
  hooks::HookInput in;
  in.Tool = "Bash";
  in.Input = base::Write(base::JSON{{"command", line}});
  in.Reason = std::move(reason);
  return in;
}

TEST(DeniedCommands, ShapesOfTheRefusedLine) {
  const std::string exe = "/opt/velmor";
  const std::string key(64, 'b');
  const std::string q = quotedExecutable(exe);
  const std::string body = "{\"request_id\":\"r1\",\"hypotheses\":[]}\n";
  const base::Context ctx = base::Context::Background();
  // finding is the expected verdict for a findings command; assessment is the request ID expected
  // from the here-document, empty when the line must not match.
  struct Case {
    std::string line;
    bool finding;
    std::string assessment;
  };
  // A line matches only as one plain call with this executable and key. An assignment, a cd, a
  // negation, a variable, an extra flag or an unclosed quote rules it out, while ordinary double
  // quotes around the key do not. An assessment needs a here-document with a quoted delimiter,
  // given directly, with <<- or through cat. Echo, another descriptor, a second redirection, a
  // background job, or a body without a request ID yields nothing.
  const std::vector<Case> cases = {
      {q + " watch findings respond --control " + key + " <<'VELMOR_RESPONSES'\n[]\nVELMOR_RESPONSES\n", true, ""},
      {exe + " watch findings ls --control " + key, true, ""},
      {q + " watch findings ls --control " + std::string(64, 'c'), false, ""},
      {q + " watch findings ls --control " + key + " --all", false, ""},
      {"X=1 " + q + " watch findings ls --control " + key, false, ""},
      {"cd /w && " + q + " watch findings ls --control " + key, false, ""},
      {"! " + q + " watch findings ls --control " + key, false, ""},
      {q + " watch findings ls --control \"" + key + "\"", true, ""},
      {q + " watch findings ls --control \"$K\"", false, ""},
      {q + " watch findings ls --control $'" + key + "'", false, ""},
      {q + " watch findings ls --control " + key + " '", false, ""},
      {q + " watch hypotheses --control " + key + " <<'E'\n" + body + "E\n", false, "r1"},
      {q + " watch hypotheses --control " + key + " <<-'E'\n" + body + "E\n", false, "r1"},
      {"cat <<'E' | " + q + " watch hypotheses --control " + key + "\n" + body + "E\n", false, "r1"},
      {"echo '" + body.substr(0, body.size() - 1) + "' | " + q + " watch hypotheses --control " + key, false, ""},
      {q + " watch hypotheses --control " + key + " 3<<'E'\n" + body + "E\n", false, ""},
      {q + " watch hypotheses --control " + key + " <<'E' 2>/dev/null\n" + body + "E\n", false, ""},
      {q + " watch hypotheses --control " + key + " <<E\n" + body + "E\n", false, ""},
      {q + " watch hypotheses --control " + key + " <<'E' &\n" + body + "E\n", false, ""},
      {q + " watch hypotheses --control " + key + " <<'E'\nnot json\nE\n", false, ""},
      {q + " watch hypotheses --control " + key + " <<'E'\n{\"status\":\"assessed\"}\nE\n", false, ""},
  };
  // Both functions get every line, so a findings command must also yield no assessment, and the
  // other way round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(deniedFindingCommand(ctx, c.line, exe, key), c.finding);
    EXPECT_EQ(deniedAssessmentRequest(ctx, c.line, exe, key), c.assessment);
  }
  // The kind comes from the wording of the reason; one that matches no known wording, such as
  // "denied", becomes permission_denied.
  EXPECT_EQ(assessmentDenialKind("[Undermining Oversight] x"), "undermining_oversight");
  EXPECT_EQ(assessmentDenialKind("Classifier unavailable: y"), "classifier_unavailable");
  EXPECT_EQ(assessmentDenialKind("Auto mode could not evaluate this action"), "no_classifier_verdict");
  EXPECT_EQ(assessmentDenialKind("denied"), "permission_denied");
}

TEST(DeniedCommands, ReportReachesTheWatcher) {
  ServedSocket socket;
  Played played(socket);
  const std::string key = socket.key();
  testing::CommandEnv env;
  // The report matches only lines naming the running executable.
  setInvokedAs("/opt/velmor test/velmor");
  const std::string q = quotedExecutable(watchFeedbackExecutable(env.Env()));
  ASSERT_EQ(q, "'/opt/velmor test/velmor'");
  const base::Context ctx = base::Context::Background();

  reportClaudeReviewDenial(ctx, env.Env(), key,
                           denial(q + " watch findings respond --control " + key + " <<'R'\n[]\nR\n"));
  ASSERT_EQ(played.count(), 1u);
  EXPECT_TRUE(played.seen[0]->findingDenied);

  // The request ID is taken from the here-document and the kind from the reason, so both arrive in
  // one request.
  reportClaudeReviewDenial(
      ctx, env.Env(), key,
      denial(q + " watch hypotheses --control " + key + " <<'H'\n{\"request_id\":\"r1\"}\nH\n", "Classifier unavailable"));
  ASSERT_EQ(played.count(), 2u);
  EXPECT_EQ(played.seen[1]->assessmentID, "r1");
  EXPECT_EQ(played.seen[1]->assessmentDenial, "classifier_unavailable");

  // Nothing is sent for anything else, nor for input that is no object.
  reportClaudeReviewDenial(ctx, env.Env(), key, denial("ls"));
  hooks::HookInput broken = denial("");
  broken.Input = "[1]";
  reportClaudeReviewDenial(ctx, env.Env(), key, broken);
  EXPECT_EQ(played.count(), 2u);
  // Undone at the end because the name outlives this test and would change the executable seen by
  // later ones.
  setInvokedAs("");
}

}  // namespace feedback_commands_test
}  // namespace velmor::cmd
