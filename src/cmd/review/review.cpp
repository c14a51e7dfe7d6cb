/*
 * Captures a worktree, uploads it, starts a review of it and prints the outcome; a subcommand
 * reads an earlier review back. Flags, credential and waiting are settled before the costly
 * capture, and the result travels on in one request object. The diff is then made alongside the
 * root lookup and the upload, with the upload's log held back until the diff's summary is out. A
 * review is started only after both diff and upload have succeeded, and the server's answer must
 * confirm the requested options before any waiting begins.
 */
#include "cmd/review/review.h"

#include <malloc.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/stream_write.h"
#include "base/task_group.h"
#include "base/text.h"
#include "cmd/publishing_output.h"
#include "cmd/review/review_output.h"
#include "cmd/review/review_wait.h"
#include "cmd/root.h"
#include "cmd/settled.h"
#include "ferrowick/response_error.h"
#include "ferrowick/service.h"
#include "ferrowick/submissions.h"
#include "ferrowick/workspace.h"
#include "git/root.h"
#include "http/http.h"
#include "review/diffstats.h"
#include "review/text.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/diff.h"
#include "sourcesnapshot/exclusions.h"
#include "sourcesnapshot/manifest.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {

namespace review_cmd {

constexpr std::chrono::seconds kDefaultTimeout{30};
// Replaces the 30-second default when the run waits for the deep stage and no --timeout was given.
constexpr std::chrono::minutes kDeepTimeout{30};
constexpr std::chrono::seconds kDefaultPollInterval{1};

constexpr const char* kLong =
    "Upload the repository containing the current directory and queue a review\n"
    "using the selected profile. The server detects a project from the repository's\n"
    "Git remote and your account's access. With no unique match it uses account-level\n"
    "configuration. --path selects another worktree or a directory in it.\n"
    "\n"
    "The snapshot includes tracked files and non-ignored untracked files, including\n"
    "staged and unstaged edits. It excludes Git metadata, files ignored by Git,\n"
    "binary files and paths matching the root .velmorignore (Git ignore syntax).\n"
    "Files larger than 1 MiB are skipped by default. Set VELMOR_REVIEW_MAX_FILE_BYTES\n"
    "to override the size limit, up to 20971520 bytes (20 MiB).\n"
    "--show-skipped lists excluded paths and their reasons on stderr.\n"
    "The default baseline is the merge base with origin's default branch (falling\n"
    "back to main/master, then HEAD). --base selects an explicit local commit or ref.\n"
    "No commits are created and no local changes are staged or modified.\n"
    "--show-diff prints the exact patch before upload (off by default).\n"
    "\n"
    "Without a login, invoking review authorizes source uploads and runs free\n"
    "Scrutin only; no account needed. Sign in to also run Deep review.\n"
    "By default Scrutin results return synchronously while the deep review\n"
    "continues on the server. Scrutin defaults to a threshold of 80/100;\n"
    "--scrutin-threshold=55 returns more tentative leads. This does not change deep review.\n"
    "--deep-review=false or --scrutin=false skips a stage.\n"
    "--wait=none returns after submission; --wait=scrutin or --wait=deep waits only\n"
    "for that stage. --wait=all (or bare --wait) waits for every enabled stage.\n"
    "With Scrutin disabled, the default is not to wait for the deep review.\n"
    "\n"
    "The default path reuses uploaded content, with a 20 MiB per-file and 1 GiB total\n"
    "source limit. All review modes support 20,000 eligible files per tree.\n"
    "Symlinks are skipped. Submodules, sparse checkouts, unresolved merges and\n"
    "eligible Git LFS pointers cause an error.";

constexpr const char* kExample =
    "  velmor review\n"
    "  velmor review --deep-review=false\n"
    "  velmor review --scrutin=false --wait=deep\n"
    "  velmor --profile dev review --path ../feature-worktree\n"
    "  velmor review --base origin/main --format json";

// Filled by flag parsing and passed to runReview by value, so the changes made there for an
// anonymous token stay in its own copy.
struct reviewFlags {
  std::string path;
  std::string base;
  std::string format;
  bool scrutin = true;
  int threshold = 80;
  bool deep = true;
  bool showSkipped = false;
  bool showDiff = false;
  std::string wait;
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds pollInterval{};
};

struct getFlags {
  std::string format;
  bool workspace = false;
};

// "cli-" and 26 characters of the base32 alphabet from the cryptographic
// random source.
base::Result<std::string> newReviewID() {
  // The alphabet has 32 characters, so each random byte yields one: byte 70 gives 70 % 32 = 6, the
  // letter G. The 26 characters together carry 26 * 5 = 130 random bits.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(26));
  std::string id = "cli-";
  for (unsigned char c : raw) id.push_back(kAlphabet[c % 32]);  // 256 is a multiple of 32: uniform
  return id;
}

// With both arguments false this would say "deep review"; the wait message is reached only when at
// least one stage is waited for.
std::string stageLabel(bool scrutin, bool deep) {
  if (scrutin && deep) return "Scrutin and deep review";
  return scrutin ? "Scrutin" : "deep review";
}

base::Status runReview(cli::Command& cmd, reviewFlags f) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::App app = settled->app;
  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  cli::FlagSet& flags = cmd.Flags();

