// The review wait through the built executable and the installed hook
// line: a watcher's feed (written here as the watcher writes it) turning
// ready while a Stop waits, the summary at Stop, the full handoff with the
// next tool call, and a turn over two repositories of which one is ready.
// The service readiness is asked of the stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "ferrowick/config_store.h"
#include "sourcesnapshot/manifest.h"
#include "standin/server.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/config_json.h"
#include "watch/feed_json.h"
#include "watch/records_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::watch_hook_wait_e2e {
namespace {

constexpr std::string_view kToken = "hook-wait-token";

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  // Both arms are made strings so that the conditional has one type; a quote turns into '\'' and
  // any other character stays as it is.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The hook is a process of its own with the system clock, so the records written for it carry real
// time too.
base::Time wallNow() { return base::Time::FromSys(std::chrono::system_clock::now()); }

class WatchHookWaitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = standin::StandIn::Start().value();
    api_ = srv_->BaseURL();
    configDir_ = home_ / "it's config";
    ASSERT_EQ(::mkdir(configDir_.c_str(), 0700), 0);
    std::string key = api_;
    // Appended as a character, because adding the literal "\0" would add nothing. The NUL
    // separates address and profile, so two different pairs cannot run together into the same key.
    key.push_back('\0');
    key += "default";
    state_ = configDir_ + "/watch/" + sourcesnapshot::Digest(key);
    for (auto* r : {&a_, &b_}) {
      r->write("a.txt", "one\n");
      r->commitAll();
    }
    rootA_ = std::filesystem::canonical(a_.root()).string();
    rootB_ = std::filesystem::canonical(b_.root()).string();
    ferrowick::ConfigStore store;
    store.Path = configDir_ + "/config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(api_, "default"),
                              {.Token = std::string(kToken)}));
    watch::Config cfg;
    cfg.Version = 1;
    cfg.API = api_;
    cfg.Profile = "default";
    // Digest of the token stored by SetAuth above, so that the approval belongs to the signed-in
    // account.
    cfg.AccountKey = sourcesnapshot::Digest(kToken);
    cfg.Directories = {rootA_, rootB_};
    cfg.ConsentedAt = base::Time::Unix(1'700'000'000);
    ASSERT_TRUE(watch::Write(state_ + "/config.json", cfg));
  }

  // The background watcher's heartbeat, fresh.
  void beat() const { ASSERT_TRUE(watch::Write(state_ + "/heartbeat.json", wallNow())); }

  // Refreshes the heartbeat before each event, so a slow test does not let the watcher look dead.
  // The answer is parsed, so a trailing newline makes no difference to the callers.
  base::JSON hook(const base::JSON& event) const {
    beat();
    const std::string line = "env VELMOR_CONFIG_DIR=" + shellQuote(configDir_) + " " + shellQuote(VELMOR_BIN) +
                             " --profile 'default' --api-url " + shellQuote(api_) + " watch hook --state " +
                             shellQuote(state_) + " --agent 'claude' 2>/dev/null || printf '{}'";
    base::Command c;
    c.argv = {"bash", "-c", line};
    c.env = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "TMPDIR=" + home_.path()};
    c.dir = home_.path();
    c.stdin_data = base::Write(event);
    // Has to outlast a Stop that waits for a review, or the run would be cut off in the middle of
    // the wait.
    c.timeout = std::chrono::seconds(60);
    auto r = base::Run(base::Context::Background(), c);
    EXPECT_TRUE(r) << r.error().message();
    // The null value returned on failure differs from the empty object, so a failed run cannot
    // pass where a test expects an empty answer.
    if (!r) return {};
    auto out = base::Parse(r->stdout_data);
    EXPECT_TRUE(out) << r->stdout_data;
    return out ? *out : base::JSON();
  }

  static base::JSON event(std::string_view name, const std::string& cwd, std::string_view toolID = {},
                          std::string_view tool = "Edit") {
    base::JSON e = base::JSON::object();
    e["hook_event_name"] = std::string(name);
    e["session_id"] = "sess";
    e["turn_id"] = "turn";
    e["cwd"] = cwd;
    // Events without a tool, such as Stop and UserPromptSubmit, leave the tool fields out
    // altogether.
    if (!toolID.empty()) {
      e["tool_name"] = std::string(tool);
      e["tool_use_id"] = std::string(toolID);
      e["tool_input"] = base::JSON::object();
    }
    return e;
  }

  // An edit of the agent in repo, played through PreToolUse and
  // PostToolUse; its hypotheses taken as given, as the watcher's reviews
  // of edits are after that exchange.
  std::string edit(testing::gitrepo::Repo& repo, const std::string& root, std::string_view id) const {
    // The hook must see the file before and after the write; the id in the new text makes each
    // edit's content its own.
    hook(event("PreToolUse", root, id));
    repo.write("a.txt", "one\nedited " + std::string(id) + "\n");
    hook(event("PostToolUse", root, id));
    watch::State s;
    EXPECT_TRUE(watch::Read(watch::StatePath(state_, root), s));
    EXPECT_FALSE(s.RequestedAt.IsZero());
    // The state is read, changed and written back whole, so the fields the hook stored survive. No
    // hook runs at this point, as hook() returns only after its process has ended.
    s.HypothesesSubmitted = true;
    s.InlineWaited = true;
    EXPECT_TRUE(watch::Write(watch::StatePath(state_, root), s));
    return s.Fingerprint;
  }

  // Writing again for the same repository replaces the feed, which is how a test moves a review
  // from analyzing to ready.
  void feed(const std::string& root, const std::string& fingerprint, std::string_view status, std::string reviewID,
            int leads) const {
    watch::Feed f;
    // Must match the session and turn that event() sends.
    f.Owner = {"sess", "turn"};
    f.Fingerprint = fingerprint;
    f.ReviewID = std::move(reviewID);
    // Uses the field, since the parameter has already been moved from.
    f.URL = srv_->BaseURL() + "/review/" + f.ReviewID;
    f.AssessmentStatus = std::string(status);
    for (int i = 0; i < leads; ++i) {
      f.Leads.push_back({std::string(64, static_cast<char>('a' + i)), "a.txt", 2, "Concern " + std::to_string(i),
                         "Check " + std::to_string(i)});
    }
    f.Updated = wallNow();
    ASSERT_TRUE(watch::Write(watch::FeedPath(state_, root), f));
  }

  watch::Turn turn() const {
    watch::Turn t;
    EXPECT_TRUE(watch::Read(watch::TurnPath(state_, "sess"), t));
    return t;
  }

  std::unique_ptr<standin::StandIn> srv_;
  testing::TempDir home_;
  testing::gitrepo::Repo a_, b_;
  std::string api_, configDir_, state_, rootA_, rootB_;
};

