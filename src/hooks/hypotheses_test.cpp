/*
 * Exercises the question put to an agent about its latest edit, from asking it to storing the
 * answer in the repository's watch state. requestHypotheses puts a request id in that state and
 * writes a request file. EmitHypotheses checks an answer and prints it as a JSON document, while
 * SubmitHypotheses checks it and stores it directly. A printed document is stored later, when
 * recordHypothesesOutput finds it in a tool's output for the same owner. The tests share one
 * fixture with a real repository file, a stored state and a clock they move by hand, so edits and
 * deadlines are reproducible.
 */
#include "hooks/hypotheses.h"

#include <gtest/gtest.h>

#include <sstream>

#include "hooks/hook_fixture.h"
#include "reviewloop/review_capture.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/hypotheses.h"
#include "watch/registry.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

// A repository whose edit asked for a review at the fixture's clock.
struct QuestionFixture : HookFixture {
  // The caller's copy of the state, which Ask hands over as it is. Tests that write a different
  // state to disk leave this copy alone, and the mismatch is what they check.
  watch::State seen;

  // The file has to be written before the digest is taken, because the digest becomes the
  // fingerprint that later calls compare with the working tree. RequestedAt equals the clock, so a
  // new fixture's review request has age zero.
  QuestionFixture() {
    runtimeversion::setInvokedAs("/opt/it's/velmor");
    repo.write("a.txt", "one\nand two\n");
    auto digest = reviewloop::reviewSnapshotDigest(base::Context::Background(), opts.env, dir, root);
    EXPECT_TRUE(digest);
    seen.Owner = {"s1", "t1"};
    seen.Fingerprint = digest.value_or("");
    seen.RequestedAt = clock;
    EXPECT_TRUE(watch::Write(watch::StatePath(dir, root), seen));
  }
  // The clock is read anew at each call, so an Advance between two calls takes effect without
  // rebuilding anything.
  hypothesisClock At() const { return {.env = opts.env, .now = clock}; }
  base::Result<std::string> Ask() {
    return requestHypotheses(base::Context::Background(), At(), dir, root, opts.config, seen);
  }
  // The id of the request Ask made.
  std::string Asked() {
    // A refusal is a successful result with empty text, so checking for an error alone would let a
    // refused question through and hand back an unusable id.
    auto text = Ask();
    EXPECT_TRUE(text && !text->empty());
    return State().QuestionRequest;
  }
  base::Result<std::string> Emit(const std::string& id, std::string_view array) {
    std::istringstream in{std::string(array)};
    std::ostringstream out;
    // A failed check returns its error from here, and whatever was written to the stream is
    // dropped with it.
    VELMOR_TRY(EmitHypotheses(base::Context::Background(), At(), dir, id, in, opts.config, out));
    return out.str();
  }
  base::Status Submit(const std::string& id, std::string_view array) {
    std::istringstream in{std::string(array)};
    return SubmitHypotheses(base::Context::Background(), At(), dir, id, in, opts.config);
  }
};

constexpr std::string_view kOne = R"([{"path":"a.txt","line":2,"hypothesis":"two lines now","check":"read it"}])";

