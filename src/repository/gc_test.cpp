// Garbage collection: plans and their identity, the re-checks that keep a
// record gaining a reference, and runs killed or failed at every durable
// step, traced for their flush order and faulted by the kernel, each
// finished by applying the same plan again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "oci/digest.h"
#include "repository/consistency_test.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"
#include "support/strace_log.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace gc_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::StepAction;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

fixture::Options SharedLayer() {
  fixture::Options o;
  o.yaml_in_layer = false;
  return o;
}
fixture::Options OwnFiles(const std::string& content, bool yaml_in_layer) {
  fixture::Options o;
  o.files = {{"dist/index.js", {content, true}}};
  o.yaml_in_layer = yaml_in_layer;
  return o;
}

// keep: referenced. gone1 shares keep's layer; gone2 is alone; third and
// fourth share a layer of their own. Only keep is referenced.
struct Packages {
  fixture::Package keep = fixture::MakePackage("acme/keep", "1.0.0", SharedLayer());
  fixture::Package gone1 = fixture::MakePackage("acme/gone", "1.0.0", SharedLayer());
  fixture::Package gone2 = fixture::MakePackage("acme/gone", "2.0.0", OwnFiles("two\n", true));
  fixture::Package third = fixture::MakePackage("acme/third", "1.0.0", OwnFiles("shared\n", false));
  fixture::Package fourth = fixture::MakePackage("acme/fourth", "1.0.0", OwnFiles("shared\n", false));
};
const Packages& Pkgs() {
  static const Packages p;
  return p;
}

std::string DigestOf(const fixture::Package& p) { return oci::Digest(p.manifest.Bytes); }

Repository RepoAt(const std::string& root) {
  return Repository{.Root = root, .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
}

// A sealed tree: read-only files in read-only directories.
void SealedTree(const std::string& dir) {
  fs::create_directories(dir + "/dist/deep");
  WriteFile(dir + "/dist/deep/index.js", "x", 0444);
  WriteFile(dir + "/ziruvovod.yaml", "y", 0444);
  for (auto d : {dir + "/dist/deep", dir + "/dist", dir}) ::chmod(d.c_str(), 0555);
}

// The seed: the five packages imported, keep referenced, a sealed tree for
// gone2 and a symbolic link into blobs/ in place of gone1's tree.
void BuildSeed(const std::string& root) {
  fs::create_directory(root);
  Repository repo = RepoAt(root);
  ASSERT_TRUE(repo.init());
  auto ctx = base::Context::Background();
  const Packages& p = Pkgs();
  for (auto [pkg, ref] : {std::pair{&p.keep, "keep:1"}, std::pair{&p.gone1, ""}, std::pair{&p.gone2, ""},
                          std::pair{&p.third, ""}, std::pair{&p.fourth, ""}}) {
    auto rec = repo.ImportSources(ctx, pkg->Import(ref));
    ASSERT_TRUE(rec) << rec.error().message();
  }
  SealedTree(root + "/materialized/" + Key(DigestOf(p.gone2)));
  fs::create_directory_symlink("../blobs", root + "/materialized/" + Key(DigestOf(p.gone1)));
}

void Copy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", from, to).c_str()), 0);
}

// What must hold after any finished collection of the seed: keep intact and
// checked healthy, the four others gone with their trees and content but
// for what keep uses, blobs/ untouched by the planted link.
void ExpectCollected(const std::string& root, const std::string& what) {
  Repository repo = RepoAt(root);
  auto ctx = base::Context::Background();
  auto st = consistency::Check(repo);
  ASSERT_TRUE(st) << what << ": " << st.error().message();
  auto report = repo.CheckAll(ctx);
  ASSERT_TRUE(report) << what << ": " << report.error().message();
  EXPECT_TRUE(report->Healthy) << what << ": " << EncodeCheckReport(*report);
  ASSERT_EQ(report->Records.size(), 1u) << what;
  EXPECT_EQ(report->Records[0].Digest, DigestOf(Pkgs().keep)) << what;
  EXPECT_TRUE(fs::is_empty(root + "/materialized")) << what;
  std::set<std::string> content;
  for (const char* dir : {"blobs", "manifests", "ziruvovod-manifests"}) {
    for (const auto& e : fs::directory_iterator(root + "/" + dir)) content.insert(std::string(dir) + "/" + e.path().filename().string());
  }
  const auto& k = Pkgs().keep;
  std::set<std::string> want = {"manifests/" + Key(DigestOf(k)), "blobs/" + Key(k.manifest.Manifest.Config.Digest),
                                "blobs/" + Key(k.layer_desc.Digest), "ziruvovod-manifests/" + Key(oci::Digest(k.yaml))};
  EXPECT_EQ(content, want) << what;
  for (const auto& e : fs::directory_iterator(root + "/checkpoints")) ADD_FAILURE() << what << ": left " << e.path();
}

