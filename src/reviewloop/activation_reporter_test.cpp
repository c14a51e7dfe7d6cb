// The activation queue and its reporter against the stand-in's activate
// endpoint, on a real repository, with the reporter's clock stepped by
// the test.
#include "reviewloop/activation_reporter.h"

#include <sys/stat.h>

#include "git/root.h"
#include "reviewloop/loop_fixture.h"
#include "sourcesnapshot/manifest.h"
#include "watch/activation_queue.h"
#include "watch/activation_queue_json.h"
#include "watch/config_json.h"
#include "watch/installation_id.h"

namespace velmor::reviewloop {
namespace {

using looptest::loopWorld;
constexpr std::string_view kActivate = "/v2/installations/activate";

// A loop world with reporting switched on and a consent on disk that matches the runner's
// configuration. Time stands still unless a test moves the clock, so retry times can be compared
// exactly.
struct reportingWorld : loopWorld {
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();

  reportingWorld() {
    seed();
    // The lambda holds this object's address, so the world has to stay where it was built.
    runner.Now = [this] { return clock; };
    watch::Config& c = runner.Config;
    c.ActivationReporting = true;
    c.InstallationID = watch::EnsureInstallationID(runner.Root).value();
    c.InstallationAttemptID = watch::NewInstallationAttemptID().value();
    c.AccountKey = sourcesnapshot::Digest(runner.Token);
    c.ConsentedAt = base::Time::FromSys(clock);
    writeConsent();
  }
  // A pass compares this file with runner.Config, so a test that changes the configuration must
  // call this before its next pass or nothing is sent.
  void writeConsent() { ASSERT_TRUE(watch::Write(runner.Root + "/config.json", runner.Config)); }
  base::Time now() const { return base::Time::FromSys(clock); }

  void queue(std::string_view agent, std::string_view stage, const base::Environment& env) {
    watch::QueueLifecycle(base::Context::Background(), env, runner.Root, repo.root(), agent, stage, "", runner.Config,
                          now());
  }
  void queue(std::string_view agent, std::string_view stage) { queue(agent, stage, runner.Env); }

