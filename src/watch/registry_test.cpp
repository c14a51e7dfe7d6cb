/*
 * Runs the registry against real Git repositories and throwaway state directories, and checks both
 * what the calls return and the bytes they leave on disk. Time is passed in as fixed Unix seconds,
 * so activity windows and heartbeat ages are exact and nothing sleeps. Most tests build state
 * through the public calls and read it back with Record or the listing; some write record files
 * directly to set up what a watcher or hook would have left. One test starts this executable again
 * under strace, with ListBody as the child's body, to count the programs a listing starts.
 */
#include "watch/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "git/root.h"
#include "support/child_body.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/records_json.h"
#include "watch/registry_json.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace registry_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;
using testing::TempDir;

const base::Context kCtx = base::Context::Background();

// Reads the stored record past the registry's own calls, so no selection is applied to it. A
// failed read marks the test as failed but still returns a default Repository, and the test goes
// on.
Repository Record(const std::string& dir, const std::string& path) {
  Repository r;
  EXPECT_TRUE(Read(RecordPath(dir, "checkouts", path), r)) << path;
  return r;
}

// Lists the registry of argv[0] with the configured directories that
// follow and prints how many records came back.
int ListBody(const std::vector<std::string>& args) {
  Config cfg;
  cfg.Directories.assign(args.begin() + 1, args.end());
  auto list = Repositories(base::Context::Background(), base::Environment::Process(), args.at(0), cfg);
  if (!list) return 6;
  std::printf("%zu\n", list->size());
  return 0;
}
// The registration runs during static initialization, before any test; the strace test below picks
// this body by the same name through VELMOR_TEST_CHILD, so the two strings must stay equal.
const bool kListBody = testing::RegisterChildBody("registry-list", &ListBody);

TEST(Registry, RegisterKeepsSourceActivityAndRemoval) {
  Repo repo;
  TempDir state;
  const std::string dir = state.path();
  std::string id = git::RepositoryIdentity(kCtx, base::Environment::Process(), repo.root()).value_or("");
  // t1 is the 2027-01-15T08:00:00Z of the expected JSON, and t0 lies before it, to offer activity
  // that would move the record backwards.
  base::Time t1 = base::Time::Unix(1800000000), t0 = base::Time::Unix(1700000000);

  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), dir, repo.root(), kSourceAgent, false, t1));
  // Compared byte for byte: explicit and removed are false and so must be missing, not written as
  // false.
  EXPECT_EQ(testing::ReadFile(RecordPath(dir, "checkouts", repo.root())),
            R"({"repository_id":")" + id + R"(","path":")" + repo.root() +
                R"(","source":"agent","last_agent_activity":"2027-01-15T08:00:00Z"})");
  // Older activity and another source change nothing.
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), dir, repo.root(), kSourceLinkedWorktree, false, t0));
  Repository r = Record(dir, repo.root());
  EXPECT_EQ(r.Source, "agent");
  EXPECT_EQ(r.LastAgentActivity, t1);
  // An explicit registration takes the source over.
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), dir, repo.root(), kSourceCurrentCheckout, true, {}));
  r = Record(dir, repo.root());
  // The call passed kSourceCurrentCheckout, yet the record says explicit: with the explicit flag
  // set, the flag decides the stored source.
  EXPECT_EQ(r.Source, "explicit");
  EXPECT_TRUE(r.Explicit);

  ASSERT_TRUE(RemoveRepository(dir, repo.root()));
  r = Record(dir, repo.root());
  EXPECT_TRUE(r.Removed);
  EXPECT_FALSE(r.Explicit);
  EXPECT_EQ(r.RepositoryID, id);
  // At t1 the agent activity is brand new, so only the removal can give this word; it is decided
  // before activity.
  EXPECT_EQ(RepositoryStatus(dir, t1, r), "Removed");
  // An agent never revives it, even with newer activity: nothing is written.
  std::string before = testing::ReadFile(RecordPath(dir, "checkouts", repo.root()));
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), dir, repo.root(), kSourceAgent, false, t1.Add(std::chrono::hours(1))));
  EXPECT_EQ(testing::ReadFile(RecordPath(dir, "checkouts", repo.root())), before);

  // The repository's selection outweighs the checkout's own record.
  ASSERT_TRUE(SetRepositorySelection(kCtx, base::Environment::Process(), dir, repo.root(), true));
  // The explicit registration clears the checkout's own removed flag but leaves the selection
  // record alone. That gives the two opposite answers, so the next two checks show which one
  // RepositoryRemoved follows.
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), dir, repo.root(), kSourceExplicit, true, {}));
  EXPECT_FALSE(Record(dir, repo.root()).Removed);
  EXPECT_TRUE(RepositoryRemoved(kCtx, base::Environment::Process(), dir, repo.root()));
  ASSERT_TRUE(SetRepositorySelection(kCtx, base::Environment::Process(), dir, repo.root(), false));
  EXPECT_FALSE(RepositoryRemoved(kCtx, base::Environment::Process(), dir, repo.root()));
  // A path with neither a selection nor a record counts as not removed; asking about it is no
  // error.
  EXPECT_FALSE(RepositoryRemoved(kCtx, base::Environment::Process(), dir, "/never/registered"));
}

