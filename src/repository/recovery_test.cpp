/*
 * Breaks off repository changes partway and checks what recovery makes of the rest. The crash test
 * kills a child process at the nth durable step, the fault test makes the nth step fail in
 * process, and the remaining tests plant journals or stray files by hand before calling Recover. A
 * Fixture supplies a starting repository together with the visible state before and after one
 * named change, and each round works on its own copy. Results are compared as snapshots of the
 * reader-visible directories, so a half-applied change shows up as a state equal to neither.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "repository/package_fixture.h"
#include "repository/recovery_ops_test.h"
#include "repository/repository.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace recovery_test {

namespace fs = std::filesystem;
using fixture::MakePackage;
using recovery_ops::RepoAt;
using recovery_ops::RunOp;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// What readers can see: records, markers, references and alias indexes,
// byte for byte.
using Snapshot = std::map<std::string, std::string>;
// Keys carry the directory as well as the file name, because a digest's record and its commit
// marker share one file name. Blobs, manifests and transactions stay out of the map, so leftover
// content there does not make two states differ. A directory that does not exist adds nothing.
Snapshot Take(const std::string& root) {
  Snapshot s;
  for (std::string dir : {"records", "commits", "refs", "aliases"}) {
    if (!fs::exists(root + "/" + dir)) continue;
    for (const auto& e : fs::directory_iterator(root + "/" + dir)) {
      s[dir + "/" + e.path().filename().string()] = ReadFile(e.path().string());
    }
  }
  return s;
}

// Needs a repository whose transactions/ already exists: this overload of is_empty throws on a
// missing path.
bool TransactionsEmpty(const std::string& root) { return fs::is_empty(root + "/transactions"); }

// Each name must be known to RunOp and must change the snapshot of the setup repository, since
// Fixture checks both. "recover" is therefore not listed: with no journal open it changes nothing
// a reader sees.
const std::vector<std::string> kOps = {"import-ref", "import-plain", "import-existing-ref", "update", "delete"};
// The kill loop of crash_test.cpp takes the import with a reference, the
// reference move and removal, and recovery in CI; this one adds the import
// without a reference and the import of a present record under a new
// reference (only the latter in a sanitized build, whose children start
// slowly). VELMOR_REPOSITORY_CRASH_FULL runs every change here too.
const std::vector<std::string>& KillOps() {
  static const std::vector<std::string> ci =
#if defined(__SANITIZE_ADDRESS__)
      {"import-existing-ref"};
#else
      {"import-plain", "import-existing-ref"};
#endif
  // Only the variable's presence counts, so setting it to an empty value also selects the full
  // list.
  return std::getenv("VELMOR_REPOSITORY_CRASH_FULL") ? kOps : ci;
}

// Kill -9 keeps the page cache, so these loops learn nothing from real
// flushes; on a memory file system they cost nothing. (Flush order is
// checked from system-call logs instead.)
struct MemoryTmp {
  std::string old;
  // Tells an unset TMPDIR from one set to an empty string, so the destructor can restore exactly
  // what was there.
  bool had = false;
  MemoryTmp() {
    if (const char* t = std::getenv("TMPDIR")) {
      had = true;
      // Copied at once, because the setenv below may invalidate the pointer getenv returned.
      old = t;
    }
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~MemoryTmp() {
    if (had) {
      ::setenv("TMPDIR", old.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

// Member order matters here. memory comes first so that TMPDIR is already switched when tmp is
// constructed, and is restored only after tmp is destroyed. The initializer of cache sets its
// environment variable before the constructor body runs the first operation.
struct Fixture {
  MemoryTmp memory;
  TempDir tmp;
  // Children reuse the layers the parent builds.
  std::string cache = (fs::create_directory(tmp / "layers"), ::setenv("VELMOR_TEST_LAYER_CACHE", (tmp / "layers").c_str(), 1), tmp / "layers");
  // The destructor body runs before the members are destroyed, so the variable is gone before the
  // directory it names.
  ~Fixture() { ::unsetenv("VELMOR_TEST_LAYER_CACHE"); }
  std::string base = tmp / "base";
  std::string after_root = tmp / "after";
  Snapshot before, after;
  // Runs setup once and copies the result, so before and after grow from the same bytes. For
  // "update", before has tool:1 at the first package's digest and after has it at the second's.
  explicit Fixture(const std::string& op) {
    fs::create_directory(base);
    EXPECT_TRUE(RunOp("setup", base));
    before = Take(base);
    fs::copy(base, after_root, fs::copy_options::recursive);
    auto st = RunOp(op, after_root);
    EXPECT_TRUE(st) << st.error().message();
    after = Take(after_root);
    // With equal snapshots the later before-or-after checks could not tell a finished change from
    // one rolled back.
    EXPECT_NE(before, after);
  }
  std::string Fresh(int n) {
    std::string work = tmp / ("work" + std::to_string(n));
    fs::copy(base, work, fs::copy_options::recursive);
    return work;
  }
};

// Raises the kill step by one each round until the child gets through unharmed, which marks the
// end of the operation's steps; 400 is just an upper bound. The second loop does the same to
// recovery itself.
TEST(CrashRecovery, KillAtEveryDurableStepLeavesBeforeOrAfter) {
  auto ctx = base::Context::Background();
  for (const auto& op : KillOps()) {
    SCOPED_TRACE(op);
    Fixture f(op);
    const std::string pending = f.tmp / "pending";
    int kills = 0;
    for (int n = 1; n < 400; n++) {
      SCOPED_TRACE(n);
      std::string work = f.Fresh(n);
      auto run = velmor::testing::RunStepBody("repository-crash", velmor::testing::StepAction::kKill, n, {op, work});
      if (!run.Killed()) {
        // The operation ran to its end before step n.
        ASSERT_TRUE(run.Exited(0)) << run.out;
        EXPECT_EQ(Take(work), f.after);
        EXPECT_TRUE(TransactionsEmpty(work));
        break;
      }
      kills++;
      if (!TransactionsEmpty(work)) {
        // Kept for the kills inside recovery below: the latest state with
        // an open journal has the most to roll back.
        fs::remove_all(pending);
        fs::copy(work, pending, fs::copy_options::recursive);
      }
      // Recovery runs in the parent, on exactly the files the dead child left behind.
      auto st = RepoAt(work).Recover(ctx);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(TransactionsEmpty(work));
      Snapshot now = Take(work);
      // Either state is right, depending on where the kill fell. In an update, a kill before the
      // journal's unlink is rolled back to before, while one after it finds no journal and leaves
      // after. New references beside old alias indexes would match neither.
      EXPECT_TRUE(now == f.before || now == f.after);
      // No leftovers of interrupted content writes survive recovery.
      for (std::string dir : {"blobs", "manifests", "ziruvovod-manifests"}) {
        for (const auto& e : fs::directory_iterator(work + "/" + dir)) {
          EXPECT_TRUE(e.path().filename().string().starts_with("v1-")) << e.path();
        }
      }
      fs::remove_all(work);
    }
    // If the failpoints never fired, the first child would exit normally and the loop would end at
    // n = 1 with nothing tested.
    EXPECT_GT(kills, 5);
    // Recovery killed at every step of its own, then run again.
    ASSERT_TRUE(fs::exists(pending));
    int recover_kills = 0;
    // Every round starts from the same saved state with its journal still open. Unlike above, only
    // before is a correct outcome, because an open journal is rolled back and not completed.
    for (int m = 1; m < 200; m++) {
      SCOPED_TRACE(fmt::format("recover killed at {}", m));
      std::string work = f.tmp / ("recover" + std::to_string(m));
      fs::copy(pending, work, fs::copy_options::recursive);
      auto run = velmor::testing::RunStepBody("repository-crash", velmor::testing::StepAction::kKill, m, {"recover", work});
      if (!run.Killed()) {
        ASSERT_TRUE(run.Exited(0)) << run.out;
        EXPECT_EQ(Take(work), f.before);
        break;
      }
      recover_kills++;
      auto st = RepoAt(work).Recover(ctx);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(TransactionsEmpty(work));
      EXPECT_EQ(Take(work), f.before);
      fs::remove_all(work);
    }
    EXPECT_GT(recover_kills, 2);
    fs::remove_all(pending);
  }
}

// Here the process survives the fault, so the operation has to clean up after itself before it
// returns.
TEST(FaultInjection, EIOAtEveryDurableStepIsAnErrorAndKeepsTheLastCommittedState) {
  auto ctx = base::Context::Background();
  for (const auto& op : kOps) {
    SCOPED_TRACE(op);
    Fixture f(op);
    int faults = 0;
    for (int n = 1; n < 400; n++) {
      SCOPED_TRACE(n);
      std::string work = f.Fresh(n);
      velmor::testing::ArmFailpoint(velmor::testing::StepAction::kFail, n);
      auto st = RunOp(op, work);
      // A result below n means the operation finished before step n came up, so no fault was
      // injected and the change must have succeeded.
      if (velmor::testing::DisarmFailpoint() < n) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(Take(work), f.after);
        break;
      }
      faults++;
      if (st) {
        // Only a failed step whose failure the operation may ignore.
        EXPECT_EQ(Take(work), f.after);
      } else {
        // These checks come ahead of the Recover call, so they test the operation's own roll-back:
        // the injected errno still visible, the old state back and no journal left open.
        EXPECT_EQ(st.error().Errno(), EIO) << st.error().message();
        EXPECT_EQ(Take(work), f.before) << st.error().message();
        EXPECT_TRUE(TransactionsEmpty(work)) << st.error().message();
      }
      auto rec = RepoAt(work).Recover(ctx);
      ASSERT_TRUE(rec) << rec.error().message();
      fs::remove_all(work);
    }
    EXPECT_GT(faults, 5);
  }
}

// Setup has already stored the second package's record and commit marker. Each case adds a journal
// claiming that an import created some of them, then checks that recovery removes just what was
// claimed.
TEST(ImportJournals, RollBackTable) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string label;
    bool record, commit, reference;  // what the journal says this import created
    std::string ref_at;              // "d" (the import's digest), "o" (another) or ""
    std::string want;                // "" or the recovery error
  };
  const std::vector<Case> cases = {
      {"journal written only", true, true, true, "", ""},
      {"record never written", true, true, true, "", ""},
      {"everything created", true, true, true, "d", ""},
      {"record existed before", false, true, false, "", ""},
      {"reference moved on", true, true, true, "o", "journal reference ownership changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::create_directory(tmp / "r");
    Repository repo = RepoAt(tmp / "r");
    ASSERT_TRUE(RunOp("setup", repo.Root));
    const std::string a = MakePackage("team/tool", "1.0.0").manifest.Digest;
    const std::string b = MakePackage("team/tool", "2.0.0").manifest.Digest;
    const std::string ref = "reg.example/acme/tool:2";
    // "d" points the reference at the journal's own digest and "o" at the first package's, as if
    // another change had moved it since. An empty value leaves the reference file out.
    if (!c.ref_at.empty()) {
      WriteFile(repo.Root + "/refs/" + Key(ref) + ".json",
                R"({"Reference":")" + ref + R"(","Digest":")" + (c.ref_at == "d" ? b : a) + "\"}");
    }
    ImportJournal j{.Version = 1, .Digest = b, .Reference = ref, .CreatedRecord = c.record, .CreatedCommit = c.commit,
                    .CreatedReference = c.reference};
    // Recovery has to accept that a file it wants to remove is already gone.
    if (c.label == "record never written") fs::remove(repo.Root + "/records/" + Key(b) + ".json");
    WriteFile(repo.Root + "/" + ImportJournalPath(b, ref), EncodeImportJournal(j));
    auto st = repo.Recover(ctx);
    const bool has_record = fs::exists(repo.Root + "/records/" + Key(b) + ".json");
    const bool has_commit = fs::exists(repo.Root + "/commits/" + Key(b) + ".json");
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      // The ownership check comes before the first removal, so a refused roll-back leaves record
      // and marker in place and its journal still open.
      EXPECT_TRUE(has_record && has_commit);
      EXPECT_FALSE(TransactionsEmpty(repo.Root));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(TransactionsEmpty(repo.Root));
    // The record goes only if the journal claims it: "record existed before" has the flag false
    // and keeps it. The marker is claimed in each case that gets this far.
    EXPECT_EQ(has_record, !c.record);
    EXPECT_FALSE(has_commit);
    EXPECT_FALSE(fs::exists(repo.Root + "/refs/" + Key(ref) + ".json"));
    // The other record and its reference were never the journal's.
    EXPECT_TRUE(repo.record(a));
    EXPECT_TRUE(fs::exists(repo.Root + "/refs/" + Key("reg.example/acme/tool:1") + ".json"));
  }
}

// Each case plants one entry that recovery cannot accept as a journal. It has to be moved to
// quarantine/ and reported, without blocking later calls.
TEST(Recover, StrayEntriesAreQuarantinedAndReportedOnce) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string label;
    std::function<void(const std::string& tx)> plant;
    std::string want;
  };
  const std::string d = MakePackage("team/tool", "1.0.0").manifest.Digest;
  const std::string ref = "reg.example/acme/tool:1";
  const std::vector<Case> cases = {
      {"unknown name", [](const std::string& tx) { WriteFile(tx + "/notes.txt", "x"); }, "unknown transaction journal \"notes.txt\""},
      {"directory", [](const std::string& tx) { fs::create_directory(tx + "/import-dir"); }, "invalid transaction journal \"import-dir\""},
      {"directory named like a temporary file", [](const std::string& tx) { fs::create_directory(tx + "/.tmp-dir"); },
       "invalid transaction journal \".tmp-dir\""},
      {"undecodable import journal",
       [&](const std::string& tx) {
         // Inserts an unknown member right after the opening brace, which strict decoding refuses.
         // The substr(13) cuts off the 13 characters of "transactions/", leaving the bare file
         // name.
         std::string j = EncodeImportJournal({.Version = 1, .Digest = d});
         WriteFile(tx + "/" + ImportJournalPath(d, "").substr(13), j.substr(0, 1) + "\"extra\":1," + j.substr(1));
       },
       "malformed transaction journal \"" + ImportJournalPath(d, "").substr(13) + "\""},
      {"misnamed reference journal",
       [&](const std::string& tx) {
         // The content is a valid journal, but its file name is not the one derived from its
         // reference.
         WriteFile(tx + "/ref-x.json", EncodeRefMutationJournal({.Version = 1, .Reference = ref, .Next = d}));
       },
       "malformed reference transaction journal \"ref-x.json\""},
      {"delete with a next",
       [&](const std::string& tx) {
         WriteFile(tx + "/" + RefMutationJournalPath(ref).substr(13),
                   EncodeRefMutationJournal({.Version = 1, .Reference = ref, .Next = d, .Delete = true}));
       },
       "malformed reference transaction journal \"" + RefMutationJournalPath(ref).substr(13) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::create_directory(tmp / "r");
    Repository repo = RepoAt(tmp / "r");
    ASSERT_TRUE(RunOp("setup", repo.Root));
    Snapshot before = Take(repo.Root);
    c.plant(repo.Root + "/transactions");
    auto st = repo.Recover(ctx);
    ASSERT_FALSE(st);
    // Only the start is compared, because the quarantine file name contains a fresh nonce.
    EXPECT_TRUE(st.error().message().starts_with(c.want + " (moved to \"quarantine/")) << st.error().message();
    EXPECT_TRUE(TransactionsEmpty(repo.Root));
    EXPECT_EQ(std::distance(fs::directory_iterator(repo.Root + "/quarantine"), fs::directory_iterator()), 1);
    // Recovery rebuilds the alias indexes after quarantining, so this also requires the rebuild to
    // reproduce them byte for byte.
    EXPECT_EQ(Take(repo.Root), before);
    // The entry has left transactions/, so a second run has nothing to report. UpdateRef begins
    // with the same recovery and would fail too if the entry were still there.
    EXPECT_TRUE(repo.Recover(ctx));
    EXPECT_TRUE(repo.UpdateRef(ctx, "tool:9", "", d));
    EXPECT_TRUE(repo.record(d));
  }
}

TEST(Recover, RemovesInterruptedContentWritesButNotTmp) {
  auto ctx = base::Context::Background();
  TempDir tmp;
  fs::create_directory(tmp / "r");
  Repository repo = RepoAt(tmp / "r");
  // Creates the directory layout the planted files need; no package has to be imported for this
  // test.
  ASSERT_TRUE(repo.init());
  WriteFile(repo.Root + "/blobs/.stream-0123", "partial");
  WriteFile(repo.Root + "/manifests/.repair-0123", "partial");
  WriteFile(repo.Root + "/blobs/v1-kept", "content");
  WriteFile(repo.Root + "/tmp/.tmp-signature", "in use");
  ASSERT_TRUE(repo.Recover(ctx));
  EXPECT_FALSE(fs::exists(repo.Root + "/blobs/.stream-0123"));
  EXPECT_FALSE(fs::exists(repo.Root + "/manifests/.repair-0123"));
  EXPECT_TRUE(fs::exists(repo.Root + "/blobs/v1-kept"));
  EXPECT_TRUE(fs::exists(repo.Root + "/tmp/.tmp-signature"));
}

}  // namespace recovery_test
}  // namespace velmor::repository