  // The path depends on the attempt ID now in runner.Config; once a test changes that ID, records
  // of the earlier attempt are no longer reached through here.
  std::string file(std::string_view agent, std::string_view stage) const {
    std::string id = git::RepositoryIdentity(base::Context::Background(), runner.Env, repo.root()).value();
    return watch::lifecycleFile(runner.Root, id, runner.Config.InstallationAttemptID, agent, stage);
  }
  watch::activationRecord record(std::string_view agent, std::string_view stage) const {
    watch::activationRecord r;
    EXPECT_TRUE(watch::Read(file(agent, stage), r));
    return r;
  }
  int pass() { return reportActivations(base::Context::Background(), runner, repo.root()); }
};

TEST(ActivationReporter, FailedSendIsRetriedFiveMinutesLaterAndMarkedSent) {
  reportingWorld w;
  w.repo.git({"remote", "add", "origin", "https://git.example.com/Org/Tool.git"});
  // The replies are used in order: the first send fails and the second succeeds.
  w.srv->Script("POST", std::string(kActivate), {standin::Reply::Status(503), standin::Reply::JSON(200, "{}")});
  w.queue("claude", watch::kStageApproved);

  // The pass returns 1 although the send failed, because it counts tries.
  EXPECT_EQ(w.pass(), 1);
  watch::activationRecord r = w.record("claude", watch::kStageApproved);
  EXPECT_FALSE(r.Sent);
  EXPECT_EQ(r.Attempts, 1);
  // The retry time is exact because the clock does not move during a pass.
  EXPECT_EQ(r.RetryAt, w.now().Add(std::chrono::minutes(5)));

  // At 4:59 the record is not yet due; one second later RetryAt equals the present time, which is
  // enough.
  w.clock += std::chrono::minutes(5) - std::chrono::seconds(1);
  EXPECT_EQ(w.pass(), 0) << "retried before its time";
  w.clock += std::chrono::seconds(1);
  EXPECT_EQ(w.pass(), 1);
  r = w.record("claude", watch::kStageApproved);
  EXPECT_TRUE(r.Sent);
  EXPECT_EQ(r.Attempts, 2);
  // An hour is far beyond the retry delay, so only the Sent flag can hold the event back here.
  w.clock += std::chrono::hours(1);
  EXPECT_EQ(w.pass(), 0) << "a sent event went again";

  auto sent = w.srv->Requests(kActivate);
  ASSERT_EQ(sent.size(), 2u);
  // Index 1 is the request that was accepted.
  base::JSON body = base::Parse(sent[1].Body).value();
  EXPECT_EQ(body["stage"], "approved");
  // The remote's scheme and its ".git" ending are gone, while the capitals in the path stay.
  EXPECT_EQ(body["repository"], "git.example.com/Org/Tool");
  EXPECT_EQ(body["agent"], "claude");
  EXPECT_EQ(body["client"], "claude-code");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["architecture"], "amd64");
  EXPECT_EQ(body["installationId"], w.runner.Config.InstallationID);
  EXPECT_EQ(body["attemptId"], w.runner.Config.InstallationAttemptID);
  EXPECT_FALSE(body.contains("reviewId"));
  EXPECT_FALSE(body.contains("skillRevision"));
  std::string at = body["occurredAt"];
  // YYYY-MM-DDTHH:MM:SSZ has 20 characters, so whole seconds in UTC are expected, with no
  // fraction.
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_TRUE(at.ends_with("Z")) << at;
}

// The fourth scripted reply would succeed, so a send too many would show both in the request count
// and in the Sent flag.
TEST(ActivationReporter, AnEventIsTriedThreeTimesAtMost) {
  reportingWorld w;
  w.srv->Script("POST", std::string(kActivate),
                {standin::Reply::Status(503), standin::Reply::Status(503), standin::Reply::Status(503),
                 standin::Reply::JSON(200, "{}")});
  w.queue("codex", watch::kStageActivated);
  // Passes run at 0, 5, 10, 15 and 20 minutes. The first three each send; the last two find three
  // attempts used up.
  for (int i = 0; i < 5; ++i) {
    (void)w.pass();
    w.clock += std::chrono::minutes(5);
  }
  EXPECT_EQ(w.srv->Requests(kActivate).size(), 3u);
  EXPECT_EQ(w.record("codex", watch::kStageActivated).Attempts, 3);
  EXPECT_FALSE(w.record("codex", watch::kStageActivated).Sent);
}

TEST(ActivationReporter, RepositoryIdentityClientAndSkillRevision) {
  reportingWorld w;
  const std::string id = w.runner.Config.InstallationID;
  std::string identity = git::RepositoryIdentity(base::Context::Background(), w.runner.Env, w.repo.root()).value();
  struct originCase {
    std::string remote;  // "" leaves no origin
    // The HTTPS and the SSH spelling of one remote must give the same name, with the host in lower
    // case. Without an origin the name is a digest over the installation ID and the repository
    // identity, so no local path appears in it.
    std::string want;
  } origins[] = {
      {"https://Git.Example.com/org/repo.git", "git.example.com/org/repo"},
      {"git@git.example.com:org/repo.git", "git.example.com/org/repo"},
      {"", "local/" + sourcesnapshot::Digest(watch::Key({id, identity}))},
  };
  for (const originCase& c : origins) {
    w.repo.git({"remote", "remove", "origin"}, true);
    if (!c.remote.empty()) w.repo.git({"remote", "add", "origin", c.remote});
    EXPECT_EQ(watch::activationRepository(base::Context::Background(), w.runner.Env, w.repo.root(), identity, id),
              c.want)
        << c.remote;
  }

  // The override names the desktop client only when it says exactly so.
  struct clientCase {
    std::string agent;
    std::optional<std::string> override;
    std::string want;
  } clients[] = {
      {"claude", "Codex Desktop", "claude-code"},
      {"codex", "Codex Desktop", "codex-desktop"},
      {"codex", "codex desktop", "codex-terminal"},
      {"codex", std::nullopt, "codex-terminal"},
  };
  for (const clientCase& c : clients) {
    // The variable is removed first, so a value inherited from the environment running the tests
    // cannot decide the unset case.
    base::Environment env = w.runner.Env.Without("CODEX_INTERNAL_ORIGINATOR_OVERRIDE");
    if (c.override) env = env.With("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", *c.override);
    EXPECT_EQ(watch::activationClient(c.agent, env), c.want) << c.agent << " " << c.override.value_or("(unset)");
  }
  // The queued event keeps the client of the process that queued it.
  w.queue("codex", watch::kStageApproved, w.runner.Env.With("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex Desktop"));
  EXPECT_EQ(w.record("codex", watch::kStageApproved).Event.Client, "codex-desktop");

  const std::string rev(40, 'a');
  w.repo.write(".claude/skills/velmor-review/SKILL.md", "---\nname: x\nrevision: " + rev + "\n---\n");
  // This has the right length but G is no hex digit, so the characters alone must cause the
  // refusal.
  w.repo.write(".agents/skills/velmor-review/SKILL.md", "revision: " + std::string(40, 'G') + "\n");
  EXPECT_EQ(watch::skillRevision(w.repo.root(), "claude"), rev);
  EXPECT_EQ(watch::skillRevision(w.repo.root(), "codex"), "") << "not 40 lower-case hex";
  // Checkout content: a link is not followed, a FIFO does not stall.
  std::filesystem::remove(w.repo.path(".claude/skills/velmor-review/SKILL.md"));
  w.repo.write("elsewhere.md", "revision: " + rev + "\n");
  // The target is relative to the link's directory: three levels up from
  // .claude/skills/velmor-review is the checkout root, where elsewhere.md holds a valid revision.
  // An empty result therefore means the link was refused, not that it led nowhere.
  w.repo.symlink("../../../elsewhere.md", ".claude/skills/velmor-review/SKILL.md");
  EXPECT_EQ(watch::skillRevision(w.repo.root(), "claude"), "");
  std::filesystem::remove(w.repo.path(".agents/skills/velmor-review/SKILL.md"));
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // such a read would hang the test.
  ASSERT_EQ(::mkfifo(w.repo.path(".agents/skills/velmor-review/SKILL.md").c_str(), 0600), 0);
  EXPECT_EQ(watch::skillRevision(w.repo.root(), "codex"), "");
}

TEST(ActivationReporter, QueueingKeepsAQueuedEventAndObeysTheConsent) {
  reportingWorld w;
  w.queue("claude", watch::kStageApproved);
  w.srv->Script("POST", std::string(kActivate), {standin::Reply::JSON(200, "{}")});
  ASSERT_EQ(w.pass(), 1);
  // Queued again for the same attempt: the sent record stays as it is.
  w.clock += std::chrono::minutes(1);
  w.queue("claude", watch::kStageApproved);
  // A record written afresh would be unsent, so the flag shows that the second queueing left the
  // first record in place.
  EXPECT_TRUE(w.record("claude", watch::kStageApproved).Sent);

  // Without reporting in the consent nothing is queued.
  watch::Config off = w.runner.Config;
  off.ActivationReporting = false;
  watch::QueueLifecycle(base::Context::Background(), w.runner.Env, w.runner.Root, w.repo.root(), "codex",
                        watch::kStageApproved, "", off, w.now());
  EXPECT_FALSE(std::filesystem::exists(w.file("codex", watch::kStageApproved)));

  // Paused, or a consent rewritten by a new setup: nothing is sent.
  w.queue("codex", watch::kStageActivated);
  // Only the presence of the marker matters to the reporter; its content is not read.
  testing::WriteFile(w.runner.Root + "/paused.json", "{}");
  EXPECT_EQ(w.pass(), 0);
  std::filesystem::remove(w.runner.Root + "/paused.json");
  // Only the file gets the new attempt ID. The runner keeps the old one, like a loop still running
  // while setup is done again.
  watch::Config newer = w.runner.Config;
  newer.InstallationAttemptID = watch::NewInstallationAttemptID().value();
  ASSERT_TRUE(watch::Write(w.runner.Root + "/config.json", newer));
  EXPECT_EQ(w.pass(), 0);
  w.writeConsent();
  // The two refused passes stopped before claiming anything, so the record has no retry delay and
  // goes out without the clock being moved.
  EXPECT_EQ(w.pass(), 1);
}

TEST(ActivationReporter, SixSendsAPassTheRestOnTheNextTick) {
  reportingWorld w;
  for (std::string_view agent : {"claude", "codex"}) {
    for (std::string_view stage : {watch::kStageApproved, watch::kStageActivated, watch::kStageFirstReview}) {
      w.queue(agent, stage);
    }
  }
  // A new setup run: two more events of the same account.
  w.runner.Config.InstallationAttemptID = watch::NewInstallationAttemptID().value();
  w.writeConsent();
  w.queue("claude", watch::kStageApproved);
  w.queue("codex", watch::kStageApproved);
  // An event of an agent the service does not count stays unsent.
  w.queue("gemini", watch::kStageApproved);

  // Holds the total number of requests seen after each pass, not the number sent by that pass.
  std::vector<std::size_t> seen;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Two agents times three stages make 6 events, and the new attempt adds 2. The first pass stops
  // at its limit of 6, the second sends the other 2, and the third finds nothing due, hence 6, 8,
  // 8.
  runActivationReporting(ctx, w.runner, w.repo.root(), [&](const base::Context&) -> base::Status {
    seen.push_back(w.srv->Requests(kActivate).size());
    w.clock += kActivationPassInterval;
    // The ticker still returns success after cancelling, so this also checks that the loop notices
    // the ended context by itself.
    if (seen.size() == 3) cancel();
    return base::Ok();
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{6, 8, 8}));
}

}  // namespace
}  // namespace velmor::reviewloop
