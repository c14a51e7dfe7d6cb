/*
 * Exercises the reset from planning to printed output against real files and locks in temporary
 * directories. The fixture prepares a store with two tasks; tests add entries whose actions look
 * at the store while the run holds it, then check that markers and locks are gone afterwards.
 * Child processes stand for rival lock holders, a killed reset and a live watcher, each announcing
 * itself with one byte before the test goes on. The output and installer-hook tests need no store
 * and work on plans built by hand.
 */
#include "onboardreset/run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "onboardreset/discover_tasks.h"
#include "onboardreset/kept_handlers.h"
#include "onboardreset/run_output.h"
#include "publock/publock.h"
#include "support/child_body.h"
#include "support/tempdir.h"
#include "watch/watch_paths.h"

namespace velmor::onboardreset {
namespace run_test {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The two names sort in this order, so the run locks A before B. A test that blocks B therefore
// also covers the release of a lock already taken.
const std::string kHandleA(48, 'a');
const std::string kHandleB(48, 'b');
// An upper bound for waiting on a child process, not a delay; a healthy child answers much sooner.
constexpr auto kPatience = std::chrono::seconds(30);

bool exists(const std::string& p) { return static_cast<bool>(base::Lstat(p)); }

// An entry as discovery would leave it, found and with an action, so that the run will pick it up.
// The detail matches the text Plan::Remove uses.
Entry planned(std::string kind, std::string path, Action apply) {
  return Entry{.kind = std::move(kind), .path = std::move(path), .detail = "remove Velmor file",
               .status = std::string(kStatusFound), .apply = std::move(apply)};
}

// Blocks until the child has written its one expected byte, which shows it has reached the state
// the test needs, such as holding a lock. Without this wait the reset could run before the child
// is ready. A child that cannot be started fails the test and comes back as an empty Child.
base::Child startChild(const std::string& body, std::vector<std::string> args, char expect) {
  auto c = base::Child::Start(base::Context::Background(), testing::ChildBodyOptions(body, std::move(args)));
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto said = c->ReadSome(ctx, base::Stream::kStdout, 1);
  EXPECT_TRUE(said && *said == std::string(1, expect)) << body << " did not start";
  return std::move(*c);
}

// Waiting for the exit keeps later checks from racing a process that is still dying. The signal is
// checked too: a child that had ended by itself would mean the test had not interrupted anything.
void killAndReap(base::Child& c) {
  c.Kill();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto exit = c.Wait(ctx);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
}

// The store exists before each test, so RunReset goes through the whole preparation instead of
// skipping the state directory.
class ResetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(managed::Store{.root = store}.Init());
    ASSERT_TRUE(base::MkdirAll(store + "/tasks", 0700));
    WriteFile(store + "/tasks/" + kHandleA + ".json", "{}");
    WriteFile(store + "/tasks/" + kHandleB + ".json", "{}");
    plan.states.insert(state);
  }

  // Whether nothing of the run is left: no marker and no lock held.
  void expectReleased() {
    EXPECT_FALSE(exists(store + "/reset-in-progress"));
    EXPECT_TRUE(managed::TryLock(store, managed::kResetLock));
    EXPECT_TRUE(managed::Store{.root = store}.Lock(kHandleA));
  }

  // tmp must stay declared before state and store, whose initialisers use it; members are
  // initialised in declaration order.
  TempDir tmp;
  std::string state = tmp / "conf";
  std::string store = tmp / "conf/managed";
  Plan plan;
};

