#include "ferrowick/workspace.h"

#include <gtest/gtest.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "ferrowick/submissions.h"
#include "ferrowick/triage.h"
#include "ferrowick/workspace_upload.h"
#include "standin/accounts.h"
#include "standin/workspace_reviews.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using sourcesnapshot::Entry;

const char* kWsTok = standin::kDefaultToken;

// Tests that need a snapshot on the server call uploadTrees first, because a submission refers to
// its trees by the IDs the upload returned.
class WorkspaceReviewTest : public EndpointTest {
 protected:
  // Uploads a base and a current tree; fills sub with their ids.
  void uploadTrees(WorkspaceSubmission& sub) {
    // One blob map serves both uploads. Blobs are keyed by the digest of their content, so the two
    // versions of f.txt can sit side by side.
    WorkspaceContents blobs{{sourcesnapshot::Digest("a\n"), "a\n"}, {sourcesnapshot::Digest("b\n"), "b\n"}};
    std::vector<Entry> base{{"f.txt", sourcesnapshot::Digest("a\n"), "100644"}};
    std::vector<Entry> cur{{"f.txt", sourcesnapshot::Digest("b\n"), "100644"}};
    auto b = UploadWorkspaceIncremental(client, ctx, kWsTok, "github.com/acme/app", base, blobs, nullptr, {});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Passing the first tree as previous makes this an incremental upload: f.txt has a new hash,
    // so it is the single upsert and nothing is deleted.
    auto c = UploadWorkspaceIncremental(client, ctx, kWsTok, "github.com/acme/app", cur, blobs, &*b, {});
    // ASSERT_TRUE returns from this helper alone, not from the test that called it, so after a
    // failure the caller goes on with sub partly filled.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    sub.RepositoryID = c->RepositoryID;
    sub.SnapshotID = c->SnapshotID;
    sub.BaseSnapshotID = b->SnapshotID;
    sub.ReviewID = "cli-abc123";
    sub.Repository = "github.com/acme/app";
    sub.Diff = "diff --git a/f.txt b/f.txt\n";
  }
};

// An ID is 1 to 128 bytes of ASCII letters, digits, hyphen and underscore. Both sides of the upper
// bound are tried, and the accented letter fails because its bytes lie outside that set.
TEST(WorkspaceIDTest, Rule) {
  EXPECT_TRUE(workspaceID("a"));
  EXPECT_TRUE(workspaceID("Az09-_"));
  EXPECT_TRUE(workspaceID(std::string(128, 'x')));
  EXPECT_FALSE(workspaceID(""));
  EXPECT_FALSE(workspaceID(std::string(129, 'x')));
  EXPECT_FALSE(workspaceID("a.b"));
  EXPECT_FALSE(workspaceID("a/b"));
  EXPECT_FALSE(workspaceID("é"));
}

// Optional members that were never set are left out, while plain members are written even when
// empty. Hypotheses differs from both: unset it is written as null, and set but empty it becomes
// an empty array.
TEST(WorkspaceSubmissionTest, MembersAndOmissions) {
  WorkspaceSubmission sub;
  sub.RepositoryID = "r";
  std::string bare = base::Write(base::EncodeValue(sub));
  EXPECT_EQ(bare,
            R"({"hypotheses":null,"repository_id":"r","snapshot_id":"","base_snapshot_id":"","review_id":"",)"
            R"("review_group_id":"","revision":0,"repository":"","branch":"","diff":"","review_continuity":false,)"
            R"("client":{}})");
  sub.Hypotheses = std::vector<WorkspaceHypothesis>{};
  sub.EvidenceContext = true;
  // Setting false still has to produce the member, since being set decides whether it is written,
  // not its value. StartRetries relies on the same difference.
  sub.FullReview = false;
  sub.Scrutin = true;
  sub.ScrutinThreshold = 3;
  base::JSON j = base::EncodeValue(sub);
  EXPECT_EQ(j["hypotheses"], base::JSON::array());
  EXPECT_EQ(j["full_review"], false);
  std::vector<std::string> keys;
  // Member order is part of the expected encoding, so the keys are collected as they are iterated
  // and compared by position. The optional members come ahead of hypotheses, which led the bare
  // form.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "evidence_context");
  EXPECT_EQ(keys[1], "scrutin_threshold");
  EXPECT_EQ(keys[2], "scrutin");
  EXPECT_EQ(keys[3], "full_review");
}

