// The agent's side of a review through the built program: the question
// for hypotheses names a `watch hypotheses` command line that a shell runs
// for real, its output comes back in a tool response and reaches the
// service with the review; answers to the leads come back as the output of
// a real `watch respond` run and as response lines, and the review loop
// uploads them. The state directory's path holds a space and a single
// quote, as the agents' shells must pass it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/run_to_end.h"
#include "hooks/hypotheses.h"
#include "hooks/lead_responses.h"
#include "reviewloop/loop_fixture.h"
#include "runtimeversion/runtimeversion.h"
#include "standin/workspace_reviews.h"
#include "watch/config_json.h"
#include "watch/feedback_json.h"
#include "watch/watch_paths.h"

namespace velmor::agent_answers_e2e {
namespace {

using namespace reviewloop::looptest;

// Both tests act as this one session and turn. The session part also picks the turn file that the
// second test reads and rewrites.
const watch::Owner kOwner{"sess", "turn"};

class AgentAnswersE2E : public ::testing::Test {
 protected:
  // The order matters: env_ must be complete before watchPaths derives the state directory from
  // it, and the runner's configuration must be filled in before it is written out as the consent.
  void SetUp() override {
    runtimeversion::setInvokedAs(VELMOR_BIN);
    configDir_ = w_.dir / "it's config";
    std::filesystem::create_directories(configDir_);
    // Built from nothing rather than inherited. The same entries resolve the paths here and run
    // the shell in agentRuns, so both sides look under the same configuration directory.
    env_ = base::Environment::FromEntries({"PATH=/usr/bin:/bin", "HOME=" + w_.dir.path(),
                                           "TMPDIR=" + w_.dir.path(), "VELMOR_CONFIG_DIR=" + configDir_});
    w_.seed(3);
    // Resolves symbolic links in the temporary path, because root_ is compared as a string with
    // what recordHypothesesOutput returns and is also used to find the state file.
    root_ = std::filesystem::canonical(w_.repo.root()).string();
    auto where = watch::watchPaths(env_, w_.runner.Config.API, "default");
    ASSERT_TRUE(where);
    state_ = where->state;
    // Proves that the awkward directory name really reaches the state path; without it the tests
    // could pass and never exercise the quoting.
    ASSERT_NE(state_.find("it's config"), std::string::npos);
    std::filesystem::create_directories(state_);
    w_.runner.Root = state_;
    w_.runner.Config.Directories = {root_};
    w_.runner.Config.AccountKey = sourcesnapshot::Digest(standin::kDefaultToken);
    w_.runner.Config.ConsentedAt = base::Time::Unix(1'700'000'000);
    // Far longer than a test runs, so this interval never elapses during one.
    w_.runner.Interval = std::chrono::hours(1);
    w_.runner.StartedAt = wallNow();
    w_.hook = hookSide{state_, root_};
    // Saves the configuration as it stands now; a change to w_.runner.Config after this point
    // would not be in the file.
    ASSERT_TRUE(watch::Write(where->consent, w_.runner.Config));
    w_.hook.prompt(kOwner, "Handle errors");
  }

  hooks::hypothesisClock at() const { return {.env = env_, .now = wallNow()}; }

  // The line of text that runs the program.
  static std::string commandLine(const std::string& text, std::string_view leaf) {
    // Goes through the text line by line. A last line with no newline is still examined, since the
    // loop breaks only after testing it.
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      // The quoted program must open the line, so a mention of the command inside a sentence does
      // not match, and leaf then tells the subcommands apart.
      if (line.starts_with("'" + std::string(VELMOR_BIN) + "'") && line.find(leaf) != std::string::npos) return line;
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    // Marks the test failed but lets it go on. The empty line returned makes bash print nothing,
    // so the caller's own check on the output fails too.
    ADD_FAILURE() << "no command line in " << text;
    return {};
  }

  // Runs a command line as the agent's shell does, input on stdin.
  std::string agentRuns(const std::string& line, const std::string& input) const {
    base::Command c;
    // The line goes to bash as one argument, so bash itself has to undo the quoting of the printed
    // paths.
    c.argv = {"bash", "-c", line};
    c.env = env_.Entries();
    c.dir = root_;
    c.stdin_data = input;
    const testing::Outcome r = e2e::RunToEnd(std::move(c));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The review submissions the stand-in received.
  std::vector<base::JSON> submissions() const {
    std::vector<base::JSON> out;
    for (const auto& r : w_.srv->Requests("/v1/reviews/workspace")) {
      // Requests to this path with another method are left out, so the size of the result is the
      // number of reviews submitted.
      if (r.Method == "POST") out.push_back(base::Parse(r.Body).value());
    }
    return out;
  }

  // An edit's review request, its question and the agent's answer through
  // `watch hypotheses`, handed back in a tool response shaped by wrap.
  void editAndAnswer(const std::string& content, const std::function<base::JSON(const std::string&)>& wrap) {
    w_.repo.write("src/f1.c", content);
    w_.hook.request(kOwner, "+ edit\n", /*hypotheses=*/false);
    watch::State seen;
    ASSERT_TRUE(watch::Read(watch::StatePath(state_, root_), seen));
    auto text = hooks::requestHypotheses(base::Context::Background(), at(), state_, root_, w_.runner.Config, seen);
    ASSERT_TRUE(text) << text.error().message();
    const std::string out = agentRuns(
        commandLine(*text, "watch hypotheses"),
        R"([{"path":"src/f1.c","line":2,"hypothesis":"errors are swallowed","check":"call it with a failing handle"}])");
    // An assertion that fails in this helper leaves only the helper; the calling test carries on
    // to its next wait.
    ASSERT_TRUE(out.ends_with("\n")) << out;
    // The call is not given the repository, so getting root_ back shows that the answer was
    // matched to it from the output and the state directory.
    EXPECT_EQ(hooks::recordHypothesesOutput(base::Context::Background(), at(), state_, kOwner, w_.runner.Config,
                                            base::Write(wrap(out))),
              root_);
  }

  loopWorld w_;
  base::Environment env_;
  std::string configDir_, state_, root_;
};

// Makes two rounds so that two shapes of tool response are covered: an object with stdout, then a
// content array of text elements.
TEST_F(AgentAnswersE2E, HypothesesFromARealCommandRunReachTheServiceWithTheReview) {
  runningLoop loop(w_.runner, root_, fastTimings());
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));