struct Seeded {
  TempDir tmp;
  std::string seed = tmp / "seed";
  Seeded() { BuildSeed(seed); }
  std::string Fresh(const std::string& name) {
    std::string dir = tmp / name;
    Copy(seed, dir);
    return dir;
  }
};

TEST(RepositoryGC, PlanCoversUnreferencedRecordsAndUnsharedContent) {
  Seeded s;
  Repository repo = RepoAt(s.Fresh("r"));
  auto plan = repo.PlanGC();
  ASSERT_TRUE(plan) << plan.error().message();
  const Packages& p = Pkgs();
  std::vector<std::string> want_delete = {DigestOf(p.gone1), DigestOf(p.gone2), DigestOf(p.third), DigestOf(p.fourth)};
  std::sort(want_delete.begin(), want_delete.end());
  std::vector<std::string> got;
  for (const auto& r : plan->Delete) got.push_back(r.Digest);
  EXPECT_EQ(got, want_delete);
  EXPECT_EQ(plan->Universe.size(), 5u);
  // The layer keep shares with gone1 is protected; third and fourth share
  // one layer action; each package has its own manifest, config and yaml.
  std::set<std::string> layers;
  for (const auto& a : plan->DeleteContent) {
    EXPECT_NE(a.Digest, p.keep.layer_desc.Digest);
    if (a.Digest == p.third.layer_desc.Digest) layers.insert(a.Kind);
  }
  EXPECT_EQ(layers, std::set<std::string>{"blobs"});
  EXPECT_EQ(plan->DeleteContent.size(), 4u * 3 + 2);
  EXPECT_TRUE(std::is_sorted(plan->DeleteContent.begin(), plan->DeleteContent.end(),
                             [](const auto& a, const auto& b) { return std::tie(a.Kind, a.Digest) < std::tie(b.Kind, b.Digest); }));
  // The identity is the hash of the exact encoding with an empty id, and
  // the encoding survives a round trip.
  GCPlan bare = *plan;
  bare.ID.clear();
  EXPECT_EQ(plan->ID, "sha256:" + base::Sha256Hex(EncodeGCPlan(bare)));
  EXPECT_TRUE(EncodeGCPlan(bare).starts_with(R"({"id":"","references":{"reg.example/acme/keep:1":")"));
  auto back = DecodeGCPlan(EncodeGCPlan(*plan));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *plan);

  // Edited plans are refused before anything is read.
  for (auto edit : std::vector<std::function<void(GCPlan&)>>{[](GCPlan& g) { g.ID = "sha256:" + std::string(64, '0'); },
                                                             [](GCPlan& g) { g.ID.clear(); },
                                                             [](GCPlan& g) { g.Delete.pop_back(); }}) {
    GCPlan edited = *plan;
    edit(edited);
    auto [rep, st] = repo.ApplyGC(base::Context::Background(), edited, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid GC plan identity");
    EXPECT_TRUE(rep.PlanID.empty());
  }
  // A dry run reports and changes nothing.
  auto before = testpkg::StateFiles(repo.Root);
  auto [dry, dst] = repo.ApplyGC(base::Context::Background(), *plan, true);
  ASSERT_TRUE(dst);
  EXPECT_EQ(dry.PlannedRecords, want_delete);
  EXPECT_TRUE(dry.DeletedRecords.empty() && dry.DeletedContent.empty());
  EXPECT_EQ(testpkg::StateFiles(repo.Root), before);

  auto [rep, st] = repo.ApplyGC(base::Context::Background(), *plan, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rep.DeletedRecords, want_delete);
  EXPECT_EQ(rep.DeletedMaterialized, want_delete);
  EXPECT_EQ(rep.DeletedContent.size(), 4u * 3 + 2);
  ExpectCollected(repo.Root, "clean run");
  // The planted link went as a name; what it pointed at stayed.
  EXPECT_FALSE(fs::is_empty(repo.Root + "/blobs"));

  // Everything referenced now: an empty plan runs and leaves no journal.
  auto empty = repo.PlanGC();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Delete.empty() && empty->DeleteContent.empty());
  EXPECT_NE(EncodeGCPlan(*empty).find(R"("protectedContent":[)"), std::string::npos);
  EXPECT_NE(EncodeGCPlan(*empty).find(R"("delete":null,"deleteContent":null})"), std::string::npos);
  auto [erep, est] = repo.ApplyGC(base::Context::Background(), *empty, false);
  EXPECT_TRUE(est);
  EXPECT_TRUE(fs::is_empty(repo.Root + "/checkpoints"));
}