// The ID is the digest of a compact JSON text, so any change in member order, spacing or escaping
// would give the same tree another ID.
TEST(WorkspaceSnapshotIDTest, OrderFreeTrimmedAndUnescaped) {
  std::map<std::string, std::string> blobs{{sourcesnapshot::Digest("x"), "x"}};
  // The content of y is deliberately absent from blobs, which makes a.txt count as size 0 in the
  // expected text, while b<&>.txt gets size 1.
  std::vector<Entry> a{{"b<&>.txt", sourcesnapshot::Digest("x"), "100644"}, {"a.txt", sourcesnapshot::Digest("y"), "100755"}};
  std::vector<Entry> b{a[1], a[0]};
  std::string id = WorkspaceSnapshotID(" repo\n", a, blobs);
  // The blanks around the repository name and the order of the entries must not matter: " repo\n"
  // with b first equals "repo" with a first.
  EXPECT_EQ(id, WorkspaceSnapshotID("repo", b, blobs));
  std::string want = std::string(R"({"repository":"repo","files":[{"path":"a.txt","sha256":")") +
                     sourcesnapshot::Digest("y") + R"(","size":0,"mode":"100755"},{"path":"b<&>.txt","sha256":")" +
                     sourcesnapshot::Digest("x") + R"(","size":1,"mode":"100644"}]})";
  EXPECT_EQ(id, sourcesnapshot::Digest(want));
  EXPECT_EQ(WorkspaceSnapshotID("repo", {}, {}), sourcesnapshot::Digest(R"({"repository":"repo","files":[]})"));
}

// Follows one workspace from submission to feedback. The steps depend on each other: the poll
// needs the ID from the start, and the feedback needs a lead ID from the first poll.
TEST_F(WorkspaceReviewTest, StartPollResultsAndFeedback) {
  WorkspaceSubmission sub;
  uploadTrees(sub);
  sub.Diff = "diff --git a/src/app.c b/src/app.c\n--- a/src/app.c\n+++ b/src/app.c\n@@ -11,1 +11,2 @@\n ctx\n+copy(); // TODO bound\n";
  auto started = StartWorkspace(client, ctx, kWsTok, sub);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->Status, "pending");
  EXPECT_FALSE(started->Early.has_value());

  auto first = GetWorkspace(client, ctx, kWsTok, started->ID);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->Early.has_value());
  EXPECT_EQ(first->Early->Status, "ready");
  ASSERT_EQ(first->Early->Leads.size(), 1u);
  EXPECT_EQ(first->Early->Leads[0].Line, 12);
  // The last request on this path is the poll just made, so its query and headers can be checked
  // without counting earlier ones.
  auto req = srv->Requests("/v1/reviews/workspace/" + started->ID).back();
  EXPECT_EQ(req.RawQuery, "view=status");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");

  ASSERT_TRUE(GetWorkspace(client, ctx, kWsTok, started->ID).has_value());
  auto full = GetWorkspaceResults(client, ctx, kWsTok, started->ID);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  // Asking for full results uses the same path as a status poll and differs in the query alone.
  EXPECT_EQ(srv->Requests("/v1/reviews/workspace/" + started->ID).back().RawQuery, "view=status&results=full");
  EXPECT_EQ(full->Status, "completed");
  ASSERT_TRUE(full->Full && full->Full->Result);
  // Findings keep the service's own spelling (1.50, blanks, "<").
  std::vector<std::string> findings = full->Full->Result->Findings;
  ASSERT_EQ(findings.size(), 2u);
  // Each finding is held as raw JSON text, so it has to be parsed before a member can be read.
  EXPECT_EQ(base::Parse(findings[0]).value()["id"], "f1");

  std::string lead = first->Early->Leads[0].ID;
  EXPECT_TRUE(ReportWorkspaceLead(client, ctx, kWsTok, started->ID, lead, "fixed", "done", true).has_value());
  auto fb = base::Parse(srv->Requests("/v1/reviews/workspace/" + started->ID + "/feedback").back().Body).value();
  // Parsing and writing again removes spacing but keeps member order, so this also pins the order
  // in which the body was sent.
  EXPECT_EQ(base::Write(fb), R"({"agrees":true,"lead_id":")" + lead + R"(","reason":"done","status":"fixed"})");
  // The reason may be empty and the agreement may be left unset; neither stops the response from
  // being accepted.
  EXPECT_TRUE(ReportWorkspaceLead(client, ctx, kWsTok, started->ID, lead, "deferred", "", std::nullopt).has_value());

  EXPECT_TRUE(PrepareWorkspace(client, ctx, kWsTok, sub.RepositoryID, sub.SnapshotID, sub.BaseSnapshotID, "cli-1")
                  .has_value());
  EXPECT_TRUE(ReportWorkspaceLifecycle(client, ctx, kWsTok, base::JSON{{"event", "review_started"}}).has_value());
  EXPECT_EQ(standin::WorkspaceLifecycleEvents(*srv), std::vector<std::string>{R"({"event":"review_started"})"});
}