  editAndAnswer("int f1;\n// TODO handle the error\n", [](const std::string& out) {
    // A line of other output comes first, so the answer has to be found inside the text and not
    // only at its start.
    return base::JSON::object({{"stdout", "compiling\n" + out}, {"exit_code", 0}});
  });
  ASSERT_TRUE(eventually([&] { return submissions().size() == 1; })) << w_.logBuf.text();
  base::JSON first = submissions()[0];
  EXPECT_EQ(first["hypotheses"], base::JSON::parse(R"([{"path":"src/f1.c","line":2,
      "hypothesis":"errors are swallowed","check":"call it with a failing handle"}])"))
      << first.dump();

  // Waits until the first review is over, so that the second edit leads to a submission of its own
  // and the count goes from 1 to 2.
  ASSERT_TRUE(eventually([&] { return w_.logBuf.contains("scrutin review completed in"); })) << w_.logBuf.text();
  editAndAnswer("int f1;\n// TODO handle the error\n// FIXME and this\n", [](const std::string& out) {
    base::JSON element = base::JSON::object({{"type", "text"}, {"text", out}});
    return base::JSON::object({{"content", base::JSON::array({element})}});
  });
  ASSERT_TRUE(eventually([&] { return submissions().size() == 2; })) << w_.logBuf.text();
  EXPECT_EQ(submissions()[1]["hypotheses"].size(), 1u);
  loop.stop();
}

// Answers three leads by two routes: numbers 1 and 2 through the command, number 3 as a line in
// the closing message. All three must arrive as feedback.
TEST_F(AgentAnswersE2E, AnswersFromARealRespondRunAndFromResponseLinesAreUploaded) {
  runningLoop loop(w_.runner, root_, fastTimings());
  ASSERT_TRUE(eventually([&] { return loop.passes() >= 1; }));
  w_.repo.write("src/f1.c", "int f1;\n// TODO one\n// FIXME two\n// XXX three\n");
  w_.hook.request(kOwner, "+ edit\n", /*hypotheses=*/true);
  ASSERT_TRUE(eventually([&] { return w_.hook.feed().Leads.size() == 3; })) << w_.logBuf.text();
  // Kept as a copy, since the IDs are needed at the end, after a further edit and request.
  const watch::Feed feed = w_.hook.feed();

  // The leads as the handoff records them.
  watch::Turn turn;
  ASSERT_TRUE(watch::Read(watch::TurnPath(state_, kOwner.Session), turn));
  turn.ResponseToken = "RESPONSETOKENRESPONSETOKEN";
  for (std::size_t i = 0; i < feed.Leads.size(); ++i) {
    // Numbers start at 1 while the index starts at 0, so the answer for number 1 belongs to
    // feed.Leads[0] and the one for number 3 to feed.Leads[2].
    turn.Pending.push_back({static_cast<int64_t>(i + 1), feed.Leads[i], feed.ReviewID});
  }
  // Must come before the command runs, because the respond process can learn the token and the
  // pending leads only from disk.
  ASSERT_TRUE(watch::Write(watch::TurnPath(state_, kOwner.Session), turn));

  auto instructions = hooks::responseInstructions(state_, env_, w_.runner.Config, turn);
  ASSERT_TRUE(instructions) << instructions.error().message();
  const std::string out = agentRuns(commandLine(*instructions, "watch respond"),
                                    R"([{"number":1,"status":"fixed","agrees":true,"reason":"handled the error"},
                                        {"number":2,"status":"deferred","agrees":null,"reason":"needs a decision"}])");
  base::JSON response = base::JSON::object({{"stdout", out}, {"stderr", ""}});
  EXPECT_EQ(hooks::recordResponsesOutput(state_, kOwner.Session, kOwner.Turn, base::Write(response)), 2);