TEST_F(WatchHookWaitE2E, AStopWaitsForTheFeedAndTheNextToolCallGetsTheLeads) {
  hook(event("UserPromptSubmit", rootA_));
  const std::string fp = edit(a_, rootA_, "e1");
  // The leads are already in the feed, but its status still says analyzing, so the Stop has
  // something to wait for.
  feed(rootA_, fp, "analyzing", "rev-a", 2);

  // The watcher finishes while the Stop waits.
  std::thread watcher([&] {
    // The delay gives the Stop hook time to start and find the unfinished review before the status
    // changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    feed(rootA_, fp, "ready", "rev-a", 2);
  });
  base::JSON stop = hook(event("Stop", rootA_));
  // The thread uses this test's locals by reference and must end before they do; destroying an
  // unjoined thread would also end the program.
  watcher.join();
  const std::string url = srv_->BaseURL() + "/review/rev-a";
  EXPECT_EQ(stop["decision"], "block");
  // The Stop gives only the number of areas and the link; the concerns themselves follow with the
  // next tool call.
  EXPECT_EQ(stop["reason"], "Velmor reviewed the latest edit and found 2 areas to investigate before finishing. "
                            "[Velmor review](" + url + ")");
  EXPECT_GE(srv_->Requests("/healthz").size(), 1u);
  watch::Turn t = turn();
  // A fatal check, because the next line indexes the second entry. Numbers start at 1, so that
  // entry has number 2.
  ASSERT_EQ(t.Pending.size(), 2u);
  EXPECT_EQ(t.Pending[1].Number, 2);

  // A Read changes no file, yet it is enough to carry the handoff.
  base::JSON next = hook(event("PreToolUse", rootA_, "r1", "Read"));
  const std::string handoff = next["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_TRUE(handoff.starts_with("Repository: " + rootA_ + "\nInvestigate 2 Velmor areas silently")) << handoff;
  EXPECT_NE(handoff.find("\n1. Concern 0\na.txt:2\nCheck: Check 0\n"), std::string::npos) << handoff;
  EXPECT_NE(handoff.find("\n2. Concern 1\na.txt:2\nCheck: Check 1"), std::string::npos) << handoff;
  // The handoff is given once: a further tool call and a further Stop both get an empty answer.
  EXPECT_EQ(hook(event("PreToolUse", rootA_, "r2", "Read")), base::JSON::object());
  EXPECT_EQ(hook(event("Stop", rootA_)), base::JSON::object());
}

TEST_F(WatchHookWaitE2E, TwoRepositoriesOneReady) {
  hook(event("UserPromptSubmit", rootA_));
  const std::string fpA = edit(a_, rootA_, "e1");
  const std::string fpB = edit(b_, rootB_, "e2");
  // Both edits belong to one turn, which lists its repositories in the order they were edited.
  ASSERT_EQ(turn().Repositories, (std::vector<std::string>{rootA_, rootB_}));
  feed(rootA_, fpA, "analyzing", "rev-a", 1);
  feed(rootB_, fpB, "ready", "rev-b", 1);

  // The event names A's directory, but the ready review is B's. It is delivered without waiting
  // for A to finish.
  base::JSON stop = hook(event("Stop", rootA_));
  EXPECT_EQ(stop["decision"], "block");
  EXPECT_EQ(stop["reason"], "Velmor reviewed the latest edit and found 1 area to investigate before finishing. "
                            "[Velmor review](" + srv_->BaseURL() + "/review/rev-b)");
  watch::Turn t = turn();
  // Only rev-b is marked as delivered, which leaves rev-a free to be given by a later Stop.
  EXPECT_EQ(t.Delivered, std::vector<std::string>{"rev-b"});
  EXPECT_TRUE(t.ReviewContext.starts_with("Repository: " + rootB_ + "\n"));

  // A's review comes in later: the next Stop gives it, and then none.
  feed(rootA_, fpA, "ready", "rev-a", 1);
  stop = hook(event("Stop", rootA_));
  EXPECT_EQ(stop["reason"], "Velmor reviewed the latest edit and found 1 area to investigate before finishing. "
                            "[Velmor review](" + srv_->BaseURL() + "/review/rev-a)");
  const watch::Turn after = turn();
  ASSERT_FALSE(after.Pending.empty());
  // Numbering runs on through the turn: B's single lead took 1, so A's single lead gets 2 instead
  // of starting again.
  EXPECT_EQ(after.Pending.back().Number, 2);
  // Both reviews have been delivered by now, so nothing is left to hold the turn open.
  EXPECT_EQ(hook(event("Stop", rootA_)), base::JSON::object());
}

}  // namespace
}  // namespace velmor::watch_hook_wait_e2e