// The checks on the held store run inside the actions, because marker and locks exist only while
// RunReset is working.
TEST_F(ResetRun, HoldsStoreAndVoidsOlderGrantsWhileWatchersStopFirst) {
  std::vector<std::string> order;
  auto observe = [&](const std::string& name) -> Action {
    // name is copied because the action outlives the parameter; order and the fixture are captured
    // by reference and outlive the run.
    return [&, name](const base::Context&) -> base::Status {
      order.push_back(name);
      EXPECT_EQ(ReadFile(store + "/reset-in-progress"), "true");
      // The clock given below is 1797000001 s and 500000000 ns after the epoch, which is 14:40:01
      // and a half on that day in UTC; the fraction is written as ".5" without trailing zeros.
      EXPECT_EQ(ReadFile(store + "/reset.json"), R"("2026-12-11T14:40:01.5Z")");
      auto refused = managed::OpenStoreAt(store);
      EXPECT_TRUE(!refused && refused.error().Is(managed::ErrResetInProgress()));
      // B is the last task to be locked, so finding it busy shows that preparation went through
      // the whole list.
      auto task = managed::Store{.root = store}.Lock(kHandleB);
      EXPECT_TRUE(!task && publock::Busy(task.error()));
      return base::Ok();
    };
  };
  // The hooks entry is added before the watcher on purpose: the expected order below can only come
  // from the separate watcher pass, not from the order of the plan.
  plan.Add(planned("hooks", "/settings.json", observe("hooks")));
  plan.Problem("skill", "/custom/SKILL.md", "custom Velmor skill preserved; remove manually if desired");
  plan.Add(planned("watcher", tmp / "conf/watch/p", observe("watcher")));
  plan.Add(Entry{.kind = "Codex", .path = "/home/.codex", .detail = "installation discovered; credentials preserved",
                 .status = std::string(kStatusFound)});

  RunReset(base::Context::Background(), plan, {.now = [] { return base::Time::Unix(1797000001, 500000000); }});

  EXPECT_EQ(order, (std::vector<std::string>{"watcher", "hooks"}));
  EXPECT_EQ(plan.entries[0].status, kStatusCleared);
  EXPECT_EQ(plan.entries[1].status, kStatusManual);
  EXPECT_EQ(plan.entries[2].status, kStatusCleared);
  // Entries without an action keep the status they came with, here "found" and above it the manual
  // one.
  EXPECT_EQ(plan.entries[3].status, kStatusFound);
  expectReleased();
  // Releasing the hold removes the marker but leaves the reset time, which has to outlast the run
  // to void older grants.
  auto cutoff = managed::ResetCutoff(store);
  ASSERT_TRUE(cutoff);
  EXPECT_EQ(*cutoff, base::Time::Unix(1797000001, 500000000));
}

// Each case stops the preparation at a different point: at the reset lock, at the second task
// lock, and at a file name that cannot be locked. "notes.json" sorts after both handles, so in the
// last case both task locks are already held when the refusal comes.
TEST_F(ResetRun, PreparationRefusalEndsTheRunBeforeAnyChange) {
  struct refusal {
    std::string name;
    std::string holder_lock;  // held by another process; empty: none
    std::string odd_task;     // a task file name that is no handle
    std::string kind;
    std::string path;
  };
  const std::vector<refusal> cases = {
      {"another reset", "onboarding-reset", "", "reset lock", store},
      {"a task command", "task-" + kHandleB, "", "active task", store + "/tasks/" + kHandleB + ".json"},
      {"a name that is no handle", "", "notes.json", "active task", store + "/tasks/notes.json"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan for each case, since the problem entry added by one run would upset the entry
    // count of the next.
    Plan p;
    p.states.insert(state);
    bool applied = false;
    p.Add(planned("hooks", "/settings.json", [&](const base::Context&) -> base::Status {
      applied = true;
      return base::Ok();
    }));
    if (!c.odd_task.empty()) WriteFile(store + "/tasks/" + c.odd_task, "{}");
    base::Child holder;
    if (!c.holder_lock.empty()) holder = startChild("reset-lock-holder", {store, c.holder_lock}, 'L');

    RunReset(base::Context::Background(), p);

    EXPECT_FALSE(applied);
    // The planned entry, still "found", plus the one problem that reports the refusal.
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0].status, kStatusFound);
    EXPECT_EQ(p.entries[1].kind, c.kind);
    EXPECT_EQ(p.entries[1].path, c.path);
    EXPECT_EQ(p.entries[1].status, kStatusManual);
    EXPECT_FALSE(p.entries[1].error.empty());
    EXPECT_TRUE(Incomplete(p));
    // The reset time is the last thing Prepare writes, so a refusal at a lock leaves no cutoff and
    // grants stay as they were.
    EXPECT_FALSE(exists(store + "/reset.json"));
    EXPECT_FALSE(exists(store + "/reset-in-progress"));
    // The pid is positive only when a holder was started. It has to be gone before expectReleased,
    // which takes the reset lock itself and would otherwise find it busy.
    if (holder.Pid() > 0) killAndReap(holder);
    if (!c.odd_task.empty()) {
      // The odd name would make any further reset of this store refuse.
      ASSERT_EQ(::unlink((store + "/tasks/" + c.odd_task).c_str()), 0);
    }
    expectReleased();
  }
}