TEST(RepositoryGC, RecordGainingAReferenceSurvives) {
  Seeded s;
  Repository repo = RepoAt(s.Fresh("r"));
  auto ctx = base::Context::Background();
  auto plan = repo.PlanGC();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(repo.UpdateRef(ctx, "gone:2", "", DigestOf(Pkgs().gone2)));
  auto before = testpkg::StateFiles(repo.Root);
  auto [rep, st] = repo.ApplyGC(ctx, *plan, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrReferenceChanged())) << st.error().message();
  EXPECT_EQ(testpkg::StateFiles(repo.Root), before);
  // A dry run of the stale plan still answers.
  auto [dry, dst] = repo.ApplyGC(ctx, *plan, true);
  EXPECT_TRUE(dst);
}

// A stop part-way, then content of the plan used by a record imported in
// the meantime: the resumed run keeps it ("retained") and finishes, and the
// journal holds the NUL of its keys as \u0000.
TEST(RepositoryGC, ResumedRunRetainsContentImportedMeanwhile) {
  Seeded s;
  Repository repo = RepoAt(s.Fresh("r"));
  auto ctx = base::Context::Background();
  auto plan = repo.PlanGC();
  ASSERT_TRUE(plan);
  // Stop before any content file is removed.
  velmor::testing::ArmFailpoint(StepAction::kFail, 12);
  auto [part, pst] = repo.ApplyGC(ctx, *plan, false);
  velmor::testing::DisarmFailpoint();
  ASSERT_FALSE(pst);
  std::string journal = ReadFile(repo.Root + "/" + GCJournalPath(plan->ID));
  EXPECT_NE(journal.find("\"blobs\\u0000sha256:"), std::string::npos) << journal.substr(0, 200);
  // third comes back under another name that shares its layer.
  auto again = fixture::MakePackage("acme/again", "1.0.0", OwnFiles("shared\n", false));
  ASSERT_TRUE(repo.ImportSources(ctx, again.Import("again:1")));
  auto [rep, st] = repo.ApplyGC(ctx, *plan, false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(std::count(rep.DeletedContent.begin(), rep.DeletedContent.end(), again.layer_desc.Digest), 0);
  EXPECT_TRUE(fs::exists(repo.Root + "/blobs/" + Key(again.layer_desc.Digest)));
  auto report = repo.CheckAll(ctx);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->Healthy);
  EXPECT_EQ(report->Records.size(), 2u);
  EXPECT_TRUE(fs::is_empty(repo.Root + "/checkpoints"));
}

// A run stopped in process at step n of the plan's application; the
// journal it leaves.
std::string StopAt(const Repository& repo, const GCPlan& plan, long n) {
  velmor::testing::ArmFailpoint(StepAction::kFail, n);
  auto [part, st] = repo.ApplyGC(base::Context::Background(), plan, false);
  velmor::testing::DisarmFailpoint();
  EXPECT_FALSE(st) << "step " << n;
  return ReadFile(repo.Root + "/" + GCJournalPath(plan.ID));
}