  VELMOR_ASSIGN(std::string format, validateFormat(f.format, false));
  if (f.threshold < 0 || f.threshold > 100) return base::Fail("--scrutin-threshold must be an integer from 0 to 100");
  // Stands before reviewAuth, which may create and store an anonymous token, so a run with nothing
  // to do leaves no such record.
  if (!f.scrutin && !f.deep) return base::Fail("enable at least one review stage");

  VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app, settled->env, apiURL, profile));
  if (ferrowick::IsAnonymousToken(auth.Token)) {
    f.scrutin = true;
    f.deep = false;
    // The deep stage has just been turned off, so a wait that includes it is narrowed to Scrutin.
    // A wait of none is kept, and other values go on to resolveReviewWait unchanged.
    if (f.wait == "deep" || f.wait == "all" || f.wait == "true") f.wait = "scrutin";
  }

  // Has to follow the anonymous adjustment, since it takes the final stages. Whether the flag was
  // typed is passed along because its default, "scrutin", looks the same as an explicit choice.
  VELMOR_ASSIGN(reviewWait wait, resolveReviewWait(f.wait, flags.Changed("wait"), f.scrutin, f.deep));
  bool timeoutGiven = flags.Changed("timeout");
  // Decided by whether the flag was given, not by its value: an explicit --timeout of 30s stays 30
  // seconds even for a deep wait.
  if (wait.deep && !timeoutGiven) f.timeout = kDeepTimeout;
  // A timing flag that could have no effect is an error rather than being silently ignored.
  if ((timeoutGiven || flags.Changed("poll-interval")) && !wait.scrutin && !wait.deep) {
    return base::Fail("--timeout and --poll-interval require waiting for a review stage");
  }
  if (f.timeout.count() <= 0 || f.pollInterval.count() <= 0) {
    return base::Fail("--timeout and --poll-interval must be positive");
  }

  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Dir = f.path;
  opts.Base = f.base;
  opts.ListIgnored = f.showSkipped;
  // The review needs the manifest, not its encoding: encoding it only to
  // decode it again cost a third of the capture's time and 4/3 of the
  // content in memory.
  opts.Output = sourcesnapshot::CaptureOutput::kManifest;
  opts.Env = settled->env;
  // Beside the upload cache: what the last capture learnt of Git's objects.
  if (auto where = watch::watchPaths(settled->env, apiURL, profile)) opts.DigestCacheDir = where->state + "/blob-digests";
  sourcesnapshot::Capture capture;
  // The HTTP library (and its TLS) is loaded while the worktree is
  // captured, not on the way to the upload's first request.
  base::TaskGroup loader(cmd.Context());
  (void)loader.Spawn([] { http::PreloadNetworkLibrary(); });
  // The status is kept instead of returned at once, because the loader must be joined first and
  // the skipped paths may still have to be printed.
  base::Status captured = sourcesnapshot::CaptureWorktree(cmd.Context(), opts, capture);
  (void)loader.Wait();
  // The capture's working memory is free now but stays with the process in
  // scattered pieces; handing it back keeps what the diff and the upload
  // allocate next from raising the peak by as much again.
  ::malloc_trim(0);
  // Having nothing to review is an outcome, not a failure: it is told apart here so that the
  // command can print a message and succeed.
  bool noChanges = !captured && captured.error().Is(sourcesnapshot::ErrNoChanges());
  if (!captured && !noChanges) return captured;
  // Comes before the no-changes return, so that someone whose files were all excluded still sees
  // the reasons.
  if (f.showSkipped) VELMOR_TRY(sourcesnapshot::WriteSkippedPaths(cmd.ErrOrStderr(), &capture.Skipped));
  if (noChanges) {
    if (format == "json") {
      return base::WriteAll(cmd.OutOrStdout(),
                            "{\"message\":\"No eligible changes to review.\",\"status\":\"unchanged\"}\n");
    }
    return base::WriteAll(cmd.OutOrStdout(), "No eligible changes to review.\n");
  }

  reviewRequest req;
  req.Path = f.path;
  // The capture may hold the whole content, so it is moved; everything below must read it through
  // req.
  req.Capture = std::move(capture);
  req.Format = format;
  req.Scrutin = f.scrutin;
  req.Deep = f.deep;
  req.ShowDiff = f.showDiff;
  req.Threshold = f.threshold;
  req.WaitScrutin = wait.scrutin;
  req.WaitDeep = wait.deep;
  req.Timeout = f.timeout;
  req.PollInterval = f.pollInterval;
  req.Terminal = reviewTerminal(cmd.OutFd(), settled->env.Get("TERM"));
  req.Env = settled->env;
  if (!app.Deps.Clock) return base::Fail("application clock unavailable");
  std::shared_ptr<ferrowick::Service> service = app.Deps.Services ? app.Deps.Services->New(apiURL) : nullptr;
  // One message covers both a missing service factory and a factory that returned nothing.
  if (!service) return base::Fail("service client unavailable");
  return runWorkspaceReview(cmd, *app.Deps.Clock, std::move(service), apiURL, profile, auth.Token, std::move(req));
}

