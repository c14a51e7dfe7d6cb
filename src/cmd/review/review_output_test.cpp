// The review layouts: text on and off a terminal, the link label, the JSON
// envelopes with the service's findings kept as spelled, and the older
// submission status.
#include "cmd/review/review_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>


namespace velmor::cmd {
namespace {

// Built here again instead of calling review_output::rule, so a change to the width or the
// character of the rule fails the layout tests.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "\u2501";
  return r;
}();

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// After a failed decode the test goes on with an empty review.
ferrowick::WorkspaceReview decoded(std::string_view json) {
  auto r = ferrowick::decodeWorkspaceReview(json);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ferrowick::WorkspaceReview{};
}

constexpr std::string_view kLink = "https://app.velmor.test/review/a/b/c/7";

TEST(WorkspaceReviewText, Layouts) {
  struct Case {
    const char* name;
    std::string review;
    std::string body;  // between the opening rule and the link line
  };
  const Case cases[] = {
      {"queued Scrutin, deep review running",
       R"({"id":"r1","status":"running","early_assessment":null,"full_review":{"enabled":true,"status":"running"}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  Scrutin is queued.\n\n  Deep review: running.\n"},
      {"one lead: unnumbered, line 0 left out, control bytes and line breaks gone",
       R"({"id":"r1","status":"running","early_assessment":{"status":"ready","leads":[)"
       R"({"id":"l","path":"src/a.c","line":0,"concern":"bad\u001b[2J\ncopy","check":"not shown"}]}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  \u2192 1 area needs a closer look\n\n  bad[2J copy\n     src/a.c\n"
       "\n  Consider a Deep review for a more thorough analysis.\n"},
      {"two leads numbered, one without a path",
       R"({"id":"r1","status":"running","early_assessment":{"status":"ready","leads":[)"
       R"({"path":"a.go","line":3,"concern":"first"},{"path":"","line":9,"concern":"second"}]}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  \u2192 2 areas need a closer look\n\n  1. first\n     a.go:3\n\n  2. second\n"
       "\n  Consider a Deep review for a more thorough analysis.\n"},
      {"ready without leads, deep review disabled error hidden",
       R"({"id":"r1","status":"completed","error":"full_review_disabled",)"
       R"("early_assessment":{"status":"ready","leads":[]},"full_review":{"enabled":false,"status":"disabled"}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  \u2713 No areas found that need a closer look.\n"
       "\n  Consider a Deep review for a more thorough analysis.\n"},
      {"Scrutin off: the deep heading stands before the status",
       R"({"id":"r1","status":"running","scrutin_enabled":false,"early_assessment":null,)"
       R"("full_review":{"enabled":true,"status":"running"}})",
       "\n  RESULTS \u00b7 DEEP REVIEW\n\n  Deep review: running.\n"},
      {"other Scrutin status and a shown error",
       R"({"id":"r1","status":"failed","error":"quota\nexceeded","early_assessment":{"status":"unavailable"}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  Scrutin: unavailable.\n\n  quota exceeded\n"},
      {"deep review result with findings re-indented",
       R"({"id":"r1","status":"completed","early_assessment":{"status":"ready","leads":[]},)"
       R"("full_review":{"enabled":true,"status":"completed","result":{"conclusion":"changes\trequested",)"
       R"("summary":"Two\nthings.","findings":[{"id":"f1","score":1.50,"n":{"l":[1,"\u009bx"]}}]}}})",
       "  RESULTS \u00b7 SCRUTIN\n\n  \u2713 No areas found that need a closer look.\n"
       "\n  RESULTS \u00b7 DEEP REVIEW\n\n  Conclusion: changes requested\n  Two things.\n  Findings: 1\n"
       "\n  {\n    \"id\": \"f1\",\n    \"score\": 1.50,\n    \"n\": {\n      \"l\": [\n        1,\n"
       "        \"\\u009bx\"\n      ]\n    }\n  }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With terminal false there are no bold codes, so the bodies can be compared as plain text.
    auto text = workspaceReviewText(kLink, false, decoded(c.review));
    ASSERT_TRUE(text) << text.error().message();
    // Compares the whole text, so a blank line too many or too few between sections fails as well.
    EXPECT_EQ(*text, "\n  " + kRule + "\n" + c.body + "\n  Open review: " + std::string(kLink) + "\n  " + kRule + "\n");
  }
}

// Checks only the parts that differ on a terminal. The two-space indent stays outside the bold
// codes, and the link target appears only inside the hyperlink sequence, not in the label.
TEST(WorkspaceReviewText, TerminalBoldAndHyperlink) {
  auto r = decoded(R"({"id":"r1","status":"running","early_assessment":{"status":"ready","leads":[]}})");
  auto text = workspaceReviewText(kLink, true, r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \x1b[1mRESULTS \u00b7 SCRUTIN\x1b[0m\n"), std::string::npos);
  EXPECT_NE(text->find("\x1b[1m\u2713 No areas found that need a closer look.\x1b[0m"), std::string::npos);
  EXPECT_NE(text->find("\n  \x1b]8;;" + std::string(kLink) + "\x1b\\Open review \u2197\x1b]8;;\x1b\\\n"),
            std::string::npos);
}

TEST(WorkspaceReviewText, FindingThatIsNotJSONWritesNothing) {
  auto r = decoded(R"({"id":"r1","status":"completed","full_review":{"enabled":true,"status":"completed",)"
                   R"("result":{"conclusion":"c","summary":"s","findings":[]}}})");
  // Set after decoding, because broken JSON could not be embedded in the service answer above. The
  // valid finding comes first, so the failure strikes when part of the text has already been
  // built.
  r.Full->Result->Findings = {"{\"a\":1}", "{broken"};
  std::ostringstream out;
  auto st = writeWorkspaceReview(out, false, "text", kLink, std::nullopt, r);
  EXPECT_FALSE(st);
  // An empty stream shows that the text is complete before the first write.
  EXPECT_EQ(out.str(), "");
}

TEST(ReviewLinkLabel, OnlyPlainWebLinks) {
  struct Case {
    std::string link;
    bool good;
  };
  // The last refused links cover three kinds of hidden characters: an escape byte, the two-byte
  // UTF-8 form of the control U+009B, and U+202E, which is a format character and not a control.
  // The accepted ones show that an upper-case scheme, an IP address and a port are all fine.
  const Case cases[] = {
      {"https://app.velmor.test/review/x", true},
      {"HTTP://127.0.0.1:8080/review/x", true},
      {"", false},
      {"ftp://app.velmor.test/x", false},
      {"https://user@app.velmor.test/x", false},
      {"https:///nohost", false},
      {"https://app.velmor.test/x\x1b]8;;evil", false},
      {"https://app.velmor.test/x\xc2\x9b", false},
      {"https://app.velmor.test/x\u202Eevil", false},
      {"/relative/review", false},
  };
  for (const auto& c : cases) {
    // Each link runs through both modes, since a refused one must give the same plain words on a
    // terminal, with no escape sequence around them.
    SCOPED_TRACE(c.link);
    EXPECT_EQ(reviewLinkLabel(c.link, false), c.good ? "Open review: " + c.link : "Review link unavailable");
    EXPECT_EQ(reviewLinkLabel(c.link, true),
              c.good ? "\x1b]8;;" + c.link + "\x1b\\Open review \u2197\x1b]8;;\x1b\\" : "Review link unavailable");
  }
}

TEST(ReviewTerminal, NeedsATerminalAndATermOtherThanDumb) {
  int master = -1, slave = -1;
  // A pseudo-terminal gives the test a real terminal descriptor even when the test run itself has
  // none.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // /dev/null is a character device but no terminal, so it tells isatty apart from a mere check of
  // the file type.
  int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_TRUE(reviewTerminal(slave, "xterm"));
  EXPECT_FALSE(reviewTerminal(file, "xterm"));
  EXPECT_FALSE(reviewTerminal(-1, "xterm"));
  EXPECT_FALSE(reviewTerminal(slave, "dumb"));
  // An unset TERM is no reason to hold back.
  EXPECT_TRUE(reviewTerminal(slave, ""));
  ::close(file);
  ::close(master);
  ::close(slave);
}

TEST(WriteWorkspaceReview, JSONEnvelopeKeepsFindingsAsSentAndTheCheckedLink) {
  // The url here must not reach the output, and the finding has spaces, a trailing zero and an
  // escaped ampersand to show what compacting changes and what it keeps.
  const std::string json =
      R"({"scrutin_threshold":80,"url":"https://evil.test/x","anonymous":false,"id":"r1","status":"completed",)"
      R"("early_assessment":{"status":"ready","leads":[]},"full_review":{"enabled":true,"status":"completed",)"
      R"("result":{"conclusion":"ok","summary":"s <b>","findings":[{"id": "f1", "score": 1.50, "t": "a\u0026b"}]}}})";
  auto r = decoded(json);
  std::ostringstream out;
  ASSERT_TRUE(writeWorkspaceReview(out, false, "json", kLink, review::reviewDiffStats{2, 10, 3, 2}, r));
  EXPECT_EQ(out.str(),
            R"({"schemaVersion":1,"command":"review","data":{"scrutin_threshold":80,"id":"r1","status":"completed",)"
            R"("early_assessment":{"status":"ready","leads":[]},"full_review":{"enabled":true,"status":"completed",)"
            R"("result":{"conclusion":"ok","summary":"s <b>","findings":[{"id":"f1","score":1.50,"t":"a\u0026b"}]}},)"
            R"("url":"https://app.velmor.test/review/a/b/c/7","diff":{"files":2,"additions":10,"deletions":3,"hunks":2}}})"
            "\n");

  // review get --workspace: no statistics, and a refused link is empty.
  std::ostringstream plain;
  ASSERT_TRUE(writeWorkspaceReview(plain, false, "json", "", std::nullopt,
                                   decoded(R"({"id":"r2","status":"pending","early_assessment":null})")));
  // The url member stays even when empty, while diff is missing altogether without statistics.
  EXPECT_EQ(plain.str(),
            R"({"schemaVersion":1,"command":"review","data":{"id":"r2","status":"pending","early_assessment":null,"url":""}})"
            "\n");
}

TEST(WriteReviewStatus, TextAndJSON) {
  ferrowick::ReviewStatus st;
  st.Submission.ID = "sub\x1b[1";
  st.Submission.Status = "completed";
  // Appears only in the JSON output; the text layout does not print the digest.
  st.Submission.Digest = "d";
  ferrowick::ReviewResult res;
  res.Conclusion = "ok";
  // The line break survives in the text layout, because this older layout filters with reviewText
  // and not with reviewLine.
  res.Summary = "line one\nline two";
  // The keys are out of order and the numbers are chosen to change when decoded as doubles: 2.0
  // becomes 2, 1.50 becomes 1.5, and the big integer ends in 7000 in place of 7890.
  res.Findings = {R"({"z":2.0,"a":"<x>","big":12345678901234567890,"n":[1.50]})", R"({"b":1})"};
  st.Result = res;
  st.Error = "late";

  std::ostringstream text;
  ASSERT_TRUE(writeReviewStatus(text, false, "review get", "text", st));
  EXPECT_EQ(text.str(),
            "Review sub[1: completed\nConclusion: ok\nSummary: line one\nline two\nFindings: 2\n"
            "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"big\": 12345678901234567000,\n  \"n\": [\n    1.5\n  ],\n"
            "  \"z\": 2\n}\n{\n  \"b\": 1\n}\nError: late\n");

  std::ostringstream json;
  ASSERT_TRUE(writeReviewStatus(json, false, "review get", "json", st));
  // The same findings, untouched: z still comes first, the angle brackets are plain and all digits
  // of the big number are there.
  EXPECT_EQ(json.str(),
            R"({"schemaVersion":1,"command":"review get","data":{"id":"sub\u001b[1","status":"completed","digest":"d",)"
            R"("result":{"conclusion":"ok","summary":"line one\nline two","findings":[)"
            R"({"z":2.0,"a":"<x>","big":12345678901234567890,"n":[1.50]},{"b":1}]},"error":"late"}})"
            "\n");

  // A finding that does not decode ends the text there.
  st.Result->Findings = {R"({"b":1})", "{oops"};
  std::ostringstream partial;
  EXPECT_FALSE(writeReviewStatus(partial, false, "review get", "text", st));
  // The count line says 2 although only one finding follows, since it is written before any
  // finding is decoded. The error line is missing because the function returns at the broken
  // finding.
  EXPECT_EQ(partial.str(), "Review sub[1: completed\nConclusion: ok\nSummary: line one\nline two\nFindings: 2\n{\n  \"b\": 1\n}\n");
}

TEST(WriteReviewStatus, ControlsAndFormatCharactersOfFindingsFilteredOnATerminal) {
  ferrowick::ReviewStatus st;
  st.Submission.ID = "s";
  st.Submission.Status = "completed";
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the 2 would become part of it. The finding holds the real bytes of U+009B and U+202E, not JSON
  // escapes of them.
  st.Result = ferrowick::ReviewResult{.Conclusion = "c", .Summary = "s", .Findings = {"{\"t\":\"a\xc2\x9b" "2Jb\u202E\"}"}};
  std::ostringstream tty, pipe;
  ASSERT_TRUE(writeReviewStatus(tty, true, "review get", "text", st));
  ASSERT_TRUE(writeReviewStatus(pipe, false, "review get", "text", st));
  // Both characters are gone, and the harmless rest of the sequence, 2J, remains as text.
  EXPECT_NE(tty.str().find("\"t\": \"a2Jb\""), std::string::npos) << tty.str();
  // Off a terminal the same bytes pass through unchanged, because the filter runs only when
  // terminal is true.
  EXPECT_NE(pipe.str().find("\"t\": \"a\xc2\x9b" "2Jb\u202E\""), std::string::npos);
}

}  // namespace
}  // namespace velmor::cmd