  watch::Turn after;
  // Reads the turn again, as the respond run and the recording came after turn was written.
  ASSERT_TRUE(watch::Read(watch::TurnPath(state_, kOwner.Session), after));
  hooks::collectResponseLines(state_, kOwner.Session, kOwner.Turn,
                              "All done.\nVelmor 3 \u2014 Dismissed: the marker is intentional\n", after);

  auto uploaded = [&] {
    std::map<std::string, std::string> got;
    for (const auto& r : w_.srv->Requests("/v1/reviews/workspace/" + feed.ReviewID + "/feedback")) {
      auto body = base::Parse(r.Body);
      // Keyed by lead, so a lead uploaded twice counts once and keeps its last status; three
      // entries mean three different leads.
      if (body) got[(*body)["lead_id"].get<std::string>()] = (*body)["status"].get<std::string>();
    }
    return got;
  };
  // The loop uploads at its next pass; a new request wakes it.
  w_.repo.write("src/f2.c", "int f2 = 2;\n");
  w_.hook.request(kOwner, "+ edit\n", /*hypotheses=*/true);
  ASSERT_TRUE(eventually([&] { return uploaded().size() == 3; })) << w_.logBuf.text();
  EXPECT_EQ(uploaded(), (std::map<std::string, std::string>{{feed.Leads[0].ID, "fixed"},
                                                            {feed.Leads[1].ID, "deferred"},
                                                            {feed.Leads[2].ID, "dismissed"}}));
  // Passes when the directory is missing or empty. The existence test has to come first, because
  // is_empty throws on a path that does not exist.
  EXPECT_FALSE(std::filesystem::exists(state_ + "/feedback") &&
               !std::filesystem::is_empty(state_ + "/feedback"));
  loop.stop();
}

}  // namespace
}  // namespace velmor::agent_answers_e2e