// The three actions cover a plain failure, a success that cancels the context, and one that must
// no longer be called. The failure of the first does not keep the second from running.
TEST_F(ResetRun, EachEntryReportsItsOwnOutcomeAndCancellationFailsTheRest) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  plan.Add(planned("skill", "/a", [](const base::Context&) -> base::Status { return base::Fail("disk full"); }));
  plan.Add(planned("skill", "/b", [&](const base::Context&) -> base::Status {
    // The context is checked before an action, not after it, so this entry still ends as cleared.
    cancel();
    return base::Ok();
  }));
  bool late = false;
  plan.Add(planned("skill", "/c", [&](const base::Context&) -> base::Status {
    late = true;
    return base::Ok();
  }));

  RunReset(ctx, plan);

  EXPECT_EQ(plan.entries[0].status, kStatusFailed);
  EXPECT_EQ(plan.entries[0].error, "disk full");
  EXPECT_EQ(plan.entries[1].status, kStatusCleared);
  EXPECT_FALSE(late);
  EXPECT_EQ(plan.entries[2].status, kStatusFailed);
  // The message is the context's own, which tells an entry that was skipped from one whose action
  // failed.
  EXPECT_EQ(plan.entries[2].error, ctx.Err().message());
  expectReleased();

  // A context cancelled before the run applies nothing and takes nothing.
  Plan again;
  // The context is still cancelled here, so RunReset returns before it reads the clock or looks at
  // a store. The plan then holds the untouched entry and one "reset" problem with an empty path.
  again.states.insert(state);
  again.Add(planned("skill", "/d", [&](const base::Context&) -> base::Status {
    late = true;
    return base::Ok();
  }));
  RunReset(ctx, again);
  EXPECT_FALSE(late);
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries[1].kind, "reset");
  EXPECT_EQ(again.entries[1].path, "");
  EXPECT_EQ(again.entries[1].error, ctx.Err().message());
}

// A state directory that never had a managed store needs no lock, and the reset must not create a
// store just to lock it. The last check would catch that.
TEST_F(ResetRun, StateWithoutStoreIsAppliedWithoutLockOrMarker) {
  TempDir bare;
  Plan p;
  p.states.insert(bare.path());
  bool applied = false;
  p.Add(planned("watch consent", bare / "watch/p/config.json", [&](const base::Context&) -> base::Status {
    applied = true;
    return base::Ok();
  }));
  RunReset(base::Context::Background(), p);
  EXPECT_TRUE(applied);
  EXPECT_FALSE(Incomplete(p));
  EXPECT_FALSE(exists(bare / "managed"));
}

// Bytes as discovery would have read them from a private file of ours.
agentfiles::ResetRead readAs(std::string bytes) {
  // The process's own user and group let the file pass the ownership check in Plan::Edit; other
  // ids could turn the edit into a problem entry.
  return {.bytes = std::move(bytes), .perm = 0600, .uid = ::geteuid(), .gid = ::getegid()};
}

