// The review wait, the lead handoff and the Stop, on a real checkout with
// the watcher's records written by the test and the clock stepped by the
// handler's own pauses: every poll is counted, none sleeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "hooks/hook_fixture.h"
#include "hooks/lead_responses.h"
#include "hooks/readiness.h"
#include "hooks/review_texts.h"
#include "hooks/stop.h"
#include "paths/paths.h"
#include "reviewloop/messages.h"
#include "reviewloop/review_capture.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/feed_json.h"
#include "watch/watch_paths.h"

namespace velmor::hooks {
namespace {

using testfixture::HookFixture;

// Session and turn that the records below belong to; a case that needs a foreign owner writes its
// own, such as {"other", "t9"}.
const watch::Owner kOwner{"s", "t1"};
constexpr std::string_view kURL = "https://review.test/r/7";

watch::Lead lead(int i) {
  return watch::Lead{std::string(64, static_cast<char>('a' + i)), "a.txt", i + 1, "concern " + std::to_string(i),
                     "check " + std::to_string(i)};
}

// More pauses than a hook's 31 s give its waits.
constexpr int kMaxPauses = 31'000 / 200 + 1;

// The checkout edited and requested for review by kOwner, a live watcher,
// and a stepped clock whose pauses the test can watch.
struct waitWorld : HookFixture {
  // Digest of the edited root checkout. A feed carrying it counts as a review of the latest edit;
  // any other fingerprint stands for an earlier snapshot.
  std::string digest;
  int sleeps = 0;
  int readyCalls = 0;
  bool serviceReady = true;
  // Runs at the end of a pause, after the clock and heartbeat have moved, with the number of
  // pauses so far. A test uses it to change the watcher's records in the middle of a wait.
  std::function<void(int)> onSleep;

  waitWorld() {
    // The handoff names the program's own command line for answers.
    runtimeversion::setInvokedAs("/opt/velmor");
    // The edit must come before the digest is taken, or the request and the feeds would describe a
    // tree without it.
    repo.write("a.txt", "one\nedited\n");
    digest = reviewloop::reviewSnapshotDigest(base::Context::Background(), opts.env, dir, root).value();
    beat();
    // Counts how often the service is asked, so that tests can tell a real check from one the wait
    // was able to leave out.
    opts.ready = [this](const base::Context&) {
      ++readyCalls;
      return serviceReady;
    };
    // Stands in for time passing: a granted pause moves the clock by 200 ms and returns at once.
    // The first expectation also holds the wait to its poll interval.
    opts.sleep = [this](const base::Context&, std::chrono::nanoseconds d) -> base::Status {
      EXPECT_EQ(d, std::chrono::milliseconds(200));
      // The stepped clock never runs out: a wait that should have ended
      // would otherwise spin for good.
      if (sleeps >= kMaxPauses) {
        ADD_FAILURE() << "the review wait outlived a hook's whole budget of pauses";
        return base::Fail(base::ErrCanceled());
      }
      ++sleeps;
      Advance(d);
      // The heartbeat has to follow the clock. After 25 pauses it would be 5 s old, which the
      // stale heartbeat case below shows is enough to end a wait.
      beat();
      if (onSleep) onSleep(sleeps);
      return base::Ok();
    };
    // Request and turn record are both needed before a Stop: one says that kOwner asked for this
    // tree's review, the other lists the repositories the turn touched.
    request(root);
    watch::Turn t;
    t.Owner = kOwner;
    // The number the next lead will get, so a test that leaves it alone sees its first lead as 1.
    t.Next = 1;
    t.Repositories = {root};
    EXPECT_TRUE(watch::Write(watch::TurnPath(dir, "s"), t));
  }

  void beat() { ASSERT_TRUE(watch::Write(paths::Join({dir, std::string(watch::kHeartbeatFile)}), clock)); }

  // Writes the state as if kOwner had just asked for a review of the repository. Without a
  // fingerprint it takes the digest of the checkout as it is now, so edits belong before the call.
  void request(const std::string& repository, std::string fingerprint = {}) {
    if (fingerprint.empty()) {
      fingerprint = reviewloop::reviewSnapshotDigest(base::Context::Background(), opts.env, dir, repository).value();
    }
    watch::State s;
    s.Owner = kOwner;
    s.Fingerprint = fingerprint;
    s.RequestedAt = clock;
    s.HypothesesSubmitted = true;
    // An empty map, not an absent one: the tests insert through *s.Active, and finish() returns
    // early when there is no map.
    s.Active.emplace();
    ASSERT_TRUE(watch::Write(watch::StatePath(dir, repository), s));
  }