// Identities are checked in both directions: those passed in, before a request goes out, and those
// the service sends back, before its answer is used.
TEST_F(WorkspaceReviewTest, IdentityChecks) {
  for (std::string bad : {std::string(129, 'a'), std::string("a.b")}) {
    auto r = GetWorkspace(client, ctx, kWsTok, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid workspace review identity");
  }
  // A lead ID must be exactly 64 characters, so one below and one above are tried. The calls
  // further down use 64 and get past this check.
  for (size_t n : {63u, 65u}) {
    auto r = ReportWorkspaceLead(client, ctx, kWsTok, "wr_1", std::string(n, 'a'), "fixed", "", std::nullopt);
    EXPECT_EQ(r.error().message(), "invalid feedback identity");
  }
  // An empty request list proves that the refusals above were made locally.
  EXPECT_TRUE(srv->Requests().empty());

  // The returned ID differs from the requested one in letter case alone, which is enough for a
  // refusal: the comparison is exact.
  srv->Script("GET", "/v1/reviews/workspace/wr_9", {Reply::JSON(200, R"({"id":"WR_9","status":"pending"})")});
  EXPECT_EQ(refusalOf(GetWorkspace(client, ctx, kWsTok, "wr_9")), "workspace review identity changed");
  // Findings and code contexts keep the service's own spelling.
  srv->Script("GET", "/v1/reviews/workspace/wr_9",
              {Reply::JSON(200, R"({"id":"wr_9","status":"completed","full_review":{"enabled":true,"status":"completed",)"
                                R"("result":{"conclusion":"c","summary":"s","findings":[ {"score": 1.50, "t":"<a>"} ,)"
                                R"([1,2.0]],"codeContexts": {"k" : 1e3}}}})")});
  auto raw = GetWorkspaceResults(client, ctx, kWsTok, "wr_9");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  ASSERT_TRUE(raw->Full && raw->Full->Result);
  // The blanks around each array element are dropped, but those inside it stay, and 1.50 and 2.0
  // keep their trailing zeros. Going through a parsed number would lose them.
  EXPECT_EQ(raw->Full->Result->Findings,
            (std::vector<std::string>{R"({"score": 1.50, "t":"<a>"})", "[1,2.0]"}));
  EXPECT_EQ(raw->Full->Result->CodeContexts, std::optional<std::string>(R"({"k" : 1e3})"));
  // Status 200 is not enough here; the body must also say that the response was recorded.
  srv->Script("POST", "/v1/reviews/workspace/wr_9/feedback", {Reply::JSON(200, R"({"recorded":false})")});
  EXPECT_EQ(refusalOf(ReportWorkspaceLead(client, ctx, kWsTok, "wr_9", std::string(64, 'a'), "fixed", "", false)),
            "service did not confirm the finding response was recorded");
  // An ID made up by the service has to pass the same rule as one given by a caller, since later
  // calls put it in a URL path.
  srv->Script("POST", "/v1/reviews/workspace", {Reply::JSON(200, R"({"id":"bad id","status":"pending"})")});
  EXPECT_EQ(refusalOf(StartWorkspace(client, ctx, kWsTok, WorkspaceSubmission{})),
            "invalid workspace review identity");
}

// Counts the POSTs to learn when a start is sent again. A retry is allowed for a refused evidence
// context and for a dropped connection, each under a condition of its own.
TEST_F(WorkspaceReviewTest, StartRetries) {
  const std::string path = "/v1/reviews/workspace";
  const Reply ok = Reply::JSON(200, R"({"id":"wr_5","status":"pending"})");
  const Reply evidence = Reply::JSON(400, R"({"error":"invalid_evidence_context","message":"no"})");
  Reply reset = Reply::JSON(200, "{}");
  reset.Drop = true;

  struct Case {
    std::string name;
    bool evidence, withFull;
    std::string reviewID;
    std::vector<Reply> replies;
    // The number of POSTs the server must have seen when the call returns. It can be lower than
    // the number of queued replies.
    size_t posts;
    bool success;
  };
  // The unused ok at the end of a failing case matters: one retry too many would reach it and turn
  // the expected failure into a success. With three resets, for example, the fourth reply must
  // stay untouched.
  const Case cases[] = {
      {"evidence fallback", true, false, "cli-1", {evidence, ok}, 2, true},
      {"evidence with full_review set", true, true, "cli-1", {evidence, ok}, 1, false},
      {"reset then success", false, false, "cli-1", {reset, ok}, 2, true},
      {"reset with an invalid review id", false, false, "cli.1", {reset, ok}, 1, false},
      {"three resets", false, false, "cli-1", {reset, reset, reset, ok}, 3, false},
      {"500 is no transient error", false, false, "cli-1", {Reply::JSON(500, "{}"), ok}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero and discards replies the
    // previous case left queued. The client has to be remade too, as the base URL belongs to the
    // server.
    srv = standin::StandIn::Start().value();
    client = NewClientWithBaseURL(srv->BaseURL());
    srv->Script("POST", path, c.replies);
    WorkspaceSubmission sub;
    sub.EvidenceContext = c.evidence;
    if (c.withFull) sub.FullReview = true;
    sub.ReviewID = c.reviewID;
    auto r = StartWorkspace(client, ctx, kWsTok, sub);
    EXPECT_EQ(r.has_value(), c.success) << (r ? "" : r.error().message());
    auto posts = srv->Requests(path);
    ASSERT_EQ(posts.size(), c.posts);
    // The resend keeps evidence_context and adds full_review as false, which the first body did
    // not mention. When the caller had already set full_review, no second POST is made.
    if (c.name == "evidence fallback") {
      auto second = base::Parse(posts[1].Body).value();
      EXPECT_EQ(second["full_review"], false);
      EXPECT_EQ(second["evidence_context"], true);
      EXPECT_FALSE(base::Parse(posts[0].Body).value().contains("full_review"));
    }
  }
}

// ---------------------------------------------------------------- triage

using TriageTest = EndpointTest;

// A diff that fits goes in one request; a larger one goes in parts of 32768 bytes followed by a
// complete request. At 65537 bytes that is parts of 32768, 32768 and 1, then complete, so four
// requests.
TEST_F(TriageTest, WholeOrParts) {
  struct Case {
    std::string diff;
    size_t requests;
  };
  // The header is 27 bytes long and its length is subtracted in the first two cases, so that the
  // whole diff lands exactly on 65536 and one byte past it.
  std::string header = "diff --git a/x b/x\n+++ b/x\n";
  const Case cases[] = {
      {header + std::string(65536 - header.size(), 'a'), 1},
      {header + std::string(65537 - header.size(), 'a'), 4},
      {header + std::string(60000, '<'), 3},
  };
  for (const auto& c : cases) {
    // The cases share one server, so earlier requests are dropped to let each count stand alone.
    srv->ClearRequests();
    auto areas = TriageWorkspace(client, ctx, kWsTok, "wr_1", c.diff);
    ASSERT_TRUE(areas.has_value()) << areas.error().message();
    ASSERT_EQ(areas->size(), 1u);
    EXPECT_EQ((*areas)[0].Path, "x");
    EXPECT_EQ(srv->Requests("/v1/reviews/workspace/triage").size(), c.requests);
  }
  // This looks at the last case, whose diff is 60027 bytes. Although below 65536 it was sent in
  // two parts, so raw length alone does not decide; the many < characters make the difference.
  auto last = base::Parse(srv->Requests("/v1/reviews/workspace/triage").back().Body).value();
  EXPECT_EQ(last["action"], "complete");
  EXPECT_EQ(last["parts"].size(), 2u);
}

TEST_F(TriageTest, Failures) {
  // One byte over the limit is refused without a request, yet the error has the shape of a service
  // response with status 413, so callers can handle both alike.
  std::string big(kTriageMaxDiffBytes + 1, 'a');
  auto r = TriageWorkspace(client, ctx, kWsTok, "wr_1", big);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(responseErrorOf(r.error()), nullptr);
  EXPECT_EQ(responseErrorOf(r.error())->StatusCode, 413);
  EXPECT_EQ(responseErrorOf(r.error())->Code, "triage_diff_too_large");
  EXPECT_TRUE(srv->Requests().empty());

  const std::string path = "/v1/reviews/workspace/triage";
  // 70000 bytes make three parts, of 32768, 32768 and 4464 bytes, which the request counts below
  // build on.
  std::string diff(70000, 'a');
  srv->Script("POST", path, {Reply::JSON(400, R"({"error":"invalid_request","message":"no"})")});
  r = TriageWorkspace(client, ctx, kWsTok, "wr_1", diff);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("upload triage part 1: ")) << r.error().message();
  EXPECT_NE(responseErrorOf(r.error()), nullptr);
  // A 400 is final: part 1 is not repeated and parts 2 and 3 are never sent.
  EXPECT_EQ(srv->Requests(path).size(), 1u);

  srv->ClearRequests();
  srv->Script("POST", path, {Reply::JSON(503, "{}")});
  EXPECT_TRUE(TriageWorkspace(client, ctx, kWsTok, "wr_1", diff).has_value());
  EXPECT_EQ(srv->Requests(path).size(), 5u);  // part 1 twice, 2, 3, complete

  std::string hash = sourcesnapshot::Digest(diff);
  // Three correct part acknowledgements lead up to a final answer that varies. It must say
  // complete and carry the hash of the whole diff, and an upper-case hash is accepted, so that
  // comparison ignores case.
  for (const auto& [complete, dh, ok] : std::vector<std::tuple<bool, std::string, bool>>{
           {false, hash, false}, {true, sourcesnapshot::Digest("other"), false}, {true, base::ToUpper(hash), true}}) {
    std::vector<Reply> replies;
    for (int i = 0; i < 3; ++i) {
      // The last part is what remains: 70000 minus 65536 leaves 4464 bytes, and the
      // acknowledgement must give that count and the hash of just those bytes.
      size_t n = std::min<size_t>(32768, diff.size() - i * 32768);
      replies.push_back(Reply::JSON(200, fmt::format(R"({{"sha256":"{}","bytes":{}}})",
                                                     sourcesnapshot::Digest(diff.substr(i * 32768, n)), n)));
    }
    replies.push_back(Reply::JSON(200, fmt::format(R"({{"areas":[],"complete":{},"diff_hash":"{}"}})", complete, dh)));
    srv->Script("POST", path, replies);
    r = TriageWorkspace(client, ctx, kWsTok, "wr_1", diff);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().message(), "triage incomplete: final diff acknowledgement mismatch");
    }
  }
  // The byte count is right and the hash is not, which shows that a part's hash is compared as
  // well.
  srv->Script("POST", path, {Reply::JSON(200, R"({"sha256":"00","bytes":32768})")});
  EXPECT_EQ(refusalOf(TriageWorkspace(client, ctx, kWsTok, "wr_1", diff)), "triage part acknowledgement mismatch");
}