// Two resets planned from the same files: whatever the first already
// removed or edited is reported by the second as already gone or done,
// not as a failure, and the second is complete.
TEST_F(ResetRun, ASecondResetFindsTheFirstsWorkDone) {
  const std::string skill = tmp / "home/.agents/skills/velmor/SKILL.md";
  const std::string settings = tmp / "home/.claude/settings.json";
  const std::string task = store + "/tasks/" + kHandleA + ".json";
  WriteFile(skill, "velmor skill\n");
  WriteFile(settings, "{\"hooks\":{\"Stop\":[1]},\"theme\":\"dark\"}\n");
  // Plans a removal, an edit and a task pause from the files as they are at the time of the call.
  // The edit's replacement is written out by hand, so no hook discovery is involved.
  const auto discover = [&](Plan& p) {
    p.states.insert(state);
    p.Remove("skill", skill);
    p.Edit("hooks", settings, "remove 1 Velmor hooks and owned command rules", readAs(ReadFile(settings)),
           "{\"theme\":\"dark\"}\n");
    TaskFinding found = DiscoverTask(task);
    ASSERT_TRUE(found.error.empty()) << found.error;
    ASSERT_TRUE(found.apply);
    p.Add(Entry{.kind = "task", .path = task, .detail = "pause task", .status = std::string(kStatusFound),
                .apply = found.apply});
  };
  Plan first, second;
  discover(first);
  // Both plans must be made before either runs. Planned after the first run, the removal would
  // find no file and add no entry, and the second plan would not have its three entries.
  discover(second);
  ASSERT_EQ(second.entries.size(), 3u);

  RunReset(base::Context::Background(), first);
  ASSERT_FALSE(Incomplete(first));
  for (const Entry& e : first.entries) EXPECT_EQ(e.status, kStatusCleared) << e.path;
  // Kept to show that the second run leaves the paused task byte for byte as it was.
  const std::string paused = ReadFile(task);

  RunReset(base::Context::Background(), second);
  EXPECT_FALSE(Incomplete(second));
  for (const Entry& e : second.entries) {
    EXPECT_EQ(e.status, kStatusCleared) << e.path;
    EXPECT_EQ(e.error, "") << e.path;
  }
  // The removal meets a missing file, while the edit and the pause meet content that already is as
  // they would leave it, hence the two different endings.
  EXPECT_EQ(second.entries[0].detail, "remove Velmor file (already gone)");
  EXPECT_EQ(second.entries[1].detail, "remove 1 Velmor hooks and owned command rules (already done)");
  EXPECT_EQ(second.entries[2].detail, "pause task (already done)");
  EXPECT_EQ(ReadFile(settings), "{\"theme\":\"dark\"}\n");
  EXPECT_EQ(ReadFile(task), paused);
  expectReleased();

  // A file changed to something else is still refused.
  Plan third;
  WriteFile(settings, "{\"hooks\":{\"Stop\":[2]}}\n");
  // The plan remembers "Stop":[1], the file now holds "Stop":[2] and the replacement would be
  // "{}". The content equals neither, so the write is refused and the refusal is not taken for
  // another run's work.
  third.Edit("hooks", settings, "remove", readAs("{\"hooks\":{\"Stop\":[1]}}\n"), "{}\n");
  RunReset(base::Context::Background(), third);
  EXPECT_EQ(third.entries[0].status, kStatusFailed);
  EXPECT_EQ(third.entries[0].error, "file changed during reset: " + settings);
}

// SIGKILL runs no destructors, so the marker stays behind while the dead process's locks are free
// again. The next reset must take the lock, write the marker over the old one and remove it at the
// end.
TEST_F(ResetRun, ResetKilledMidRunIsFinishedByTheNext) {
  base::Child killed = startChild("reset-killed-mid-run", {state}, 'A');
  killAndReap(killed);
  ASSERT_TRUE(exists(store + "/reset-in-progress"));

  bool applied = false;
  plan.Add(planned("skill", "/x", [&](const base::Context&) -> base::Status {
    applied = true;
    return base::Ok();
  }));
  RunReset(base::Context::Background(), plan);
  EXPECT_TRUE(applied);
  EXPECT_FALSE(Incomplete(plan));
  expectReleased();
  // The opener refuses a store during a reset, so a successful open shows that the interrupted one
  // has left nothing in the way.
  EXPECT_TRUE(managed::OpenStoreAt(store));
}