base::Status runGet(cli::Command& cmd, const std::string& id, const getFlags& f) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::App app = settled->app;
  const std::string& apiURL = settled->apiURL;
  const std::string& profile = settled->profile;
  VELMOR_ASSIGN(std::string format, validateFormat(f.format, false));
  auto deps = app.Dependencies();
  if (!deps.Auth) return base::Fail("credential store unavailable");
  VELMOR_ASSIGN(ferrowick::AuthLookup stored, scopedAuth(*deps.Auth, apiURL, profile, deps.RegistryHost));
  std::string token;
  // With --workspace the token may be the anonymous one, so a review submitted without a login can
  // be read back. The other kind of review requires a stored login.
  if (f.workspace) {
    VELMOR_ASSIGN(ferrowick::Auth auth, reviewAuth(app, settled->env, apiURL, profile));
    token = auth.Token;
  } else {
    if (!stored.found || base::TrimSpace(stored.auth.Token).empty()) {
      return base::Failf("not logged in for profile {}; run velmor --profile {} login", base::Quote(profile),
                         profile);
    }
    token = stored.auth.Token;
  }
  ferrowick::Client client = ferrowick::NewClientWithBaseURL(apiURL);
  const bool terminal = reviewTerminal(cmd.OutFd(), settled->env.Get("TERM"));
  if (f.workspace) {
    VELMOR_ASSIGN(ferrowick::WorkspaceReview review, ferrowick::GetWorkspaceResults(client, cmd.Context(), token, id));
    std::string link = ferrowick::WorkspaceLink(apiURL, review);
    // No diff is made when reading a review back, so there are no diff statistics to pass.
    return writeWorkspaceReview(cmd.OutOrStdout(), terminal, format, link, std::nullopt, review);
  }
  VELMOR_ASSIGN(ferrowick::ReviewStatus status, ferrowick::GetReview(client, cmd.Context(), token, id));
  return writeReviewStatus(cmd.OutOrStdout(), terminal, "review get", format, status);
}