TEST(Hypotheses, RequestWritesTheQuestionAndNamesTheCommand) {
  QuestionFixture f;
  // The apostrophe and the space in the directory name test the quoting of the printed command.
  // The constructor stored the state under the old directory, so it is written again under this
  // one before asking.
  f.dir = f.tmp / "it's state";
  std::filesystem::create_directories(f.dir);
  ASSERT_TRUE(watch::Write(watch::StatePath(f.dir, f.root), f.seen));
  auto text = f.Ask();
  ASSERT_TRUE(text) << text.error().message();
  watch::State s;
  ASSERT_TRUE(watch::Read(watch::StatePath(f.dir, f.root), s));
  // Twenty-six characters lies inside the accepted id lengths, where 15 and 129 are refused.
  ASSERT_EQ(s.QuestionRequest.size(), 26u);
  EXPECT_EQ(s.HypothesisDeadline, f.clock.Add(std::chrono::seconds(60)));
  EXPECT_EQ(watch::hypothesisDeadline(s), s.HypothesisDeadline);
  hypothesisRequest req;
  ASSERT_TRUE(watch::Read(hypothesisFile(f.dir, s.QuestionRequest), req));
  EXPECT_EQ(req, (hypothesisRequest{f.seen.Owner, f.root, f.seen.Fingerprint, f.clock}));
  // Inside single quotes an apostrophe is written by closing the quote, adding the apostrophe in
  // double quotes and opening the quote again, so it's becomes 'it'"'"'s'.
  const std::string line = "'/opt/it'\"'\"'s/velmor' --profile 'default' --api-url 'http://127.0.0.1:1/api' "
                           "watch hypotheses --state '" + f.tmp.path() + "/it'\"'\"'s state' --request '" +
                           s.QuestionRequest + "'";
  // The newline on both sides requires the command to stand on a line of its own, with no prose
  // attached to it.
  EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("latest edit in " + f.root), std::string::npos);
  EXPECT_NE(text->find("I\u2019ll submit the remaining review hypotheses."), std::string::npos);

  // One question per review request.
  f.seen = s;
  // The state passed in is the one read back from disk, so both copies agree and the id already in
  // them is the reason for the empty answer.
  auto again = requestHypotheses(base::Context::Background(), f.At(), f.dir, f.root, f.opts.config, s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

// Each refusal must come back as empty text rather than an error, and must leave no request
// directory behind.
TEST(Hypotheses, NoQuestionWhenTheStateMovedOrCannotTakeOne) {
  struct Case {
    const char* name;
    // Changes the state about to be written to disk, or the fixture's clock in the case about age.
    // The fixture's own copy stays as it was.
    std::function<void(QuestionFixture&, watch::State&)> change;
  };
  const std::vector<Case> cases = {
      {"another owner", [](QuestionFixture&, watch::State& s) { s.Owner.Turn = "t2"; }},
      {"another fingerprint", [](QuestionFixture&, watch::State& s) { s.Fingerprint = "clean"; }},
      {"ambiguous", [](QuestionFixture&, watch::State& s) { s.Ambiguous = true; }},
      {"submitted", [](QuestionFixture&, watch::State& s) { s.HypothesesSubmitted = true; }},
      {"open question", [](QuestionFixture&, watch::State& s) { s.QuestionRequest = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }},
      {"attributable call in flight",
       [](QuestionFixture&, watch::State& s) {
         s.Active = std::map<std::string, watch::Operation>{{"c1", watch::Operation{.Attributable = true}}};
       }},
      {"request 20 s old", [](QuestionFixture& f, watch::State&) { f.Advance(std::chrono::seconds(20)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuestionFixture f;
    watch::State s = f.seen;
    c.change(f, s);
    ASSERT_TRUE(watch::Write(watch::StatePath(f.dir, f.root), s));
    auto text = f.Ask();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "");
    EXPECT_FALSE(std::filesystem::exists(f.dir + "/hypothesis-requests"));
  }
  QuestionFixture f;
  // The age limit excludes its own end: a request 19,999 ms old still gets a question, while the
  // table above shows 20 s refused.
  f.Advance(std::chrono::milliseconds(19'999));
  EXPECT_NE(f.Ask().value_or(""), "");
}

TEST(Hypotheses, EmitChecksTheRequestAndTheArray) {
  QuestionFixture f;
  const std::string id = f.Asked();
  auto out = f.Emit(id, kOne);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"pending_hook":true,"velmor_hypotheses":{"request":")" + id +
                      R"(","items":[{"path":"a.txt","line":2,"hypothesis":"two lines now","check":"read it"}]}})"
                      "\n");
  // Whitespace around the array is accepted, and an empty array is a valid answer that is passed
  // on as such.
  EXPECT_EQ(f.Emit(id, " [] \n").value_or(""),
            R"({"pending_hook":true,"velmor_hypotheses":{"request":")" + id + R"(","items":[]}})" "\n");
  // Nothing is stored by the command.
  EXPECT_FALSE(f.State().HypothesesSubmitted);

  const std::string item = R"({"path":"a.txt","line":1,"hypothesis":"h","check":"c"})";
  std::string four(""), fourOne;
  // Each é takes two bytes in UTF-8, so this text has 400 characters in 800 bytes. It is accepted
  // below and one more character is refused, which shows that the limit counts characters and not
  // bytes.
  for (int i = 0; i < 400; ++i) four += "\u00e9";
  fourOne = four + "x";
  struct Case {
    std::string array;
    // Null means that the array must be accepted.
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"[" + item + "," + item + "," + item + "," + item + "," + item + "," + item + "]", &ErrInvalidHypotheses()},
      {R"([{"path":"a.txt","line":1,"hypothesis":"h","check":"c","severity":"high"}])", &ErrInvalidHypotheses()},
      {R"([{"path":"a.txt","line":"1","hypothesis":"h","check":"c"}])", &ErrInvalidHypotheses()},
      {R"([{"Path":"a.txt","line":1,"hypothesis":"h","check":"c"}])", &ErrInvalidHypotheses()},
      {item, &ErrInvalidHypotheses()},
      {"[] []", &ErrInvalidHypotheses()},
      {"[" + std::string(40000, ' ') + "]", &ErrInvalidHypotheses()},
      {R"([{"path":"a.txt","line":0,"hypothesis":"h","check":"c"}])", &ErrInvalidHypothesis()},
      {R"([{"path":"../x","line":1,"hypothesis":"h","check":"c"}])", &ErrInvalidHypothesis()},
      {R"([{"path":"/abs/x","line":1,"hypothesis":"h","check":"c"}])", &ErrInvalidHypothesis()},
      {R"([{"path":"a.txt","line":1,"hypothesis":"h","check":" \t"}])", &ErrInvalidHypothesis()},
      {R"([{"path":"a.txt","line":1,"hypothesis":")" + fourOne + R"(","check":"c"}])", &ErrInvalidHypothesis()},
      {R"([{"path":"a.txt","line":1,"hypothesis":")" + four + R"(","check":"c"}])", nullptr},
  };
  for (const Case& c : cases) {
    // The trace is cut to 120 characters because one of the arrays is 40,002 bytes long.
    SCOPED_TRACE(c.array.substr(0, 120));
    auto got = f.Emit(id, c.array);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
    }
  }
}