TEST(Registry, IdentityIsStoredOnlyWhenGitAnswered) {
  Repo repo;
  TempDir state, outside;
  auto [ended, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  // A git that did not finish (here: a cancelled context) leaves the
  // identity to a later pass instead of keeping the path for good.
  ASSERT_TRUE(RegisterRepository(ended, base::Environment::Process(), state.path(), repo.root(), kSourceAgent, false, {}));
  EXPECT_EQ(Record(state.path(), repo.root()).RepositoryID, "");
  // The listing runs with a live context, so it asks Git for the missing identity and also writes
  // it back, as the second read of the record shows.
  auto list = Repositories(kCtx, base::Environment::Process(), state.path(), Config{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).RepositoryID, repo.root() + "/.git");
  EXPECT_EQ(Record(state.path(), repo.root()).RepositoryID, repo.root() + "/.git");

  // Outside Git the path is the identity, and is kept.
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), state.path(), outside.path(), kSourceAgent, false, {}));
  EXPECT_EQ(Record(state.path(), outside.path()).RepositoryID, outside.path());
}

TEST(Registry, ListingRegistersConfiguredAndDiscovered) {
  TempDir state;
  const std::string dir = state.path();
  // A state directory with no records at all lists as empty and does not fail.
  auto empty = Repositories(kCtx, base::Environment::Process(), dir, Config{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Repo a, b, c;
  // b was removed by the user: the configuration does not bring it back.
  ASSERT_TRUE(RemoveRepository(dir, b.root()));
  // Discovered: c with a pending review request, and an entry whose
  // checkout is already registered.
  base::Time requested = base::Time::Unix(1800000000, 42);
  // The request time in the capture state is what c's activity is expected to come from; the 42
  // nanoseconds show that it is carried over without rounding.
  State st;
  st.RequestedAt = requested;
  ASSERT_TRUE(Write(StatePath(dir, c.root()), st));
  ASSERT_TRUE(Write(RecordPath(dir, "discovered", c.root()), c.root()));
  ASSERT_TRUE(Write(RecordPath(dir, "discovered", a.root()), a.root()));
  // An entry that does not parse must be skipped without failing the listing or adding a record.
  testing::WriteFile(dir + "/discovered/zz.json", "{broken");
  Repo d;
  ASSERT_TRUE(Write(RecordPath(dir, "discovered", d.root()), d.root()));
  std::string dEntry = RecordPath(dir, "discovered", d.root());
  // d has no capture state, so its activity falls back to the modification time of the discovered
  // entry. Both access and modification time are set to a fixed second, or the expected value
  // would depend on when the test runs.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dEntry.c_str(), times, 0), 0);

  Config cfg;
  cfg.Directories = {a.root(), b.root()};
  auto list = Repositories(kCtx, base::Environment::Process(), dir, cfg);
  ASSERT_TRUE(list) << list.error().message();
  // a and b come from the configuration, c and d from discovery. a is named by both and counts
  // once, and the broken entry adds nothing.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& x, auto& y) { return x.Path < y.Path; }));
  std::map<std::string, Repository> by;
  // Looked up by path from here on, because the sorted positions depend on the random names of the
  // temporary directories.
  for (auto& r : *list) by[r.Path] = r;
  EXPECT_EQ(by[a.root()].Source, "explicit");
  EXPECT_TRUE(by[a.root()].Explicit);
  // The discovered entry for a is newer than nothing, but a was already registered from the
  // configuration, so it adds no activity.
  EXPECT_TRUE(by[a.root()].LastAgentActivity.IsZero());
  EXPECT_TRUE(by[b.root()].Removed);
  EXPECT_EQ(by[c.root()].Source, "agent");
  EXPECT_EQ(by[c.root()].LastAgentActivity, requested);
  EXPECT_EQ(by[d.root()].LastAgentActivity, base::Time::Unix(1700000000));
  // The window is open at its end: 14 days are 336 hours, so 335 hours after the request c is
  // active and at exactly 336 it no longer is.
  EXPECT_TRUE(by[c.root()].Active(requested.Add(std::chrono::hours(24 * 14 - 1))));
  EXPECT_FALSE(by[c.root()].Active(requested.Add(std::chrono::hours(24 * 14))));
  EXPECT_FALSE(by[b.root()].Active(requested));
  // An explicit record is active with no activity at all.
  EXPECT_TRUE(by[a.root()].Active(requested));
}

TEST(Registry, RemovalReachesEveryWorktree) {
  Repo repo;
  repo.write("f", "1");
  repo.commitAll();
  std::string wt = repo.tmp() + "/wt";
  repo.git({"worktree", "add", "-q", "--detach", wt});
  TempDir state;
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), state.path(), repo.root(), kSourceExplicit, true, {}));
  ASSERT_TRUE(RegisterRepository(kCtx, base::Environment::Process(), state.path(), wt, kSourceLinkedWorktree, false, {}));
  // Removed through the linked worktree, not the main checkout. Both share one repository
  // identity, which keys the selection, so a single write must reach both records and the query
  // for the other path.
  ASSERT_TRUE(SetRepositorySelection(kCtx, base::Environment::Process(), state.path(), wt, true));
  auto list = Repositories(kCtx, base::Environment::Process(), state.path(), Config{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->at(0).Removed);
  EXPECT_TRUE(list->at(1).Removed);
  EXPECT_TRUE(RepositoryRemoved(kCtx, base::Environment::Process(), state.path(), repo.root()));
}