std::unique_ptr<cli::Command> newReviewGetCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "get <review-id>", "Read a submitted review's status, findings, summary, conclusion, and errors");
  cmd->aliases = {"status"};
  cmd->args = cli::ExactArgs(1);
  auto f = std::make_shared<getFlags>();
  cmd->Flags().StringVar(&f->format, "format", "", "text", "output format: text or json");
  cmd->Flags().BoolVar(&f->workspace, "workspace", "", false, "read a Scrutin/full worktree review");
  cmd->run = [f](cli::Command& c, const cli::Args& args) { return runGet(c, args.at(0), *f); };
  return cmd;
}

// Lines written to it wait until release and then pass straight on to
// out: the upload's log, sent while the diff is made, keeps its place
// after the diff's summary. Writers on several threads take turns.
class heldLines : public std::streambuf {
 public:
  explicit heldLines(std::ostream& out) : out_(out) {}

  // The flag changes and the held text is written under one lock, so a line from another thread
  // lands either in the held text or after it, never in between. A second call finds nothing held
  // and just flushes.
  void release() {
    std::lock_guard lock(mu_);
    passing_ = true;
    if (!held_.empty()) out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    out_.flush();
    // Swapping with an empty string gives the buffer's memory back, whereas clear() may keep its
    // capacity.
    std::string().swap(held_);
  }

 protected:
  // Reports all n characters as taken whatever out_ does, so a failing error stream does not put
  // the upload's stream into a failed state.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    if (passing_) {
      out_.write(s, n);
    } else {
      held_.append(s, static_cast<std::size_t>(n));
    }
    return n;
  }
  // The buffer has no put area, so characters written singly arrive here and go on as strings of
  // length one. For end-of-file nothing is written and another value is returned, as end-of-file
  // would signal failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  // A flush during holding succeeds without effect; release does the flushing later.
  int sync() override {
    std::lock_guard lock(mu_);
    if (passing_) out_.flush();
    return 0;
  }

 private:
  // Held by reference, so the target stream must outlive this buffer.
  std::ostream& out_;
  // Guards held_ and passing_ and keeps this buffer's writes to out_ in order.
  std::mutex mu_;
  std::string held_;
  bool passing_ = false;
};

// The echo check of the start answer; link names the review in messages.
base::Status checkEcho(const ferrowick::WorkspaceReview& answer, const std::string& link, reviewRequest& req) {
  // An absent value counts as unconfirmed. If 55 was requested, an answer with 80 or with no
  // threshold fails; with Scrutin off, the answer must explicitly say that it is disabled.
  if (req.Scrutin) {
    if (!answer.ScrutinThreshold || *answer.ScrutinThreshold != req.Threshold) {
      return base::Failf("server did not confirm the Scrutin threshold; update the SaaS workspace API: {}", link);
    }
  } else if (!answer.ScrutinEnabled || *answer.ScrutinEnabled) {
    return base::Failf("server did not confirm that Scrutin is disabled; update the SaaS workspace API: {}", link);
  }
  // Changes the caller's request, which later decides what to wait for. It must come before the
  // mode check below, which then expects the full review to be disabled, and it turns a wait for
  // the deep stage into a wait for Scrutin.
  if (answer.Anonymous) {
    req.Deep = false;
    req.WaitScrutin = req.WaitScrutin || req.WaitDeep;
    req.WaitDeep = false;
  }
  if (!answer.Full || answer.Full->Enabled != req.Deep) {
    return base::Failf("server did not confirm the requested review mode; update the SaaS workspace API: {}", link);
  }
  return base::Ok();
}

}  // namespace review_cmd