// Journals of the earlier build held the state alone, rewritten after each
// step: the same state written that way at any stop resumes to the end.
TEST(RepositoryGC, JournalOfTheEarlierFormResumes) {
  Seeded s;
  auto plan = RepoAt(s.seed).PlanGC();
  ASSERT_TRUE(plan);
  velmor::testing::ArmFailpoint(StepAction::kCount, 0);
  {
    Repository counted = RepoAt(s.Fresh("count"));
    ASSERT_TRUE(counted.ApplyGC(base::Context::Background(), *plan, false).second);
  }
  const long total = velmor::testing::DisarmFailpoint();
  bool saw_progress = false;
  for (long n = 7; n <= total; n += 4) {
    SCOPED_TRACE(n);
    Repository repo = RepoAt(s.Fresh("run"));
    const std::string journal = StopAt(repo, *plan, n);
    auto state = DecodeGCJournal(journal);
    ASSERT_TRUE(state) << state.error().message();
    saw_progress = saw_progress || std::count(journal.begin(), journal.end(), '\n') > 1;
    // The earlier form: the compact state alone, no line end.
    const std::string earlier = EncodeGCJournal(*state);
    ASSERT_TRUE(earlier.starts_with(R"({"plan":{"id":")")) << earlier.substr(0, 40);
    ASSERT_EQ(earlier.find('\n'), std::string::npos);
    WriteFile(repo.Root + "/" + GCJournalPath(plan->ID), earlier);
    auto [rep, st] = repo.ApplyGC(base::Context::Background(), *plan, false);
    ASSERT_TRUE(st) << st.error().message();
    ExpectCollected(repo.Root, fmt::format("earlier journal at step {}", n));
  }
  EXPECT_TRUE(saw_progress);
}

// A line cut short by a stop in the middle of an append is not relied on;
// a complete line that is not one the run writes makes the journal corrupt.
TEST(RepositoryGC, ProgressLinesCutShortAreIgnoredAndForeignOnesRefused) {
  Seeded s;
  auto plan = RepoAt(s.seed).PlanGC();
  ASSERT_TRUE(plan);
  const std::string first = plan->Delete.front().Digest;
  const std::string action = plan->DeleteContent.front().Kind + " " + plan->DeleteContent.front().Digest;
  struct Case {
    std::string tail;
    std::string cause;  // of "corrupt GC journal"; empty: the run resumes to the end
  };
  const Case cases[] = {
      {"record 3 " + first.substr(0, 20), ""},
      {"content deleted " + action, ""},
      {std::string(8, '\0'), ""},
      {"record 3 " + first + "\n", "journal commit phase mismatch"},
      {"record 4 " + first + "\n", "invalid GC journal progress line 1"},
      {"record 1 sha256:" + std::string(64, '0') + "\n", "invalid GC journal progress line 1"},
      {"content retained " + action + "\ncontent deleted " + action + "\n", "invalid GC journal progress line 2"},
      {"record  1 " + first + "\n", "invalid GC journal progress line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Repository repo = RepoAt(s.Fresh("run"));
    // Stopped on its first step after the journal is written: nothing
    // removed yet, so a line claiming a removal runs ahead of the disk.
    std::string journal = StopAt(repo, *plan, 7);
    ASSERT_EQ(journal.back(), '\n');
    ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1);
    WriteFile(repo.Root + "/" + GCJournalPath(plan->ID), journal + c.tail);
    auto [rep, st] = repo.ApplyGC(base::Context::Background(), *plan, false);
    if (c.cause.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ExpectCollected(repo.Root, c.tail);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "corrupt GC journal");
      EXPECT_EQ(st.error().cause().message(), c.cause);
    }
  }
}

// ---- child processes (gc_test_child.cpp) ----

// The plan in file applied to the repository at dir in a child, stopped as
// action says at step.
velmor::testing::StepRun RunGC(StepAction action, long step, const std::string& dir, const std::string& plan_file,
                               std::vector<std::string> prefix = {}) {
  return velmor::testing::RunStepBody("repository-gc-apply", action, step, {dir, plan_file}, std::move(prefix));
}