TEST(Registry, ListingWithStoredIdentitiesStartsNoGit) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
  TempDir state;
  std::vector<std::string> configured;
  for (int i = 0; i < 200; i++) {
    std::string path = state / ("checkout-" + std::to_string(i));
    // The paths do not exist and need not: a record that holds its identity must be listed without
    // asking Git about its path.
    Repository r{.RepositoryID = path + "/.git", .Path = path, .Source = "agent"};
    ASSERT_TRUE(Write(RecordPath(state.path(), "checkouts", path), r));
    // Every twentieth path, 10 of the 200, is also configured, so that the registration of
    // configured directories is covered too and must find the existing records.
    if (i % 20 == 0) configured.push_back(path);
  }
  // Resolved here, because /proc/self inside the shell command would name another process.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string log = state / "trace.log";
  // Leak detection is switched off since LeakSanitizer does not work in a process that is being
  // traced. The -f option follows children, without which a git started by the child would go
  // unseen.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 VELMOR_TEST_CHILD=registry-list strace -f -qq -e trace=execve,vfork,clone,clone3 -o " +
                    log + " " + self + " " + state.path();
  for (const auto& c : configured) cmd += " " + c;
  cmd += " > " + state / "out.txt" + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testing::ReadFile(state / "out.txt");
  EXPECT_EQ(testing::ReadFile(state / "out.txt"), "200\n");
  std::istringstream in(testing::ReadFile(log));
  int execs = 0;
  for (std::string line; std::getline(in, line);) {
    // The opening parenthesis matters: when strace splits a call over two lines, the resumed half
    // has no "execve(", so each call counts once.
    if (line.find("execve(") != std::string::npos) execs++;
  }
  EXPECT_EQ(execs, 1) << testing::ReadFile(log);  // the test executable itself
}