TEST(Hypotheses, RequestIDsAndLapsedQuestions) {
  QuestionFixture f;
  // These lengths lie just outside the accepted range. An id of 16 characters passes the length
  // check below and fails only because no such request exists.
  for (std::size_t n : {15u, 129u}) {
    auto got = f.Emit(std::string(n, 'A'), kOne);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidQuestionRequest()));
    EXPECT_TRUE(f.Submit(std::string(n, 'A'), kOne).error().Is(ErrInvalidQuestionRequest()));
  }
  EXPECT_TRUE(f.Emit(std::string(16, 'A'), kOne).error().Is(ErrQuestionRequestUnavailable()));
  const std::string id = f.Asked();

  // The edit moved on.
  f.repo.write("a.txt", "one\nand three\n");
  EXPECT_TRUE(f.Emit(id, kOne).error().Is(ErrEditChanged()));
  EXPECT_TRUE(f.Submit(id, kOne).error().Is(ErrEditChanged()));
  // Writing the same bytes again restores the digest, so the next checks can fail only on the
  // deadline and not on a changed edit.
  f.repo.write("a.txt", "one\nand two\n");

  // The question's deadline, on the driven clock.
  f.Advance(std::chrono::seconds(60));
  // The deadline itself already counts as expired: the question was asked at 0 s and the clock now
  // stands at exactly 60 s.
  EXPECT_TRUE(f.Emit(id, kOne).error().Is(ErrQuestionRequestExpired()));
  EXPECT_TRUE(f.Submit(id, kOne).error().Is(ErrQuestionRequestExpired()));
  // Back at 59 s the question is open again, so the expired attempts above did not use it up or
  // delete it.
  f.Advance(-std::chrono::seconds(1));
  EXPECT_TRUE(f.Emit(id, kOne));

  // A new review request for the repository ends the question.
  watch::State s = f.State();
  // The state keeps its question id and its deadline. Only the request time differs, now 59 s
  // after the one the question was asked for, and that is enough to end it.
  s.RequestedAt = f.clock;
  ASSERT_TRUE(watch::Write(watch::StatePath(f.dir, f.root), s));
  EXPECT_TRUE(f.Emit(id, kOne).error().Is(ErrQuestionRequestExpired()));
}

