// velmor review and review get: the built executable in real Git
// repositories against the in-process stand-in, through the whole upload
// and review protocol; the terminal layout under a pseudo-terminal; an
// interrupt that leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "sourcesnapshot/manifest.h"
#include "base/process.h"
#include "e2e/run_to_end.h"
#include "ferrowick/config_store.h"
#include "ferrowick/workspace_upload.h"
#include "standin/accounts.h"
#include "standin/repositories.h"
#include "standin/server.h"
#include "standin/workspace_reviews.h"
#include "support/tempdir.h"

extern char** environ;

namespace velmor::review_e2e {
namespace {

using testing::Outcome;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }


// Names come in the order readdir gives them, unsorted. A path that cannot be opened yields an
// empty list, just as an empty directory does; callers pass tmp_, which SetUp has made.
std::vector<std::string> dirEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Everything a run reads or writes on disk is placed under home_: settings, temporary files and
// the checkout. A leftover in tmp_ therefore comes from a run of the same test.
class ReviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    base_ = srv_->BaseURL();
    configDir_ = home_ / "config";
    tmp_ = home_ / "tmp";
    repo_ = home_ / "work/app";
    // mkdir makes one level at a time, so work must exist before work/app.
    ASSERT_EQ(::mkdir(configDir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ / "work").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(repo_.c_str(), 0700), 0);
    git({"init", "-q", "-b", "main", "."});
    // For i = 3 this writes src/file03.c holding the single line "int f3(void) { return 3; }",
    // which the change below replaces with four lines.
    for (int i = 0; i < 20; ++i) write(fmt::format("src/file{:02}.c", i), fmt::format("int f{}(void) {{ return {}; }}\n", i, i));
    // The first test uploads this same text from another account. The two strings must stay byte
    // for byte equal, or their digests differ and no content is shared.
    write("README.md", "# app\n\nShared text that another account uploaded too.\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "base"});
    // The uncommitted change under review: one line with a marker word.
    write("src/file03.c", "int f3(void) {\n  // TODO check the bounds\n  return 3;\n}\n");
  }

  // Creates the last directory of the path and ignores the failure when it is already there.
  // Deeper new paths need their parents made first. The file is overwritten, so the same call
  // serves for a base file and for a later edit.
  void write(const std::string& rel, const std::string& data) {
    std::string path = repo_ + "/" + rel;
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    testing::WriteFile(path, data, 0644);
  }

  // The environment is replaced, not extended, so the developer's own Git settings and variables
  // do not reach the checkout. Identity comes through -c because the temporary home has no Git
  // configuration, and a commit would fail without one. A failed command ends this helper and
  // marks the test failed, but the caller goes on.
  void git(std::vector<std::string> args) {
    base::Command c;
    c.argv = {VELMOR_GIT, "-c", "user.name=T", "-c", "user.email=t@example.test", "-c", "commit.gpgsign=false"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.dir = repo_;
    c.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path()};
    auto r = base::Run(base::Context::Background(), c);
    ASSERT_TRUE(r) << r.error().message();
  }

  void login() {
    ferrowick::ConfigStore store;
    store.Path = configDir_ + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(base_, "default"),
                              {.Token = standin::kDefaultToken}));
  }

  // TERM must stay the last entry: the terminal test swaps it by replacing back(). TMPDIR points
  // at tmp_, which is how leftover temporary directories are noticed.
  std::vector<std::string> env() const {
    // An exported GIT_DIR naming another checkout must change nothing.
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home_.path(),
            "TMPDIR=" + tmp_,
            "VELMOR_CONFIG_DIR=" + configDir_,
            "VELMOR_API_URL=" + base_,
            "GIT_DIR=" + home_.path() + "/elsewhere/.git",
            "TERM=xterm"};
  }

  Outcome run(std::vector<std::string> args) {
    base::Command c;
    c.argv = {VELMOR_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = env();
    c.dir = repo_;
    return e2e::RunToEnd(std::move(c), std::chrono::seconds(120));
  }

  size_t requests(std::string_view path) const { return srv_->Requests(path).size(); }

  testing::TempDir home_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string base_, configDir_, tmp_, repo_;
};