struct CrashSetup {
  Seeded s;
  std::string plan_file = s.tmp / "plan.json";
  GCPlan plan;
  CrashSetup() {
    auto p = RepoAt(s.seed).PlanGC();
    EXPECT_TRUE(p) << p.error().message();
    if (p) plan = *p;
    WriteFile(plan_file, EncodeGCPlan(plan));
  }
};

// Killed or failed at every durable step, the same plan applied again in a
// fresh process finishes with the same end; between the two a reference to
// a planned record is added where the record is still committed, and then
// the record survives.
TEST(RepositoryGC, KillOrFailAtEveryStepThenResume) {
  CrashSetup c;
  std::string dir = c.s.Fresh("count");
  auto count = RunGC(StepAction::kCount, 0, dir, c.plan_file);
  ASSERT_EQ(count.exit.exit_code, 0) << count.out;
  const long total = count.Steps();
  ASSERT_GT(total, 20);
  ExpectCollected(dir, "counted run");
  const std::string last = c.plan.Delete.back().Digest;
  // CI stops at every sixth step, alternating kill and failure, so that
  // each phase is cut somewhere; the benchmark script's full run stops
  // both ways at every step.
  const bool full = std::getenv("VELMOR_REPOSITORY_CRASH_FULL") != nullptr;
  const long stride = full ? 1 : 6;
  for (long n = 1; n <= total; n += stride) {
    for (StepAction how : {StepAction::kKill, StepAction::kFail}) {
      const bool kill = how == StepAction::kKill;
      if (!full && (n / stride) % 2 != (kill ? 0 : 1)) continue;
      const std::string what = fmt::format("{} at step {}", kill ? "kill" : "fail", n);
      std::string run = c.s.Fresh("run");
      auto o = RunGC(how, n, run, c.plan_file);
      if (kill) {
        ASSERT_EQ(o.exit.signal, SIGKILL) << what << ": " << o.out;
      } else {
        ASSERT_EQ(o.exit.exit_code, 1) << what << ": " << o.out;
      }
      // The referenced record is never touched.
      ASSERT_TRUE(RepoAt(run).record(DigestOf(Pkgs().keep))) << what;
      // Between the runs a whole alias rebuild (recovery, a roll-back,
      // repair) sees the record files the stopped run left.
      ASSERT_TRUE(RepoAt(run).rebuildAliases()) << what;
      if (n % 5 == 0) {
        // Every fifth stop: the last planned record gains a reference, if
        // it is still committed.
        Repository repo = RepoAt(run);
        // Where the record is no longer committed the change fails, and
        // its roll-back rebuilds the alias indexes whole from the record
        // files still present.
        auto ref = repo.UpdateRef(base::Context::Background(), "late:1", "", last);
        EXPECT_TRUE(ref || !repo.record(last)) << what << ": " << ref.error().message();
        auto resumed = RunGC(StepAction::kPlain, 0, run, c.plan_file);
        if (ref) {
          EXPECT_EQ(resumed.exit.exit_code, 1) << what;
          EXPECT_NE(resumed.out.find("reference changed"), std::string::npos) << what << ": " << resumed.out;
          ASSERT_TRUE(repo.record(last)) << what;
          ASSERT_TRUE(repo.record(DigestOf(Pkgs().keep))) << what;
          continue;
        }
        ASSERT_EQ(resumed.exit.exit_code, 0) << what << ": " << resumed.out;
        ExpectCollected(run, what);
        continue;
      }
      auto resumed = RunGC(StepAction::kPlain, 0, run, c.plan_file);
      ASSERT_EQ(resumed.exit.exit_code, 0) << what << ": " << resumed.out;
      ExpectCollected(run, what);
      if (HasFatalFailure()) return;
    }
  }
}