TEST(Registry, AllowedRecordUsesTheStoredIdentity) {
  TempDir tmp;
  // Paths that are no checkout at all: only the stored identity can say
  // which repository they belong to.
  const std::string path = tmp / "gone", id = tmp / "main/.git";
  Config byID;
  byID.RepositoryIDs = {id};
  Config byDirectory;
  byDirectory.Directories = {path};
  Config pinned = byID;
  // Same approved identity as byID, but pinned to a runtime version; that alone must turn the
  // approval into a refusal.
  pinned.RuntimeVersion = "2026.1.1.1";
  struct Case {
    std::string name;
    Repository record;
    Config cfg;
    bool want;
  };
  // The fourth case approves by directory although the stored identity names another repository,
  // so either kind of approval is enough by itself.
  const std::vector<Case> cases = {
      {"identity approved", {.RepositoryID = id, .Path = path}, byID, true},
      {"identity not approved", {.RepositoryID = tmp / "other/.git", .Path = path}, byID, false},
      {"no stored identity", {.Path = path}, byID, false},
      {"directory approved", {.RepositoryID = tmp / "other/.git", .Path = path}, byDirectory, true},
      {"another release's checkout", {.RepositoryID = id, .Path = path}, pinned, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedRecord(kCtx, base::Environment(), c.record, c.cfg), c.want) << c.name;
  }
}

TEST(Registry, WatchRuntimeAndStatus) {
  TempDir state;
  const std::string dir = state.path();
  const std::string path = "/r";
  base::Time now = base::Time::Unix(1800000000);
  Repository rec{.Path = path, .Source = "explicit", .Explicit = true};
  EXPECT_EQ(RepositoryStatus(dir, now, rec), "Not running");
  // Neither explicit nor ever active, so this record is Inactive before any watcher is looked at,
  // whereas rec gets as far as the missing watcher.
  Repository idle{.Path = path, .Source = "agent"};
  EXPECT_EQ(RepositoryStatus(dir, now, idle), "Inactive");

  ASSERT_TRUE(SetWatchRuntime(dir, path, "sess-1", "tok-1", kStatusWatching));
  // The record's status word is believed only while its session equals the one stored here and the
  // heartbeat is fresh.
  ASSERT_TRUE(Write(dir + "/watch-session.json", std::string("sess-1")));
  struct Case {
    std::chrono::milliseconds age;
    std::string want;
  };
  // The heartbeat must be less than 3000 ms old: 2999 passes, 3000 does not. An age of -1000 puts
  // the beat one second into the future, which is not accepted as fresh either.
  for (auto c : {Case{std::chrono::milliseconds(0), "Watching"}, Case{std::chrono::milliseconds(2999), "Watching"},
                 Case{std::chrono::milliseconds(3000), "Not running"},
                 Case{std::chrono::milliseconds(-1000), "Not running"}}) {
    ASSERT_TRUE(Write(dir + "/heartbeat.json", now.Add(-c.age)));
    EXPECT_EQ(RepositoryStatus(dir, now, rec), c.want) << c.age.count();
  }
  ASSERT_TRUE(Write(dir + "/heartbeat.json", now));
  // The heartbeat is fresh again, so the differing session alone makes the record stale.
  ASSERT_TRUE(Write(dir + "/watch-session.json", std::string("sess-2")));
  EXPECT_EQ(RepositoryStatus(dir, now, rec), "Not running");

  // Only the loop that wrote the record clears it.
  ASSERT_TRUE(ClearWatchRuntime(dir, path, "tok-other"));
  // A foreign token is reported as success, yet the record stays with all its members.
  EXPECT_TRUE(fs::exists(RecordPath(dir, "watching", path)));
  EXPECT_EQ(testing::ReadFile(RecordPath(dir, "watching", path)),
            R"({"session":"sess-1","token":"tok-1","status":"Watching"})");
  ASSERT_TRUE(ClearWatchRuntime(dir, path, "tok-1"));
  EXPECT_FALSE(fs::exists(RecordPath(dir, "watching", path)));
}