// The four review runs get the ids wr_1 to wr_4 in order, and each relies on content the runs
// before it uploaded. Adding or moving a run shifts the ids and the reuse checked below.
TEST_F(ReviewE2E, FirstRunThenReusedThenOneFileThenRestartedService) {
  login();
  // Another account already holds the README's content: the first run
  // proves possession instead of sending it.
  standin::AddAccount(*srv_, {.ID = "acct_other", .Email = "o@standin.test", .Token = "other-token"});
  {
    std::string readme = "# app\n\nShared text that another account uploaded too.\n";
    std::string h = sourcesnapshot::Digest(readme);
    auto client = ferrowick::NewClientWithBaseURL(base_);
    // Uploads to a different repository as well as from a different account, so the later match
    // can rest on the content's digest alone and not on a shared repository.
    auto other = ferrowick::UploadWorkspaceIncremental(client, base::Context::Background(), "other-token",
                                                       "github.com/other/thing", {{"README.md", h, "100644"}},
                                                       {{h, readme}}, nullptr, {});
    ASSERT_TRUE(other) << other.error().message();
  }
  // Drops the other account's requests, which would otherwise be counted with those of the first
  // run.
  srv_->ClearRequests();

  auto r = run({"review", "--wait=all", "--poll-interval=20ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output gets the review only.
  EXPECT_TRUE(r.out.starts_with("\n  \u2501")) << r.out;
  // The marker is on the second line of the edited file, hence the position 2.
  EXPECT_TRUE(contains(r.out, "  RESULTS \u00b7 SCRUTIN\n\n  \u2192 1 area needs a closer look\n\n"
                              "  TODO left in an added line: // TODO check the bounds\n     src/file03.c:2\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "  RESULTS \u00b7 DEEP REVIEW\n\n  Conclusion: changes_requested\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  Open review: " + srv_->Origin() + "/review/standin/workspace/wr_1/1\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "\x1b")) << "escape bytes in a pipe";
  EXPECT_FALSE(contains(r.out, "Diff:"));
  // Standard error: header, statistics, progress, the wait.
  EXPECT_TRUE(r.err.starts_with("\n  local/app/")) << r.err;
  // The edit turns one line into four that all differ from it, in one place: 4 added, 1 removed, 1
  // hunk.
  EXPECT_TRUE(contains(r.err, "Diff: 1 file, +4/-1 lines, 1 hunk\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "] app: preparing local checkout contents and sending only what's needed")) << r.err;
  EXPECT_TRUE(contains(r.err, "] app: contents ready in ")) << r.err;
  EXPECT_TRUE(contains(r.err, "Running Velmor Scrutin and deep review...\n")) << r.err;
  // The upload runs beside the diff; its lines still follow the summary.
  std::size_t at = 0;
  // Each search starts where the previous text was found, so a line that appears too early is not
  // found again and the order is proved, not just the presence.
  for (std::string_view line : {"Diff: 1 file", "] app: preparing local checkout", "] app: contents ready in ",
                                "Running Velmor Scrutin"}) {
    std::size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " out of order in\n" << r.err;
    at = found;
  }

  EXPECT_EQ(requests("/v1/repositories"), 2u);
  // A lower bound, because the number of batches does not matter here: a proof for the README the
  // service already holds, and a pack for content it lacks.
  EXPECT_GE(requests("/v1/repositories/proofs"), 1u);
  EXPECT_GE(requests("/v1/repositories/packs"), 1u);
  EXPECT_FALSE(standin::UploadServer(*srv_).Requests().empty());
  auto polls = srv_->Requests("/v1/reviews/workspace/wr_1");
  ASSERT_EQ(polls.size(), 4u);  // three status reads, then the full results once
  EXPECT_EQ(polls.back().RawQuery, "view=status&results=full");
  // The start request must carry the defaults, as the command line set no scope, threshold or
  // choice of reviews.
  auto start = base::Parse(srv_->Requests("/v1/reviews/workspace").at(0).Body).value();
  EXPECT_EQ(start["review_scope"], "diff");
  EXPECT_EQ(start["scrutin"], true);
  EXPECT_EQ(start["full_review"], true);
  EXPECT_EQ(start["scrutin_threshold"], 80);
  EXPECT_EQ(start["client"]["name"], "Velmor CLI");
  EXPECT_TRUE(start["review_id"].get<std::string>().starts_with("cli-"));
  // The prefix "cli-" takes 4 of the 30 characters, leaving 26 for the part that follows.
  EXPECT_EQ(start["review_id"].get<std::string>().size(), 30u);

  // Unchanged rerun, as JSON: everything reused.
  srv_->ClearRequests();
  r = run({"review", "--format", "json", "--wait=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "contents ready in ")) << r.err;
  EXPECT_TRUE(contains(r.err, " \u00b7 all content reused.\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "local/app/")) << "header line in JSON mode";
  auto doc = base::Parse(r.out).value();
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["command"], "review");
  EXPECT_EQ(doc["data"]["status"], "pending");
  EXPECT_EQ(doc["data"]["url"], srv_->Origin() + "/review/standin/workspace/wr_2/2");
  // Comparing the written text also pins the order of the keys, which is not alphabetical.
  EXPECT_EQ(base::Write(doc["data"]["diff"]), R"({"files":1,"additions":4,"deletions":1,"hunks":1})");
  EXPECT_EQ(requests("/v1/repositories/packs"), 0u);
  EXPECT_EQ(requests("/v1/reviews/workspace/wr_2"), 0u) << "read without waiting";

  // One more file changed: only its blob is packed.
  write("src/file07.c", "int f7(void) { return 700; }\n");
  srv_->ClearRequests();
  standin::ResetRepositoryBodyBytes(*srv_);
  r = run({"review", "--wait=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, " sent (1 files).\n")) << r.err;
  auto packs = srv_->Requests("/v1/repositories/packs");
  ASSERT_FALSE(packs.empty());
  // src/file03.c still differs from the commit, but the first run already sent its content, so
  // src/file07.c is the one new entry.
  EXPECT_EQ(base::Parse(packs.front().Body).value()["entries"].size(), 1u) << packs.front().Body;

  // A restarted service has forgotten every snapshot: 410, then complete.
  standin::ForgetSnapshots(*srv_);
  // Makes the indexes below count from this run: describes[0] is the description answered with 410
  // and describes[1] the one sent after it.
  srv_->ClearRequests();
  r = run({"review", "--wait=scrutin", "--poll-interval=20ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto describes = srv_->Requests("/v1/repositories");
  // Asserted rather than expected, because the next check indexes the list.
  ASSERT_GE(describes.size(), 3u);
  EXPECT_TRUE(base::Parse(describes[1].Body).value().contains("files")) << "no complete description after 410";
  EXPECT_TRUE(contains(r.out, "\u2192 1 area needs a closer look")) << r.out;

  // review get reads it back: --workspace for this kind of review.
  r = run({"review", "get", "--workspace", "wr_4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "RESULTS \u00b7 SCRUTIN")) << r.out;
  r = run({"review", "status", "--workspace", "--format", "json", "wr_4"});
  ASSERT_EQ(r.status, 0) << r.err;
  doc = base::Parse(r.out).value();
  // The status spelling reports itself as "review" too, and a review read back by id carries no
  // diff, unlike the JSON of the run that started one.
  EXPECT_EQ(doc["command"], "review");
  EXPECT_FALSE(doc["data"].contains("diff"));
  EXPECT_EQ(doc["data"]["id"], "wr_4");
  // No temporary directory is left behind by any run.
  EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
}

TEST_F(ReviewE2E, LegacyReviewGet) {
  auto r = run({"review", "get", "sub_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "not logged in for profile \"default\"; run velmor --profile default login\n");
  // Still not logged in, yet the answer concerns the arguments: their count is checked before the
  // credential.
  r = run({"review", "get", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "accepts 1 arg(s), received 2\n");

  login();
  const std::string answer =
      R"({"id":"sub_1","status":"completed","digest":"d1","result":{"conclusion":"ok","summary":"two\nlines",)"
      R"("findings":[{"z":1.50,"a":"\u009b2J<b>"}]}})";
  // One reply for each of the two reads below.
  srv_->Script("GET", "/v1/reviews/submissions/sub_1", {standin::Reply::JSON(200, answer), standin::Reply::JSON(200, answer)});
  r = run({"review", "get", "sub_1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Text output writes the finding anew: keys sorted, 1.50 as 1.5, angle brackets escaped, the
  // control character as its two UTF-8 bytes. The literal is split after \x9b because the 2 that
  // follows is a hex digit and would be taken into the escape.
  EXPECT_EQ(r.out, "Review sub_1: completed\nConclusion: ok\nSummary: two\nlines\nFindings: 1\n"
                   "{\n  \"a\": \"\xc2\x9b" "2J\\u003cb\\u003e\",\n  \"z\": 1.5\n}\n");
  r = run({"review", "get", "--format", "json", "sub_1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // JSON output keeps the result as it was received: 1.50, the key order and the escape are
  // unchanged.
  EXPECT_EQ(r.out, R"({"schemaVersion":1,"command":"review get","data":{"id":"sub_1","status":"completed","digest":"d1",)"
                   R"("result":{"conclusion":"ok","summary":"two\nlines","findings":[{"z":1.50,"a":"\u009b2J<b>"}]}}})"
                   "\n");
}

TEST_F(ReviewE2E, CleanWorktree) {
  login();
  // Restores src/file03.c from the index, which equals the commit, so no difference is left.
  git({"checkout", "--", "."});
  auto r = run({"review"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No eligible changes to review.\n");
  r = run({"review", "--format=json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A bare object, without the schemaVersion and command wrapper that a started review gets.
  EXPECT_EQ(r.out, "{\"message\":\"No eligible changes to review.\",\"status\":\"unchanged\"}\n");
  EXPECT_EQ(requests("/v1/repositories"), 0u);
}

TEST_F(ReviewE2E, TimeoutPrintsTheLastReviewThenTheDeadline) {
  login();
  // Waiting for the deep review alone; the deadline passes during the
  // first interval, so there is no status read at all.
  auto r = run({"review", "--scrutin=false", "--wait=deep", "--timeout=200ms", "--poll-interval=1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("context deadline exceeded\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Running Velmor deep review...\n")) << r.err;
  // The review returned by the start request is still printed, although the run then fails.
  EXPECT_TRUE(contains(r.out, "RESULTS \u00b7 DEEP REVIEW\n\n  Deep review: pending.\n")) << r.out;
  EXPECT_EQ(requests("/v1/reviews/workspace/wr_1"), 0u);
}

TEST_F(ReviewE2E, EchoCheckFailurePrintsNothing) {
  login();
  srv_->Script("POST", "/v1/reviews/workspace",
               {standin::Reply::JSON(200, R"({"id":"wr_9","status":"pending","scrutin_threshold":55,)"
                                          R"("url":"https://evil.test/x","full_review":{"enabled":true,"status":"pending"}})")});
  auto r = run({"review"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("server did not confirm the Scrutin threshold; update the SaaS workspace API: \n"))
      << r.err;
}

TEST_F(ReviewE2E, AnonymousCredentialRefusedBeforeAnyUpload) {
  auto r = run({"review", "--wait=deep"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Quick review requires a coding-agent hook; standalone Quick review is not supported\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requests("/v1/repositories"), 0u);
  EXPECT_EQ(requests("/v1/reviews/workspace"), 0u);

  // Rebuilds the name of the state directory: the digest of the address, a NUL byte and the
  // profile. The NUL is built as a one-character string because the literal "\0" would append
  // nothing.
  std::string digest = sourcesnapshot::Digest(base_ + std::string(1, '\0') + "default");
  std::string dir = configDir_ + "/watch/" + digest;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the directory, and the file below,
  // are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/anonymous.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto record = base::Parse(testing::ReadFile(dir + "/anonymous.json")).value();
  EXPECT_EQ(record["API"], base_);
  EXPECT_EQ(record["Profile"], "default");
  std::string token = record["Token"];
  EXPECT_EQ(token.size(), 55u);
  // The credential is written to disk but must not show up in the message.
  EXPECT_FALSE(contains(r.err, token));

  // A clean worktree succeeds all the same; the token stays.
  git({"checkout", "--", "."});
  r = run({"review"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::Parse(testing::ReadFile(dir + "/anonymous.json")).value()["Token"], token);
}

// Runs velmor with standard output on a pseudo-terminal, which script(1)
// sets up and copies to us; answers what reached the terminal.
std::string runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& dir) {
  // script takes the command as one string for a shell, so each argument is put in single quotes.
  // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string line = "exec " + quote(VELMOR_BIN);
  for (const auto& a : args) line += " " + quote(a);
  // Standard error is dropped so that progress lines do not mix with the review on the terminal.
  line += " </dev/null 2>/dev/null";
  base::ChildOptions o;
  o.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
  o.env = env;
  o.dir = dir;
  o.stdin_mode = base::Stdio::kPipe;
  o.stdout_mode = base::Stdio::kPipe;
  auto c = base::Child::Start(base::Context::Background(), o);
  // Failures come back as text, so the caller's check fails and prints the reason.
  if (!c) return c.error().message();
  // Read to the end before waiting: a child blocked on a full pipe would never exit. At most 1 MiB
  // is taken.
  auto out = c->ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
  (void)c->Wait(base::Context::Background());
  return out ? *out : out.error().message();
}

TEST_F(ReviewE2E, BoldAndHyperlinkOnlyOnATerminal) {
  login();
  std::string out = runOnTerminal({"review", "--poll-interval=20ms"}, env(), repo_);
  EXPECT_TRUE(contains(out, "\x1b[1mRESULTS \u00b7 SCRUTIN\x1b[0m")) << out;
  EXPECT_TRUE(contains(out, "\x1b[1m\u2192 1 area needs a closer look\x1b[0m")) << out;
  // The terminal hyperlink sequence: the first part opens the link with its address, the visible
  // words follow, and the second part, with an empty address, closes it.
  EXPECT_TRUE(contains(out, "\x1b]8;;" + srv_->Origin() + "/review/standin/workspace/wr_1/1\x1b\\Open review \u2197"
                            "\x1b]8;;\x1b\\"))
      << out;

  std::vector<std::string> dumb = env();
  // Replaces TERM=xterm, the last entry of env(). With a dumb terminal the address is spelled out
  // instead of hidden behind a link.
  dumb.back() = "TERM=dumb";
  out = runOnTerminal({"review", "--poll-interval=20ms"}, dumb, repo_);
  EXPECT_TRUE(contains(out, "RESULTS \u00b7 SCRUTIN")) << out;
  EXPECT_TRUE(contains(out, "Open review: " + srv_->Origin() + "/review/")) << out;
  EXPECT_FALSE(contains(out, "\x1b")) << out;
}

TEST_F(ReviewE2E, InterruptEndsTheRunAtOnceAndLeavesNoTemporaryDirectory) {
  login();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string marker;  // standard error text after which the interrupt comes
    bool scriptSlowUpload;
  };
  // The slow upload must come first. Its wait below looks for any logged /v1/repositories request,
  // and the log is not cleared between cases.
  const Case cases[] = {
      {"during the upload", {"review"}, "preparing local checkout contents", true},
      {"during the wait", {"review", "--wait=all", "--poll-interval=1h"}, "Running Velmor", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scriptSlowUpload) {
      // The reply is held back for a minute, so a prompt exit can come from the signal and not
      // from the answer.
      srv_->Script("POST", "/v1/repositories",
                   {standin::Reply::JSON(500, "{}").WithDelay(std::chrono::seconds(60))});
    }
    base::ChildOptions opts;
    opts.argv = {VELMOR_BIN};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    opts.env = env();
    opts.dir = repo_;
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kPipe;
    auto child = base::Child::Start(base::Context::Background(), opts);
    ASSERT_TRUE(child) << child.error().message();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    std::string err;
    // Text is gathered across reads because the marker may be split between two chunks. An empty
    // chunk means the stream has ended, so the run stopped before it could be interrupted.
    while (!contains(err, c.marker)) {
      auto chunk = child->ReadSome(ctx, base::Stream::kStderr, 4096);
      ASSERT_TRUE(chunk) << chunk.error().message() << err;
      if (chunk->empty()) {
        auto o = child->ReadAll(ctx, base::Stream::kStdout, 1 << 20);
        auto e = child->Wait(ctx);
        // -9 stands for an exit status that could not be read.
        FAIL() << "ended early: " << err << " out=" << (o ? *o : "") << " code=" << (e ? e->exit_code : -9);
      }
      err += *chunk;
    }
    // The slow answer must be the one this run is waiting for.
    while (c.scriptSlowUpload && srv_->Requests("/v1/repositories").empty()) {
      ASSERT_TRUE(ctx.Sleep(std::chrono::milliseconds(10)));
    }
    ASSERT_TRUE(child->Signal(SIGINT));
    auto rest = child->ReadAll(ctx, base::Stream::kStderr, 1 << 20);
    ASSERT_TRUE(rest);
    auto out = child->ReadAll(ctx, base::Stream::kStdout, 1 << 20);
    ASSERT_TRUE(out);
    auto exit = child->Wait(ctx);
    cancel();
    ASSERT_TRUE(exit) << exit.error().message();
    // An ordinary exit with status 1, not death by the signal: the program catches SIGINT and
    // unwinds, which gives it the chance to remove its temporary directory.
    EXPECT_EQ(exit->exit_code, 1) << err << *rest;
    EXPECT_TRUE(contains(*rest, "context canceled")) << *rest;
    EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
    // The upload case has no review to show yet. In the other, the hour-long interval means the
    // last review is the one returned at the start.
    if (!c.scriptSlowUpload) { EXPECT_TRUE(contains(*out, "RESULTS \u00b7 SCRUTIN")) << "last review not printed"; }
  }
}

}  // namespace
}  // namespace velmor::review_e2e