TEST(Hypotheses, SubmitRecordsOnceAndTheLoopStopsWaiting) {
  QuestionFixture f;
  const std::string id = f.Asked();
  // The loop waits from the moment the question is asked, and the same call must turn false once
  // the answer is stored.
  EXPECT_TRUE(watch::awaitingHypotheses(f.dir, f.root, f.clock));
  ASSERT_TRUE(f.Submit(id, kOne));
  watch::State s = f.State();
  EXPECT_TRUE(s.HypothesesSubmitted);
  ASSERT_TRUE(s.Hypotheses);
  EXPECT_EQ(*s.Hypotheses, (std::vector<watch::HypothesisItem>{{"a.txt", 2, "two lines now", "read it"}}));
  // Submitting uses the request up. Its file is gone, and a second attempt by either route is told
  // that the request is unavailable, not that it has expired.
  EXPECT_FALSE(std::filesystem::exists(hypothesisFile(f.dir, id)));
  EXPECT_FALSE(watch::awaitingHypotheses(f.dir, f.root, f.clock));
  EXPECT_TRUE(f.Submit(id, kOne).error().Is(ErrQuestionRequestUnavailable()));
  EXPECT_TRUE(f.Emit(id, kOne).error().Is(ErrQuestionRequestUnavailable()));
}

TEST(Hypotheses, SubmitWaitsOutCallsInFlightAndABusyRepository) {
  QuestionFixture f;
  const std::string id = f.Asked();
  // Submit runs here while its caller already holds the repository's lock, so it has to give up
  // with an error. That error must differ from the expired one, because the question is still open
  // and a later attempt can succeed.
  base::Status busy = watch::Locked(f.dir, f.root, [&]() -> base::Status { return f.Submit(id, kOne); });
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().Is(ErrQuestionRequestExpired())) << busy.error().message();
  watch::State s = f.State();
  // The state read back still holds the open question, so the call in flight is the only thing
  // that stops the next submission.
  s.Active = std::map<std::string, watch::Operation>{{"c2", watch::Operation{.Attributable = true}}};
  ASSERT_TRUE(watch::Write(watch::StatePath(f.dir, f.root), s));
  EXPECT_TRUE(f.Submit(id, kOne).error().Is(ErrQuestionRequestExpired()));
  // The command only reads: a call in flight does not stop it.
  EXPECT_TRUE(f.Emit(id, kOne));
  // Neither refused submission may leave a partial record.
  EXPECT_FALSE(f.State().HypothesesSubmitted);
}

TEST(Hypotheses, ARepositoryNoLongerApprovedHasNoQuestion) {
  QuestionFixture f;
  const std::string id = f.Asked();
  // Emit and Submit take the configuration from the fixture at each call, so replacing the
  // approved directories after asking is enough to withdraw the question.
  f.opts.config.Directories = {f.tmp / "elsewhere"};
  EXPECT_TRUE(f.Emit(id, kOne).error().Is(ErrQuestionRequestUnavailable()));
  EXPECT_TRUE(f.Submit(id, kOne).error().Is(ErrQuestionRequestUnavailable()));
}

// The emitted document as tool outputs carry it back.
base::JSON Output(std::string_view kind, const std::string& document) {
  base::JSON r = base::JSON::object();
  if (kind == "stdout") {
    // Ordinary progress lines come before the document, so the search has to find JSON on one line
    // of a larger text.
    r["stdout"] = "progress: checking\nmore progress\n" + document;
  } else if (kind == "content") {
    base::JSON element = base::JSON::object();
    element["type"] = "text";
    element["text"] = document;
    r["content"] = base::JSON::array({element});
  } else {
    r["output"] = document;
  }
  return r;
}