// Each name removed in the repository has its directory flushed before the
// journal is next replaced (a rename into checkpoints/) or appended to, and
// before the end.
std::string CheckRemovalsFlushed(const std::string& log, const std::string& root) {
  std::set<std::string> dirty;
  for (const auto& line : velmor::testing::LogLines(log)) {
    auto paren = line.find('(');
    // Calls that succeeded: 0, or the bytes of a write.
    const auto result = line.rfind(" = ");
    if (paren == std::string::npos || result == std::string::npos || line.compare(result, 5, " = -1") == 0) continue;
    std::string call = line.substr(0, paren);
    if (auto sp = call.rfind(' '); sp != std::string::npos) call = call.substr(sp + 1);
    std::string fd = velmor::testing::StraceFdPath(line.substr(paren + 1, line.find(',', paren) - paren - 1));
    if (!fd.starts_with(root)) continue;
    std::string rel = fd == root ? "." : fd.substr(root.size() + 1);
    if (call == "unlinkat") {
      if (!rel.starts_with("tmp")) dirty.insert(rel);
      if (line.find("AT_REMOVEDIR") != std::string::npos) {
        // A removed directory needs no flush of its own, nor anything below.
        auto q1 = line.find('"', paren), q2 = line.find('"', q1 + 1);
        std::string gone = rel + "/" + line.substr(q1 + 1, q2 - q1 - 1);
        std::erase_if(dirty, [&](const std::string& d) { return d == gone || d.starts_with(gone + "/"); });
      }
    } else if (call == "fsync" || call == "fdatasync") {
      dirty.erase(rel);
    } else if (((call == "renameat" || call == "renameat2") && line.find("/checkpoints>") != std::string::npos) ||
               (call == "write" && rel.starts_with("checkpoints/gc-"))) {
      if (!dirty.empty()) return fmt::format("{} unflushed before the journal was saved: {}", fmt::join(dirty, ", "), line);
    }
  }
  dirty.erase("checkpoints");  // the finished journal's removal is not relied on
  if (!dirty.empty()) return fmt::format("{} unflushed at the end", fmt::join(dirty, ", "));
  return {};
}

TEST(RepositoryGC, EveryRemovalFlushedBeforeTheJournalRecordsIt) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  CrashSetup c;
  std::string run = c.s.Fresh("run");
  std::string log = c.s.tmp / "strace.log";
  auto o = RunGC(StepAction::kPlain, 0, run, c.plan_file,
                 {"strace", "-f", "--seccomp-bpf", "-y", "-qq", "-e", "trace=write,fsync,fdatasync,renameat,renameat2,unlinkat", "-o", log});
  ASSERT_EQ(o.exit.exit_code, 0) << o.out;
  std::string root = fs::canonical(run).string();
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("/materialized>"), std::string::npos);
  EXPECT_EQ(CheckRemovalsFlushed(text, root), "");
  // The checker sees an unflushed removal.
  for (const std::string save : {"1 renameat2(4</r/tmp>, \".tmp-a\", 6</r/checkpoints>, \"gc-k.json\", 0) = 0\n",
                                  "1 write(7</r/checkpoints/gc-k.json>, \"record 3 sha256:0\\n\", 19) = 19\n"}) {
    EXPECT_NE(CheckRemovalsFlushed("1 unlinkat(5</r/records>, \"k.json\", 0) = 0\n" + save, "/r"), "") << save;
  }
  ExpectCollected(run, "traced run");
}