  // Builds a feed dated at the current stepped clock. The default fingerprint is that of the root
  // checkout, so a feed for another repository has to pass its own.
  watch::Feed feed(std::string_view status, std::vector<watch::Lead> leads = {}, std::string reviewID = "rev-1",
                   std::string fingerprint = {}) {
    watch::Feed f;
    f.Owner = kOwner;
    f.Fingerprint = fingerprint.empty() ? digest : std::move(fingerprint);
    f.ReviewID = std::move(reviewID);
    f.URL = std::string(kURL);
    f.AssessmentStatus = std::string(status);
    f.Leads = std::move(leads);
    f.Updated = clock;
    return f;
  }
  // An empty repository means the root checkout. Publishing again replaces the earlier feed, which
  // is how a test moves a review from analyzing to ready.
  void publish(const watch::Feed& f, const std::string& repository = {}) {
    ASSERT_TRUE(watch::Write(watch::FeedPath(dir, repository.empty() ? root : repository), f));
  }

  // Runs a whole Stop through the hook's entry point and returns its parsed output; an empty
  // object means that the Stop passes without a decision.
  base::JSON stop(const base::Context& ctx = base::Context::Background()) {
    base::JSON e = Event("Stop", "s");
    e["cwd"] = root;
    return base::Parse(hookWithRepositories(ctx, dir, base::Write(e), opts)).value();
  }
  // Empty when the output gives no reason, so comparing with a summary also fails if the Stop
  // passed. A reason must come with the decision "block".
  static std::string reason(const base::JSON& out) {
    if (!out.contains("reason")) return {};
    EXPECT_EQ(out["decision"], "block");
    return out["reason"].get<std::string>();
  }
};

// Follows one review through its whole delivery: the Stop blocks with a short summary and stores
// the full handoff, the next PreToolUse gives that text out, and later events stay silent.
TEST(ReviewWait, StopBlocksWithTheSummaryAndTheNextToolCallGetsTheHandoffOnce) {
  waitWorld w;
  watch::Turn t = w.Turn("s");
  // Starting at 4 shows that numbering continues from the turn record: three leads become 4, 5 and
  // 6, and Next ends at 7.
  t.Next = 4;
  ASSERT_TRUE(watch::Write(watch::TurnPath(w.dir, "s"), t));
  w.publish(w.feed(watch::kFeedReady, {lead(0), lead(1), lead(2)}));

  EXPECT_EQ(waitWorld::reason(w.stop()),
            "Velmor reviewed the latest edit and found 3 areas to investigate before finishing. "
            "[Velmor review](https://review.test/r/7)");
  // The feed was ready at the first poll, so no pause was due.
  EXPECT_EQ(w.sleeps, 0);
  t = w.Turn("s");
  ASSERT_EQ(t.Pending.size(), 3u);
  EXPECT_EQ(t.Pending[0].Number, 4);
  EXPECT_EQ(t.Pending[2].Number, 6);
  EXPECT_EQ(t.Pending[1].Lead, lead(1));
  EXPECT_EQ(t.Pending[1].ReviewID, "rev-1");
  EXPECT_EQ(t.Next, 7);
  // The delivered review's ID is what the record keeps of it; the second Stop below finds the same
  // feed and passes.
  EXPECT_EQ(t.Delivered, std::vector<std::string>{"rev-1"});
  EXPECT_EQ(t.ResponseToken.size(), 26u);
  // The last lead's line ends before the answer instructions, which open
  // with a line feed of their own; the stored context is trimmed.
  const std::string handoff = base::TrimSpace(
      "Repository: " + w.root + "\n" + handoffOpening(3, kURL, false) +
      "\n4. concern 0\na.txt:1\nCheck: check 0\n\n5. concern 1\na.txt:2\nCheck: check 1\n"
      "\n6. concern 2\na.txt:3\nCheck: check 2\n" +
      responseInstructions(w.dir, w.opts.env, w.opts.config, t).value());
  EXPECT_EQ(t.ReviewContext, handoff);
  EXPECT_EQ(t.ReviewContinuation, reviewSummary(kLatestEdit, 3, kURL, false));

  base::JSON pre = base::Parse(w.Run(HookFixture::Tool("PreToolUse", "s", "Read", "r1", w.root))).value();
  EXPECT_EQ(pre["hookSpecificOutput"]["additionalContext"], handoff);
  EXPECT_EQ(w.Run(HookFixture::Tool("PreToolUse", "s", "Read", "r2", w.root)), "{}\n");
  // Nothing new: the second Stop passes, and the leads are not numbered again.
  EXPECT_EQ(w.stop(), base::JSON::object());
  EXPECT_EQ(w.Turn("s").Next, 7);
}

// Fixes the wording for both snapshots. One lead gives "1 area", two give "2 areas", and a final
// true adds the caveat, which reads differently when there are no leads to look into.
TEST(ReviewWait, SummariesAndHandoffsByLeadCountAndSnapshot) {
  EXPECT_EQ(reviewSummary(kLatestEdit, 1, "u", false),
            "Velmor reviewed the latest edit and found 1 area to investigate before finishing. [Velmor review](u)");
  EXPECT_EQ(reviewSummary(kEarlierSnapshot, 2, "u", true),
            "Velmor reviewed the earlier snapshot from this turn and found 2 areas to investigate before finishing. "
            "[Velmor review](u) This review covers an earlier snapshot.");
  EXPECT_EQ(reviewSummary(kEarlierSnapshot, 0, "u", true),
            "Velmor reviewed the earlier snapshot from this turn and raised no issues. [Velmor review](u) The current "
            "changes have not been verified by this review.");
  EXPECT_EQ(handoffWithoutLeads(kLatestEdit, "u", false),
            "Velmor completed the assessment of the latest edit: no areas to check. It is no longer pending. Briefly "
            "say 'Velmor reviewed these changes and raised no issues.' Include [Velmor review](u) once in your final "
            "answer; preserve the full URL. Do not repeat this internal handoff or claim the absence of all bugs.");
  EXPECT_TRUE(handoffOpening(2, "u", true).starts_with(std::string(kOutdatedCaveat) + "Investigate 2 Velmor areas"));
  EXPECT_TRUE(handoffOpening(1, "u", false).ends_with(kClosingGuidance));
}

TEST(ReviewWait, StopPollsEveryStepUntilTheFeedIsReady) {
  waitWorld w;
  w.publish(w.feed(watch::kFeedAnalyzing));
  // The feed turns ready during the fifth pause, so the poll right after it must end the wait:
  // five pauses, one second on the stepped clock.
  w.onSleep = [&](int n) {
    if (n == 5) w.publish(w.feed(watch::kFeedReady));
  };
  EXPECT_EQ(waitWorld::reason(w.stop()),
            "Velmor reviewed the latest edit and raised no issues. [Velmor review](https://review.test/r/7)");
  EXPECT_EQ(w.sleeps, 5);
  // A review in progress for this request shows the service answers: only
  // the Stop's own check asked.
  EXPECT_EQ(w.readyCalls, 1);
  // Without leads the handoff is the context of the next tool call, and
  // nothing is pending.
  EXPECT_EQ(w.Turn("s").Delivered, std::vector<std::string>{"rev-1"});
  EXPECT_TRUE(w.Turn("s").Pending.empty());
}

// No feed is published here, so nothing shows that the service is at work and the wait has to keep
// asking it.
TEST(ReviewWait, ReadinessIsAskedAgainEveryTwoSecondsOfPolling) {
  waitWorld w;
  // The init-capture copies the fixture's pause before the assignment replaces it, so inner still
  // counts and moves the clock, and the wrapper does not call itself.
  w.opts.sleep = [&, inner = w.opts.sleep](const base::Context& c, std::chrono::nanoseconds d) -> base::Status {
    (void)inner(c, d);
    // Ends the wait at 5 s, after the recheck at 4 s and before one at 6 s. Ten pauses make up
    // each two-second step.
    if (w.sleeps == 25) return base::Fail(base::ErrCanceled());
    return base::Ok();
  };
  EXPECT_EQ(w.stop(), base::JSON::object());
  // The Stop's check, then the polls at 0, 2 and 4 seconds.
  EXPECT_EQ(w.readyCalls, 4);
  EXPECT_EQ(w.sleeps, 25);
}

// Each case breaks one condition of the wait. The analyzing feed would otherwise keep the Stop
// polling, so zero pauses shows that the broken condition ended it.
TEST(ReviewWait, EndsAtOnceWithoutAWatcherAServiceOrItsRequest) {
  struct Case {
    const char* name;
    std::function<void(waitWorld&)> arrange;
  } cases[] = {
      {"stale heartbeat", [](waitWorld& w) { w.Advance(std::chrono::seconds(5)); }},
      {"service not ready", [](waitWorld& w) { w.serviceReady = false; }},
      {"another owner's request",
       [](waitWorld& w) {
         watch::State s = w.State();
         s.Owner = {"other", "t9"};
         ASSERT_TRUE(watch::Write(watch::StatePath(w.dir, w.root), s));
       }},
      {"a call of another session in flight",
       [](waitWorld& w) {
         // finish() drops only the unfinished calls of the stopping owner, so this foreign one is
         // still in the state when the wait looks at it.
         watch::State s = w.State();
         (*s.Active)["x"] = watch::Operation{.Owner = {"other", "t9"}, .Before = w.digest, .Started = w.clock};
         ASSERT_TRUE(watch::Write(watch::StatePath(w.dir, w.root), s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waitWorld w;
    w.publish(w.feed(watch::kFeedAnalyzing));
    // Runs after the feed is published, so the arranged change is the last thing to happen before
    // the Stop.
    c.arrange(w);
    EXPECT_EQ(w.stop(), base::JSON::object());
    EXPECT_EQ(w.sleeps, 0);
  }
}

// The review never becomes ready and only the context ends the wait. Real pauses are needed
// because the deadline is measured on the real clock, which the stepped one does not move.
TEST(ReviewWait, TheDeadlineEndsTheWaitAndMarksTheServiceNotReady) {
  waitWorld w;
  w.publish(w.feed(watch::kFeedAnalyzing));
  // Here the pauses are real: the deadline is the context's own.
  w.opts.sleep = [&](const base::Context& c, std::chrono::nanoseconds d) -> base::Status {
    // Never a pause that would end after the deadline.
    EXPECT_TRUE(c.Deadline());
    if (c.Deadline()) {
      // The hook worked out the pause slightly earlier than this check reads the clock; the 5 ms
      // allow for the time in between.
      EXPECT_LE(base::Clock::now() + d, *c.Deadline() + std::chrono::milliseconds(5));
    }
    EXPECT_LE(d, std::chrono::milliseconds(200));
    ++w.sleeps;
    // The status is passed on, so a pause cut short by the context reaches the wait as a failure.
    // The stepped clock and heartbeat still move, which keeps the watcher alive throughout.
    base::Status slept = c.Sleep(d);
    w.Advance(d);
    w.beat();
    return slept;
  };
  // Long enough that a loaded, sanitized run still reaches its first pause
  // before the deadline.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  EXPECT_EQ(w.stop(ctx), base::JSON::object());
  cancel();
  EXPECT_GE(w.sleeps, 1);
  // The ready callback answers true throughout this test, so the cached false comes from the wait
  // that ran out and not from the service's answer.
  cachedReadiness cached = cachedHookReadiness(w.dir, w.opts.config, w.clock);
  EXPECT_TRUE(cached.valid);
  EXPECT_FALSE(cached.ready);
}

TEST(ReviewWait, UnavailableAssessmentWhoseFullReviewCompleted) {
  waitWorld w;
  watch::Feed f = w.feed(watch::kFeedUnavailable);
  f.FailureCode = "scrutin_timeout";
  f.FullReviewStatus = "completed";
  w.publish(f);
  // The expected text comes from the message function itself: the test fixes where the message
  // goes, not its wording. The reason and the continuation carry it plain, the stored context with
  // the addendum.
  const std::string message = reviewloop::reviewProgressMessage(f);
  EXPECT_EQ(waitWorld::reason(w.stop()), message);
  watch::Turn t = w.Turn("s");
  EXPECT_EQ(t.ReviewContext, message + std::string(kProgressAddendum));
  EXPECT_EQ(t.ReviewContinuation, message);
  EXPECT_EQ(w.stop(), base::JSON::object());
}

TEST(ReviewWait, AnEarlierReviewOfThisTurnWhoseTreeTheCheckoutLeft) {
  waitWorld w;
  watch::Feed f = w.feed(watch::kFeedReady, {lead(0)});
  // Matches neither the digest nor the requested fingerprint, so the review can only be reported
  // as one of an earlier snapshot, with the caveat ahead of the leads.
  f.Fingerprint = "older";
  f.BaseRef = "HEAD";
  f.TargetTreeHash = "0000000000000000000000000000000000000000";
  w.publish(f);
  EXPECT_EQ(waitWorld::reason(w.stop()), reviewSummary(kEarlierSnapshot, 1, kURL, true));
  EXPECT_TRUE(w.Turn("s").ReviewContext.starts_with("Repository: " + w.root + "\n" + std::string(kOutdatedCaveat)));
}

TEST(ReviewWait, OnePostToolUsePerRequestWaitsAndHandsOffTheLeads) {
  waitWorld w;
  // Runs a tool call's two events under one ID and returns only the PostToolUse output; whatever
  // the PreToolUse gave out is dropped.
  auto call = [&](std::string_view id) {
    w.Run(HookFixture::Tool("PreToolUse", "s", "Read", id, w.root));
    return w.Run(HookFixture::Tool("PostToolUse", "s", "Read", id, w.root));
  };
  // Still analysing: the call that claims the wait returns at once.
  w.publish(w.feed(watch::kFeedAnalyzing));
  EXPECT_EQ(call("r0").find("Investigate"), std::string::npos);
  EXPECT_EQ(w.sleeps, 0);
  // The claim is stored in the state even though the review was not ready.
  EXPECT_TRUE(w.State().InlineWaited);

  // Ready: the next call hands the leads off without waiting.
  w.publish(w.feed(watch::kFeedReady, {lead(0)}));
  base::JSON first = base::Parse(call("r1")).value();
  std::string text = first["hookSpecificOutput"]["additionalContext"].get<std::string>();
  // Unlike the context stored by a Stop, this text opens directly with the handoff and has no
  // "Repository:" line before it.
  EXPECT_TRUE(text.starts_with(handoffOpening(1, kURL, false))) << text;
  EXPECT_NE(text.find("\n1. concern 0\na.txt:1\nCheck: check 0\n"), std::string::npos);
  // The leads went out in this very response. A stored copy would be handed over a second time by
  // the next PreToolUse.
  EXPECT_TRUE(w.Turn("s").ReviewContext.empty());
  EXPECT_EQ(w.Turn("s").Pending.size(), 1u);
  // The next call of the same request neither waits nor hands off again.
  EXPECT_EQ(call("r2").find("Investigate"), std::string::npos);
  EXPECT_EQ(w.Turn("s").Pending.size(), 1u);
}

// The most a feed may carry: ten leads whose concern and check hold 4000
// bytes each. The handoff keeps every one whole; its size is reported.
TEST(ReviewWait, TheLongestHandoffIsGivenWhole) {
  waitWorld w;
  std::vector<watch::Lead> leads;
  for (int i = 0; i < 10; ++i) {
    watch::Lead l = lead(i);
    // 3999 letters and a closing mark make 4000 bytes. The mark shows that the end of the text
    // survived, and the changing letter tells the leads apart.
    l.Concern = std::string(3999, static_cast<char>('A' + i)) + "!";
    l.Check = std::string(3999, static_cast<char>('a' + i)) + "?";
    leads.push_back(std::move(l));
  }
  w.publish(w.feed(watch::kFeedReady, leads));
  EXPECT_EQ(waitWorld::reason(w.stop()), reviewSummary(kLatestEdit, 10, kURL, false));
  const std::string context = w.Turn("s").ReviewContext;
  for (int i = 0; i < 10; ++i) {
    // Numbers start at 1 because the turn's Next does. The last character of each lead's text is
    // left out of the comparison, so the match does not rest on how the text ends.
    EXPECT_NE(context.find(leadLine(i + 1, leads[i]).substr(0, leadLine(i + 1, leads[i]).size() - 1)), std::string::npos);
  }
  base::JSON pre = base::Parse(w.Run(HookFixture::Tool("PreToolUse", "s", "Read", "r1", w.root))).value();
  const std::string given = pre["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_EQ(given, context);
  ::testing::Test::RecordProperty("handoff_bytes", static_cast<int>(given.size()));
  std::printf("longest handoff: %zu bytes\n", given.size());
}

// Uses the plain fixture, without an edit or a request. With nothing to capture, allChangesStop
// ends silently, and the absent state file shows that no review was queued.
TEST(StopAllChanges, ACheckoutEqualToItsBasePassesSilently) {
  HookFixture f;
  f.opts.config.AllChanges = true;
  base::JSON stop = HookFixture::Event("Stop", "s");
  stop["cwd"] = f.root;
  EXPECT_EQ(f.Run(stop), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(watch::StatePath(f.dir, f.root)));
}

// Calls finish() directly, once with the checkout still at the recorded digest and once with
// "before" recorded, which the current digest no longer matches.
TEST(StopFinish, UnfinishedCallsAreDroppedAndAChangeUnderThemIsAmbiguous) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    waitWorld w;
    watch::State s = w.State();
    s.Fingerprint = changed ? "before" : w.digest;
    (*s.Active)["e1"] = watch::Operation{
        .Owner = kOwner, .Before = changed ? "before" : w.digest, .Started = w.clock, .Attributable = true};
    (*s.Active)["done"] =
        watch::Operation{.Owner = kOwner, .Before = "x", .Started = w.clock, .Attributable = true, .CompletedAt = w.clock};
    ASSERT_TRUE(watch::Write(watch::StatePath(w.dir, w.root), s));
    finish(base::Context::Background(), w.opts.env, w.dir, w.root, kOwner);
    s = w.State();
    // "done" stays although its Before also differs from the digest: a call with a completion time
    // is not unfinished.
    EXPECT_EQ(s.Active->size(), 1u);
    EXPECT_TRUE(s.Active->contains("done"));
    EXPECT_EQ(s.Ambiguous, changed);
    if (changed) {
      ASSERT_TRUE(s.Conflict);
      EXPECT_EQ(s.Conflict->Reason, watch::kConflictInterruptedContentChange);
      EXPECT_EQ(s.Conflict->ToolID, "e1");
      // An interrupted call has no second party, so the conflict names the call's own owner.
      EXPECT_EQ(s.Conflict->OtherOwner, kOwner);
    }
  }
}

TEST(StopFanOut, ReadyRepositoriesFirstAndNoneAfterAReason) {
  waitWorld w;
  testing::gitrepo::Repo second;
  second.write("b.txt", "b\n");
  second.commitAll();
  second.write("b.txt", "b\nedited\n");
  const std::string other = std::filesystem::canonical(second.root()).string();
  // stopFanOut leaves out a repository that watch::Allowed refuses under this config.
  w.opts.config.Directories.push_back(other);
  w.request(other);
  watch::Turn t = w.Turn("s");
  // The root comes first in the turn, so a result from the second repository shows that readiness
  // overrides the turn's order.
  t.Repositories = {w.root, other};
  ASSERT_TRUE(watch::Write(watch::TurnPath(w.dir, "s"), t));

  // Read back for its fingerprint: feed() would otherwise fill in the root's digest, which does
  // not describe this checkout.
  watch::State otherState;
  ASSERT_TRUE(watch::Read(watch::StatePath(w.dir, other), otherState));
  // The first repository is still being reviewed; the second is ready.
  w.publish(w.feed(watch::kFeedAnalyzing));
  w.publish(w.feed(watch::kFeedReady, {lead(0)}, "rev-2", otherState.Fingerprint), other);

  EXPECT_EQ(waitWorld::reason(w.stop()), reviewSummary(kLatestEdit, 1, kURL, false));
  // The repository still under review was not waited for.
  EXPECT_EQ(w.sleeps, 0);
  EXPECT_EQ(w.Diagnostic("s", "Stop").Status, "checked turn repositories");
  EXPECT_TRUE(w.Turn("s").ReviewContext.starts_with("Repository: " + other + "\n"));

  // Both ready: both summaries, a blank line between.
  w.publish(w.feed(watch::kFeedReady, {}, "rev-3"));
  w.publish(w.feed(watch::kFeedReady, {lead(1), lead(2)}, "rev-4", otherState.Fingerprint), other);
  EXPECT_EQ(waitWorld::reason(w.stop()), reviewSummary(kLatestEdit, 0, kURL, false) + "\n\n" +
                                             reviewSummary(kLatestEdit, 2, kURL, false));
  EXPECT_EQ(w.stop(), base::JSON::object());
}

}  // namespace
}  // namespace velmor::hooks