// ---------------------------------------------------------------- legacy submissions

using SubmissionTest = EndpointTest;

// Takes one submission through its four steps in order, using the ID from creation in each later
// call.
TEST_F(SubmissionTest, CreateUploadFinalizeGet) {
  std::string snapshot = R"({"version":1})";
  // The digest is taken over the exact snapshot text, so the bytes uploaded below must be the same
  // string.
  ReviewSubmissionRequest req{"demo", "key-1", sourcesnapshot::Digest(snapshot), {"github.com/acme/app", "main", "abc", true}};
  auto sub = CreateReviewSubmission(client, ctx, kWsTok, req);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_EQ(base::Write(base::Parse(only("/v1/reviews/submissions").Body).value()),
            R"({"project":"demo","idempotencyKey":"key-1","digest":")" + req.Digest +
                R"(","source":{"repository":"github.com/acme/app","branch":"main","headSha":"abc","dirty":true}})");
  ASSERT_TRUE(UploadReviewSnapshot(client, ctx, kWsTok, sub->ID, snapshot).has_value());
  // Other bytes do not match the digest declared at creation, so this upload fails and the
  // submission can still be finalized.
  EXPECT_FALSE(UploadReviewSnapshot(client, ctx, kWsTok, sub->ID, "other").has_value());
  auto fin = FinalizeReviewSubmission(client, ctx, kWsTok, sub->ID);
  ASSERT_TRUE(fin.has_value()) << fin.error().message();
  auto status = GetReview(client, ctx, kWsTok, sub->ID);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->Submission.Status, "completed");
  ASSERT_TRUE(status->Result.has_value());
  EXPECT_EQ(status->Result->Findings.size(), 2u);
}