TEST(Hypotheses, FoundInToolOutputAndRecordedForItsOwnTurn) {
  for (std::string_view kind : {"stdout", "content", "string"}) {
    SCOPED_TRACE(kind);
    QuestionFixture f;
    const std::string id = f.Asked();
    auto document = f.Emit(id, kOne);
    ASSERT_TRUE(document);
    base::JSON response = Output(kind, *document);
    auto env = findHypothesesOutput(response, 0);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->Request, id);
    // In the string case the whole response is one JSON string with the document inside it, so the
    // reader has to decode twice. The object built by Output serves only the direct search above.
    const std::string text = kind == "string" ? base::Write(base::JSON(*document)) : base::Write(response);
    // The wrong turn goes first on purpose. Its empty result must leave the question open, or the
    // matching turn below could not record the same text.
    EXPECT_EQ(recordHypothesesOutput(base::Context::Background(), f.At(), f.dir, {"s1", "t2"}, f.opts.config, text),
              "");
    EXPECT_FALSE(f.State().HypothesesSubmitted);
    EXPECT_EQ(recordHypothesesOutput(base::Context::Background(), f.At(), f.dir, {"s1", "t1"}, f.opts.config, text),
              f.root);
    EXPECT_TRUE(f.State().HypothesesSubmitted);
  }
}

// A PostToolUse outside any checkout whose output carries the hypotheses
// takes their repository only while it is approved and not removed.
TEST(Hypotheses, ReadBackTakesTheRepositoryOnlyWhileItIsNotRemoved) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    QuestionFixture f;
    const std::string id = f.Asked();
    auto document = f.Emit(id, kOne);
    ASSERT_TRUE(document);
    if (removed) {
      // The removal comes after the document was emitted, so the question was asked and answered
      // while the repository was still selected.
      ASSERT_TRUE(watch::SetRepositorySelection(base::Context::Background(), f.opts.env, f.dir, f.root, true));
    }
    const std::string outside = f.tmp / "outside";
    std::filesystem::create_directories(outside);
    base::JSON event = HookFixture::Tool("PostToolUse", "s1", "Bash", "call-1", outside, HookFixture::Bash("true"));
    event["tool_response"] = Output("stdout", *document);
    f.Run(event);
    // The answer is stored in both runs. A removed repository differs only in the diagnostic,
    // which still names it but reports it as not approved.
    EXPECT_TRUE(f.State().HypothesesSubmitted);
    auto diag = f.Diagnostic("s1", "PostToolUse");
    EXPECT_EQ(diag.Repository, f.root);
    if (removed) {
      EXPECT_EQ(diag.Status, "repository not approved");
    } else {
      EXPECT_NE(diag.Status, "repository not approved");
    }
  }
}

TEST(Hypotheses, SearchStopsAtItsDepthAndSkipsUnusableEnvelopes) {
  base::JSON env = base::JSON::parse(R"({"velmor_hypotheses":{"request":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","items":[]}})");
  // Each wrapping adds a step: content (member), element, text (member).
  auto wrap = [](base::JSON inner, int times) {
    for (int i = 0; i < times; ++i) {
      base::JSON o = base::JSON::object();
      o["result"] = std::move(inner);
      inner = std::move(o);
    }
    return inner;
  };
  // Six wrappings around the envelope are still searched and a seventh is too deep.
  EXPECT_TRUE(findHypothesesOutput(wrap(env, 6)));
  EXPECT_FALSE(findHypothesesOutput(wrap(env, 7)));
  // As a string each decode is a step too.
  base::JSON str = base::Write(env);
  EXPECT_TRUE(findHypothesesOutput(wrap(str, 5)));
  EXPECT_FALSE(findHypothesesOutput(wrap(str, 6)));

  // A short request id, then a usable envelope further on.
  auto both = base::JSON::parse(R"({"velmor_hypotheses":{"request":"short","items":[]},
      "stdout":"{\"velmor_hypotheses\":{\"request\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",\"items\":[]}}"})");
  // The first envelope's id has five characters, below the minimum of 16, so the search must pass
  // over it and go on into the text of stdout.
  auto found = findHypothesesOutput(both);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Request, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // A string over 131072 bytes is not read.
  base::JSON big = base::JSON::object();
  // The padding alone reaches 131,072 bytes and the newline exceeds the limit, so the usable
  // envelope after it must stay unread.
  big["stdout"] = std::string(131072, ' ') + "\n" + base::Write(env);
  EXPECT_FALSE(findHypothesesOutput(big));
}

}  // namespace
}  // namespace velmor::hooks