// The kernel fails one call of a kind: the run reports an error (bar the
// clean-ups nothing relies on), and a rerun finishes.
TEST(RepositoryGC, SystemCallFaultsFailTheRunAndARerunCompletes) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  CrashSetup c;
  std::string log = c.s.tmp / "strace.log";
  for (const std::string call : {"fsync", "renameat", "renameat2", "rename", "unlinkat"}) {
    SCOPED_TRACE(call);
    std::string dir = c.s.Fresh("count");
    auto counted =
        RunGC(StepAction::kPlain, 0, dir, c.plan_file, {"strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=" + call, "-o", log});
    ASSERT_EQ(counted.exit.exit_code, 0) << counted.out;
    const long calls = static_cast<long>(velmor::testing::LogLines(ReadFile(log)).size());
    if (call == "rename" || call == "renameat2") {
      // Moves here are renameat; were either of these used, they would be
      // faulted like it.
      if (calls == 0) continue;
    }
    ASSERT_GT(calls, 0);
    const long stride = std::getenv("VELMOR_REPOSITORY_CRASH_FULL") ? 1 : 7;
    for (long n = 1; n <= calls; n += stride) {
      std::string run = c.s.Fresh("run");
      std::string root = fs::canonical(run).string();
      auto o = RunGC(StepAction::kPlain, 0, run, c.plan_file,
                     {"strace", "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=" + call, "-e",
                      fmt::format("inject={}:error=EIO:when={}", call, n), "-o", log});
      std::string injected;
      long index = 0, injected_at = 0;
      for (const auto& line : velmor::testing::LogLines(ReadFile(log))) {
        index++;
        if (line.find("(INJECTED)") != std::string::npos) injected = line, injected_at = index;
      }
      const std::string what = fmt::format("{} at call {}: {}", call, n, injected);
      const bool scratch = injected.find("\".tmp-") != std::string::npos || injected.find(root) == std::string::npos;
      const bool finished_journal = injected.find("\"gc-") != std::string::npos && call == "unlinkat";
      const bool last_flush = call == "fsync" && injected.find("/checkpoints>") != std::string::npos && injected_at == calls;
      if (!(scratch || finished_journal || last_flush)) {
        EXPECT_EQ(o.exit.exit_code, 1) << what << " gave " << o.out;
      }
      // A run that finished but could not remove its journal is finished
      // again by the same plan, which then removes it.
      if (o.exit.exit_code != 0 || finished_journal) {
        auto rerun = RunGC(StepAction::kPlain, 0, run, c.plan_file);
        ASSERT_EQ(rerun.exit.exit_code, 0) << what << ": " << rerun.out;
      }
      ExpectCollected(run, what);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace gc_test
}  // namespace velmor::repository

namespace velmor::repository {
namespace gc_test {

base::Child StartChild(base::ChildOptions opts) {
  opts.env = base::EnvSet(opts.env, "ASAN_OPTIONS", "detect_leaks=0");
  auto c = base::Child::Start(base::Context::Background(), opts);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : base::Child{};
}

bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == path && !lec) return true;
  }
  return false;
}

// Polls, a bounded number of times, until the process has the lock file
// open: it is then waiting for the lock (or holds it).
bool WaitsOn(base::Child& c, const std::string& lock_file) {
  for (int i = 0; i < 20000; i++) {
    if (c.Exited()) return false;
    if (HasOpen(c.Pid(), lock_file)) return true;
    ::usleep(1000);
  }
  return false;
}

// A lease in another process holds the collection of its record until it
// ends, by closing or by its holder's death; the record stays meanwhile.
TEST(RepositoryGC, LeasedRecordWaitsForItsLease) {
  for (const std::string kind : {"payload", "materialized"}) {
    for (bool kill_holder : {false, true}) {
      SCOPED_TRACE(kind + (kill_holder ? " killed" : " closed"));
      CrashSetup c;
      std::string run = c.s.Fresh("run");
      const std::string leased = DigestOf(Pkgs().gone2);
      fs::remove_all(run + "/materialized/" + Key(leased));
      auto holder = StartChild(velmor::testing::ChildBodyOptions("repository-gc-hold", {run, leased, kind}));
      auto line = holder.ReadSome(base::Context::Background(), base::Stream::kStdout, 4096);
      ASSERT_TRUE(line && line->starts_with("held")) << (line ? *line : line.error().message());
      auto gc = StartChild(
          velmor::testing::StepBodyOptions("repository-gc-apply", StepAction::kPlain, 0, {run, c.plan_file}));
      const LockKind waited = kind == "payload" ? LockKind::kDigest : LockKind::kMaterialize;
      const std::string lock_file = fs::canonical(run).string() + "/.publication-locks/" + base::Sha256Hex(LockName(waited, leased)) + ".lock";
      ASSERT_TRUE(WaitsOn(gc, lock_file));
      EXPECT_TRUE(RepoAt(run).record(leased)) << "deleted under a lease";
      if (kill_holder) {
        holder.Kill();
      } else {
        (void)holder.Take(base::Stream::kStdin);  // end of input: the holder closes its lease
      }
      (void)holder.Wait(base::Context::Background());
      auto out = gc.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
      auto exit = gc.Wait(base::Context::Background());
      ASSERT_TRUE(exit);
      ASSERT_EQ(exit->exit_code, 0) << (out ? *out : "");
      ExpectCollected(run, "after the lease");
    }
  }
}

}  // namespace gc_test
}  // namespace velmor::repository