TEST_F(SubmissionTest, Refusals) {
  // Each of these would be no plain path segment: dots move within the path, slashes split it, ?
  // and # end it, and the last is blank.
  for (std::string id : {"..", ".", "a/b", "a?b", "a#b", "a\\b", "   "}) {
    EXPECT_EQ(refusalOf(GetReview(client, ctx, kWsTok, id)), "invalid review ID") << id;
  }
  EXPECT_TRUE(srv->Requests().empty());
  // The three replies are used in turn: another ID, an empty status, then an otherwise valid body
  // with status 201 where this call wants 200.
  srv->Script("GET", "/v1/reviews/submissions/s1",
              {Reply::JSON(200, R"({"id":"s2","status":"x","digest":"d"})"),
               Reply::JSON(200, R"({"id":"s1","status":"","digest":"d"})"),
               Reply::JSON(201, R"({"id":"s1","status":"x","digest":"d"})")});
  EXPECT_EQ(refusalOf(GetReview(client, ctx, kWsTok, "s1")), "invalid review status response");
  EXPECT_EQ(refusalOf(GetReview(client, ctx, kWsTok, "s1")), "invalid review status response");
  auto created = GetReview(client, ctx, kWsTok, "s1");
  ASSERT_FALSE(created.has_value());
  // The unexpected status is reported as a response error, unlike the two bodies before it, which
  // are refused as invalid.
  EXPECT_NE(responseErrorOf(created.error()), nullptr);
  // The service must echo the digest it was given; here it returns other for mine.
  srv->Script("POST", "/v1/reviews/submissions", {Reply::JSON(201, R"({"id":"s1","status":"x","digest":"other"})")});
  EXPECT_EQ(refusalOf(CreateReviewSubmission(client, ctx, kWsTok, {"p", "k", "mine", {}})),
            "invalid review submission response");
}

}  // namespace
}  // namespace velmor::ferrowick