base::Result<std::string> newAnonymousToken() {
  // The 32 bytes are 256 bits at 6 bits a character, which makes 43 characters after the prefix.
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(32));
  return std::string(build::kAnonymousTokenPrefix) + base::Base64Encode(raw, base::Base64Variant::kRawURL);
}

base::Status runWorkspaceReview(cli::Command& cmd, application::Clock& clock,
                                std::shared_ptr<ferrowick::Service> service, const std::string& apiURL,
                                const std::string& profile, const std::string& token, reviewRequest req) {
  // Tested before any git process, diff or upload begins, so a refusal costs nothing beyond the
  // capture.
  if (req.Scrutin && !req.Deep) {
    return base::Fail("Quick review requires a coding-agent hook; standalone Quick review is not supported");
  }
  const base::Context& ctx = cmd.Context();
  std::ostream& errOut = cmd.ErrOrStderr();

  // In runReview a failure of this lookup merely leaves the digest cache unset; here the runner
  // needs the state directory, so it ends the review.
  VELMOR_ASSIGN(watch::watchLocation paths, watch::watchPaths(req.Env, apiURL, profile));
  std::shared_ptr<const sourcesnapshot::Manifest> snapshot = std::move(req.Capture.Snapshot);
  // Holds a decoding failure until the root lookup is done, so a root error is reported first.
  // Meanwhile snapshot stays null and makeDiff skips its work.
  base::Status decodedOK = base::Ok();
  if (!snapshot) {
    // The encoded bytes and the decoded manifest are two whole copies of
    // the content: keep only the manifest.
    base::Result<sourcesnapshot::Manifest> decoded = sourcesnapshot::DecodeWorkspace(req.Capture.Bytes);
    std::string().swap(req.Capture.Bytes);
    if (decoded) {
      snapshot = std::make_shared<const sourcesnapshot::Manifest>(std::move(*decoded));
    } else {
      decodedOK = base::Fail(decoded.error());
    }
  }
  // The diff is made while the worktree's root is asked of `git` and then
  // while the trees upload; the upload's lines wait for the diff's summary,
  // and a failed diff still fails the review before anything is started.
  base::Result<std::string> diffRead = std::string();
  base::TaskGroup differ(ctx);
  // The outcome is left in diffRead and the task itself reports success, so a failed diff has to
  // be looked for there after the group has been waited for.
  auto makeDiff = [&](const base::Context& dctx) {
    if (snapshot) diffRead = sourcesnapshot::Diff(dctx, req.Env, *snapshot);
    return base::Ok();
  };
  // If no task can be started, the diff is made on this thread, and the later wait finds diffRead
  // already filled.
  if (!differ.Spawn(makeDiff)) (void)makeDiff(ctx);
  base::Result<std::string> rootRead = git::Root(ctx, req.Env, req.Path);
  if (!rootRead) return base::Fail(rootRead.error());
  std::string root = std::move(*rootRead);
  // Must precede the dereference below: after a failed decode snapshot is null.
  VELMOR_TRY(decodedOK);
  const sourcesnapshot::Manifest& manifest = *snapshot;

  std::string repository = req.Capture.Source.Repository;
  if (repository.empty()) repository = sourcesnapshot::LocalRepositoryIdentifier(root);

  // The stream writes through this buffer and the runner is given the stream, so they are declared
  // in this order and destroyed in reverse.
  review_cmd::heldLines held(errOut);
  std::ostream heldOut(&held);
  reviewloop::Runner runner = reviewloop::Runner::ForUploads(service, paths.state, apiURL, profile, token, &heldOut, req.Env);
  // Starts as a failure, so an upload that did not run cannot be mistaken for one that succeeded.
  base::Result<reviewloop::UploadedSnapshots> uploaded = base::Fail("upload not made");
  // The upload cache is written while the review is started.
  base::TaskGroup cacheSaver(ctx);
  // Declared after cacheSaver because its task passes work to that group, and so destroyed before
  // it.
  base::TaskGroup uploader(ctx);
  auto upload = [&](const base::Context& uctx) {
    uploaded = runner.UploadSnapshots(uctx, root, repository, manifest, &cacheSaver);
    return base::Ok();
  };
  // Remembered for later: without a task the upload runs on this thread, but only once the diff
  // has been shown.
  bool uploading = static_cast<bool>(uploader.Spawn(upload));
  (void)differ.Wait();
  if (!diffRead) {
    // The upload's task writes uploaded and reads the manifest, both local to this function, so it
    // is stopped and waited for before returning. The held log lines are not released on this
    // path.
    uploader.Cancel();
    (void)uploader.Wait();
    return base::Fail(diffRead.error());
  }
  std::string diff = std::move(*diffRead);

  // The lambda turns a failed write into a status instead of leaving the function, so that the
  // upload can be stopped first. The heading appears in text format only, while the statistics go
  // to the error stream in either format.
  base::Status shown = [&]() -> base::Status {
    if (req.Format == "text") {
      const std::string& hash = req.Capture.TargetTreeHash;
      // A hash of 7 or more characters is cut to its first 7; a shorter or empty one is shown as
      // "working tree".
      std::string shownHash = hash.size() < 7 ? std::string("working tree") : hash.substr(0, 7);
      VELMOR_TRY(base::WriteAll(errOut, fmt::format("\n  {} \u00b7 {}\n", review::reviewLine(repository), shownHash)));
    }
    return base::Ok();
  }();
  // Taken while diff still holds the text, since the submission moves it away; the statistics are
  // needed again when the review is printed.
  review::reviewDiffStats stats = review::summarizeReviewDiff(diff);
  if (shown) shown = base::WriteAll(errOut, review::FormatDiffStats(stats) + "\n");
  if (shown && req.ShowDiff) shown = base::WriteAll(errOut, diff);
  if (!shown) {
    uploader.Cancel();
    (void)uploader.Wait();
    return shown;
  }
  // Placed after the summary and before the wait for the upload, so lines held so far come out now
  // and later ones appear as they are written.
  held.release();
  if (!uploading) (void)upload(ctx);
  (void)uploader.Wait();
  if (!uploaded) return base::Fail(uploaded.error());
  // Gives up this function's hold on the content before the long wait. The manifest reference
  // points into it and must not be used below.
  snapshot.reset();

  ferrowick::WorkspaceSubmission sub;
  sub.RepositoryID = uploaded->RepositoryID;
  sub.SnapshotID = uploaded->CurrentSnapshotID;
  sub.BaseSnapshotID = uploaded->BaseSnapshotID;
  VELMOR_ASSIGN(sub.ReviewID, review_cmd::newReviewID());
  sub.Repository = repository;
  sub.Branch = req.Capture.Source.Branch;
  sub.Diff = std::move(diff);
  sub.GitIdentity = req.Capture.GitIdentity;
  sub.ReviewScope = "diff";
  sub.Scrutin = req.Scrutin;
  sub.FullReview = req.Deep;
  // Left unset when Scrutin is off; checkEcho looks at no threshold in that case.
  if (req.Scrutin) sub.ScrutinThreshold = req.Threshold;
  sub.Client = {{"name", "Velmor CLI"},
                {"bootstrap_protocol", "2"},
                {"notice_schema", "1"},
                {"cli_version", build::kVersion}};
  // The answer is examined only after the cache writer has finished, so a failed start still lets
  // the cached upload state be completed for a later run.
  base::Result<ferrowick::WorkspaceReview> startRead = service->StartWorkspace(ctx, token, sub);
  (void)cacheSaver.Wait();
  if (!startRead) return base::Fail(startRead.error());
  const ferrowick::WorkspaceReview started = std::move(*startRead);
  // Drops the submission, including the whole diff text, before polling begins.
  sub = {};
  std::string link = ferrowick::WorkspaceLink(apiURL, started);
  VELMOR_TRY(review_cmd::checkEcho(started, link, req));

  // Read after checkEcho, which may have changed both values. With nothing to wait for, the start
  // answer itself is printed.
  if (!req.WaitScrutin && !req.WaitDeep) {
    return writeWorkspaceReview(cmd.OutOrStdout(), req.Terminal, req.Format, link, stats, started);
  }
  // The progress line is a courtesy: a closed error stream must not stop
  // the wait.
  (void)base::WriteAll(errOut,
                       fmt::format("Running Velmor {}...\n", review_cmd::stageLabel(req.WaitScrutin, req.WaitDeep)));
  // The limit covers the polling alone, not the capture or upload, and cancelling the command's
  // own context ends the wait too.
  auto [waitCtx, cancel] = base::Context::WithTimeout(ctx, req.Timeout);
  reviewWaitResult waited = waitForWorkspaceReview(waitCtx, clock, *service, token, req.PollInterval,
                                                   std::move(started), req.WaitScrutin, req.WaitDeep);
  cancel();
  // What the wait got is printed before its status is returned, so an unsuccessful wait still
  // shows the review it holds. A failed write takes precedence over that status.
  VELMOR_TRY(writeWorkspaceReview(cmd.OutOrStdout(), req.Terminal, req.Format, link, stats, waited.review));
  return waited.status;
}