TEST_F(ResetRun, RunningWatcherStopsBeforeAnyFileChanges) {
  const std::string watcher = tmp / "conf/watch/p";
  ASSERT_TRUE(base::MkdirAll(watcher, 0700));
  base::Child running = startChild("reset-watcher", {watcher}, 'L');
  bool watcherGoneFirst = false;
  plan.Add(planned("hooks", "/settings.json", [&](const base::Context&) -> base::Status {
    auto held = publock::Held(watcher, watch::kWatcherLock);
    // An error from Held leaves this false, so an unreadable lock state cannot pass as a stopped
    // watcher.
    watcherGoneFirst = held && !*held;
    return base::Ok();
  }));
  plan.Add(Entry{.kind = "watcher", .path = watcher, .detail = "stop background watcher",
                 .status = std::string(kStatusFound),
                 .apply = [watcher](const base::Context& ctx) { return StopWatcher(ctx, watcher); }});

  RunReset(base::Context::Background(), plan);

  EXPECT_EQ(plan.entries[1].status, kStatusCleared) << plan.entries[1].error;
  EXPECT_TRUE(watcherGoneFirst);
  // The pause marker outlasts the reset, so watching does not resume by itself.
  EXPECT_TRUE(exists(watcher + "/paused.json"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto exit = running.Wait(ctx);
  ASSERT_TRUE(exit);
  // Exit code 0 means the child ended on its own after being asked to, not through a signal.
  EXPECT_EQ(exit->exit_code, 0);
}

// ---- Output ----

Plan outputPlan(bool dry_run) {
  // One entry that only reports and one with an action, the two kinds ResultText treats
  // differently. The action is never called; its presence alone puts the entry among the results.
  Plan p;
  p.dry_run = dry_run;
  p.Add(Entry{.kind = "Claude", .path = "/h/.claude", .detail = "installation discovered; credentials preserved",
              .status = std::string(kStatusFound)});
  p.Add(Entry{.kind = "hooks", .path = "/h/.claude/settings.json",
              .detail = "remove 2 Velmor hooks and owned command rules", .status = std::string(kStatusCleared),
              .apply = [](const base::Context&) { return base::Ok(); }});
  return p;
}

TEST(ResetOutput, TextListsDiscoveryThenResultLines) {
  Plan done = outputPlan(false);
  EXPECT_EQ(DiscoveryText(done),
            "Discovered Velmor integrations (login credentials will be kept):\n"
            "  Claude: /h/.claude — installation discovered; credentials preserved\n"
            "  hooks: /h/.claude/settings.json — remove 2 Velmor hooks and owned command rules\n");
  // The installation line is missing here because it has neither action nor error. The blank
  // before the line break is the separator in front of an empty error.
  EXPECT_EQ(ResultText(done),
            "cleared: /h/.claude/settings.json — remove 2 Velmor hooks and owned command rules \n"
            "Reset complete. Login credentials kept. Restart running agents to unload cached hooks and policy; "
            "onboard again to grant access.\n");

  Plan dry = outputPlan(true);
  dry.entries[1].status = std::string(kStatusFound);
  // Plan::Problem leaves the detail empty, which gives the two blanks after the dash in the
  // expected line.
  dry.Problem("instructions", "/h/AGENTS.md", "malformed Velmor instruction markers");
  EXPECT_EQ(ResultText(dry),
            "found: /h/.claude/settings.json — remove 2 Velmor hooks and owned command rules \n"
            "manual_cleanup_required: /h/AGENTS.md —  malformed Velmor instruction markers\n"
            "Dry run: nothing changed.\n");

  // An incomplete reset never claims to be complete.
  Plan failed = outputPlan(false);
  failed.entries[1].status = std::string(kStatusFailed);
  failed.entries[1].error = "file changed during reset: /h/.claude/settings.json";
  EXPECT_EQ(ResultText(failed),
            "failed: /h/.claude/settings.json — remove 2 Velmor hooks and owned command rules file changed during "
            "reset: /h/.claude/settings.json\n");

  // A path cannot move the cursor or forge a line on the terminal.
  Plan hostile;
  hostile.Problem("skill", "/h/\x1b[2Jx\ny", "bad");
  // The escape byte and the line break each become one blank, so "[2J" is left as ordinary text
  // and the entry stays on one line.
  EXPECT_EQ(ResultText(hostile), "manual_cleanup_required: /h/ [2Jx y —  bad\n");
}

// Keys appear in the order PlanJSON sets them, from kind to status and then error. An empty detail
// is still written, as the skill entry shows, while an empty error drops its key.
TEST(ResetOutput, JSONKeepsKeyOrderEscapesAndOmitsEmptyErrors) {
  Plan p = outputPlan(true);
  p.entries[1].status = std::string(kStatusFound);
  p.Problem("skill", "/h/<a&b>", "custom Velmor skill preserved; remove manually if desired");
  p.complete = false;
  EXPECT_EQ(PlanJSON(p),
            R"({"entries":[{"kind":"Claude","path":"/h/.claude","detail":"installation discovered; credentials )"
            R"(preserved","status":"found"},{"kind":"hooks","path":"/h/.claude/settings.json","detail":"remove 2 )"
            R"(Velmor hooks and owned command rules","status":"found"},{"kind":"skill","path":"/h/\u003ca\u0026b\u003e",)"
            R"("detail":"","status":"manual_cleanup_required","error":"custom Velmor skill preserved; remove manually )"
            R"(if desired"}],"dry_run":true,"complete":false})"
            "\n");
}