TEST(Registry, PrimaryCheckoutAndLinkedWorktrees) {
  Repo repo;
  repo.write("f", "1");
  repo.commitAll();
  // A newline and a byte that is not valid UTF-8 in the name: reading the worktree list line by
  // line, or converting its text, would lose this path.
  std::string wt = repo.tmp() + "/wt", gone = repo.tmp() + "/gone", odd = repo.tmp() + "/odd\nname\xff";
  repo.git({"worktree", "add", "-q", "--detach", wt});
  repo.git({"worktree", "add", "-q", "--detach", odd});
  repo.git({"worktree", "add", "-q", "--detach", gone});
  fs::remove_all(gone);  // prunable from now on
  fs::create_symlink(wt, repo.tmp() + "/wt-link");

  EXPECT_EQ(PrimaryCheckout(kCtx, base::Environment::Process(), wt).value_or("<error>"), repo.root());
  EXPECT_EQ(PrimaryCheckout(kCtx, base::Environment::Process(), repo.root()).value_or("<error>"), repo.root());
  TempDir outside;
  // Outside Git the call fails, unlike the bare repository below, where it succeeds with an empty
  // path.
  EXPECT_FALSE(PrimaryCheckout(kCtx, base::Environment::Process(), outside.path()));

  // A bare repository's worktree: the main entry is bare.
  std::string bare = repo.tmp() + "/bare.git", bwt = repo.tmp() + "/bare-wt";
  repo.git({"clone", "-q", "--bare", repo.root(), bare});
  testing::gitrepo::gitIn(bare, {"worktree", "add", "-q", "--detach", bwt});
  auto fromBare = PrimaryCheckout(kCtx, base::Environment::Process(), bwt);
  ASSERT_TRUE(fromBare) << fromBare.error().message();
  EXPECT_EQ(*fromBare, "");

  std::string id = git::RepositoryIdentity(kCtx, base::Environment::Process(), repo.root()).value_or("");
  Config byID;
  byID.RepositoryIDs = {id};
  // The link and the main checkout lead to the same repository, so each worktree is listed once
  // and under its real path; the deleted one is left out.
  EXPECT_EQ(LinkedWorktrees(kCtx, base::Environment::Process(), {repo.tmp() + "/wt-link", repo.root()}, byID),
            (std::vector<std::string>{odd, repo.root(), wt}));
  EXPECT_EQ(PrimaryCheckout(kCtx, base::Environment::Process(), odd).value_or("<error>"), repo.root());
  Config byDir;
  byDir.Directories = {wt};
  // Only wt is approved by directory, so its siblings drop out, and the directory outside Git is
  // passed over without spoiling the result.
  EXPECT_EQ(LinkedWorktrees(kCtx, base::Environment::Process(), {repo.root(), outside.path()}, byDir), (std::vector<std::string>{wt}));
  // The bare clone is a repository with its own identity, so approving the original does not cover
  // the clone's worktree.
  EXPECT_TRUE(LinkedWorktrees(kCtx, base::Environment::Process(), {bare}, byID).empty());
}

}  // namespace registry_test
}  // namespace velmor::watch