std::unique_ptr<cli::Command> newReviewCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("review", "Return Scrutin results and start a deep review of your worktree");
  cmd->long_ = review_cmd::kLong;
  cmd->example = review_cmd::kExample;
  cmd->args = cli::NoArgs;
  auto f = std::make_shared<review_cmd::reviewFlags>();
  cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&f->path, "path", "", ".", "directory in the Git worktree to upload");
  fs.StringVar(&f->base, "base", "", "", "local baseline ref or commit (default: merge base with the default branch)");
  fs.StringVar(&f->format, "format", "", "text", "output format: text or json");
  fs.BoolVar(&f->scrutin, "scrutin", "", true, "run Scrutin");
  fs.IntVar(&f->threshold, "scrutin-threshold", "", 80,
            "minimum score for a Scrutin lead (0\u2013100; lower returns more leads)");
  fs.BoolVar(&f->deep, "deep-review", "", true, "also run the deep review on the server");
  fs.BoolVar(&f->showSkipped, "show-skipped", "", false, "list paths excluded from review and their reasons on stderr");
  fs.BoolVar(&f->showDiff, "show-diff", "", false, "print the exact review diff before uploading");
  fs.StringVar(&f->wait, "wait", "", "scrutin", "wait for none, scrutin, deep, or all (bare --wait means all)");
  // Gives the flag three cases: absent means "scrutin", bare means "all", and an explicit value is
  // taken as typed.
  fs.Lookup("wait")->no_opt_def_val = "all";
  fs.DurationVar(&f->timeout, "timeout", "", review_cmd::kDefaultTimeout,
                 "maximum wait after submission (30m when waiting for deep review)");
  fs.DurationVar(&f->pollInterval, "poll-interval", "", review_cmd::kDefaultPollInterval,
                 "time between status requests");
  cmd->run = [f](cli::Command& c, const cli::Args&) { return review_cmd::runReview(c, *f); };
  cmd->AddCommand(review_cmd::newReviewGetCommand());
  return cmd;
}

}  // namespace velmor::cmd