// ---- The npm installer's handlers ----

TEST(KeptInstallerHooks, EachInstallerHandlerIsReportedAndOthersAreNot) {
  TempDir home;
  ASSERT_TRUE(base::MkdirAll(home / ".claude", 0700));
  ASSERT_TRUE(base::MkdirAll(home / ".codex", 0700));
  // Two handlers carry a marker word. The third ends in "velmor-nodes", which merely begins like
  // one and must not be reported.
  WriteFile(home / ".claude/settings.json", R"({"hooks":{
    "Stop":[{"hooks":[{"type":"command","command":"'/u/bin/velmor' watch agent --agent=claude --owner=velmor-node --manager-home='/u/m'"},
                      {"type":"command","command":"other-tool --owner=velmor-nodes"}]}],
    "SessionEnd":[{"hooks":[{"type":"command","command":"'/u/bin/velmor' watch agent --agent=claude --owner=velmor-node-dev --manager-home='/u/m'"}]}]}})");
  // The marker word alone decides: a plain echo with no "type" is reported like a real handler.
  WriteFile(home / ".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"echo --owner=velmor-node"}]}]}})");
  Plan p;
  p.Add(Entry{.kind = "Claude", .path = home / ".claude", .detail = "installation discovered; credentials preserved",
              .status = std::string(kStatusFound)});
  p.Add(Entry{.kind = "Codex", .path = home / ".codex", .detail = "installation discovered; credentials preserved",
              .status = std::string(kStatusFound)});
  // A problem of an installation's kind names no home to look into.
  p.Problem("Codex", home / ".codex/config.toml", "bad toml");

  AddKeptInstallerHooks(p);

  // Three entries put in by hand and three found: two from the Claude settings and one from the
  // Codex file. The Claude home has no settings.local.json, and its absence adds nothing.
  ASSERT_EQ(p.entries.size(), 6u);
  std::vector<std::string> errors;
  for (std::size_t i = 3; i < p.entries.size(); i++) {
    EXPECT_EQ(p.entries[i].kind, "installer hook");
    EXPECT_EQ(p.entries[i].status, kStatusManual);
    errors.push_back(p.entries[i].error);
  }
  EXPECT_EQ(p.entries[3].path, home / ".claude/settings.json");
  EXPECT_EQ(p.entries[5].path, home / ".codex/hooks.json");
  // Stop comes before SessionEnd, as in the file and against alphabetical order, so this check
  // also relies on the parser keeping the order of keys.
  EXPECT_NE(errors[0].find("Stop (--owner=velmor-node) kept"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("SessionEnd (--owner=velmor-node-dev) kept"), std::string::npos) << errors[1];
  EXPECT_TRUE(Incomplete(p));
}

}  // namespace run_test
}  // namespace velmor::onboardreset
