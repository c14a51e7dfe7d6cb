// Payload and materialization leases across real processes: what waits
// for a lease, what a lease holder is refused, and one build for two
// leasing processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "archiveutil/archiveutil.h"
#include "base/files.h"
#include "base/process.h"
#include "oci/manifest.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace lease_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::StepAction;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// ---- the package handed to children as files (read back by
// lease_test_child.cpp's LoadImport) ----

void SavePackage(const fixture::Package& p, const std::string& dir) {
  fs::create_directories(dir);
  WriteFile(dir + "/manifest", p.manifest.Bytes);
  WriteFile(dir + "/config", p.config);
  WriteFile(dir + "/yaml", p.yaml);
  WriteFile(dir + "/layer", p.layer);
  WriteFile(dir + "/name", p.full_name);
  WriteFile(dir + "/version", p.version);
}

// ---- child bodies: lease_test_child.cpp ----

struct Proc {
  base::Child child;
  std::string out;
  static Proc Start(const std::vector<std::string>& args) {
    auto opts = velmor::testing::ChildBodyOptions("repository-lease-op", args);
    opts.env = base::EnvSet(opts.env, "ASAN_OPTIONS", "detect_leaks=0");
    auto c = base::Child::Start(base::Context::Background(), opts);
    EXPECT_TRUE(c) << c.error().message();
    Proc p;
    if (c) p.child = std::move(*c);
    return p;
  }
  // Reads until the output holds text (or the child's output ends).
  bool WaitFor(const std::string& text) {
    while (out.find(text) == std::string::npos) {
      auto s = child.ReadSome(base::Context::Background(), base::Stream::kStdout, 4096);
      if (!s || s->empty()) return false;
      out += *s;
    }
    return true;
  }
  std::string Finish() {
    (void)child.Take(base::Stream::kStdin);  // end of input lets a holder go
    auto rest = child.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
    if (rest) out += *rest;
    auto exit = child.Wait(base::Context::Background());
    EXPECT_TRUE(exit);
    return out;
  }
};

// The file of a named lock of the repository.
std::string LockFile(const Repository& repo, LockKind kind, const std::string& part) {
  return fs::canonical(repo.Root).string() + "/.publication-locks/" + base::Sha256Hex(LockName(kind, part)) + ".lock";
}

bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec);
    if (!lec && target == path) return true;
  }
  return false;
}

// Waits, a bounded number of looks, until the child has the lock file
// open while it is still running. The lock layer polls a non-blocking
// lock, so the kernel lists no waiter; an open lock file that another
// process holds exclusively means the child is waiting for it.
bool BlocksOnLock(std::vector<Proc*> procs, const std::string& lock_file) {
  for (int i = 0; i < 20000; i++) {
    for (Proc* p : procs) {
      if (p->child.Exited()) return false;
      if (HasOpen(p->child.Pid(), lock_file)) return !p->child.Exited();
    }
    ::usleep(1000);
  }
  return false;
}
bool BlocksOnLock(Proc& p, const std::string& lock_file) { return BlocksOnLock(std::vector<Proc*>{&p}, lock_file); }

struct Fixture {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  fixture::Package pkg = fixture::MakePackage("acme/tool", "1.0.0");
  Record rec;
  std::string pkgdir = tmp / "pkg";
  Fixture() {
    fs::create_directory(repo.Root);
    auto r = repo.ImportSources(base::Context::Background(), pkg.Import("acme/tool:1"));
    EXPECT_TRUE(r) << r.error().message();
    if (r) rec = *r;
    SavePackage(pkg, pkgdir);
  }
};

TEST(PayloadLease, SourcesReadersAndClose) {
  Fixture f;
  auto ctx = base::Context::Background();
  auto lease = f.repo.PayloadSources(ctx, f.rec);
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_EQ(lease->Blobs.size(), 2u);
  EXPECT_EQ(lease->Blobs[0].Descriptor.MediaType, oci::kZiruvovodConfigMediaType);
  EXPECT_EQ(lease->Blobs[1].Descriptor.Digest, f.rec.LayerDigest);
  EXPECT_EQ(lease->Manifest->Digest(), f.rec.Digest);
  EXPECT_EQ(lease->ZiruvovodManifest->Digest(), f.rec.ZiruvovodManifestDigest);
  for (const auto& s : {lease->Manifest, lease->Blobs[0].Source, lease->Blobs[1].Source, lease->ZiruvovodManifest}) {
    EXPECT_TRUE(blobsource::Verify(s)) << s->Digest();
  }
  // The holder may take no lock that a collector waiting for this record
  // holds, from any of its threads.
  std::string refused;
  std::thread([&] {
    auto l = f.repo.lock(ctx, LockKind::kLifecycle);
    refused = l ? "taken" : l.error().message();
  }).join();
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  auto r = lease->Blobs[1].Source->Open();
  ASSERT_TRUE(r);
  auto busy = lease->Close();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "blob source has active readers");
  auto after = lease->Manifest->Open();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "file already closed");
  EXPECT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Close());  // the count goes down once
  EXPECT_TRUE(lease->Close());
  EXPECT_TRUE(lease->Close());
  // Released: the lifecycle lock may be taken again.
  EXPECT_TRUE(f.repo.lock(ctx, LockKind::kLifecycle));
  EXPECT_EQ(lease->Manifest->Size(), static_cast<int64_t>(f.pkg.manifest.Bytes.size()));
  EXPECT_TRUE(PayloadLease().Close());
}

TEST(PayloadLease, LayerCopyOfZiruvovodYAMLAndMissingContent) {
  Fixture f;
  auto ctx = base::Context::Background();
  auto other = fixture::MakePackage("acme/other", "1.0.0");
  // A record that names no attachment: the layer's own copy is the one.
  auto full = other.Import("");
  auto imported = f.repo.ImportSources(ctx, full);
  ASSERT_TRUE(imported) << imported.error().message();
  auto rec = f.repo.record(imported->Digest);
  ASSERT_TRUE(rec);
  rec->ZiruvovodManifestDigest.clear();
  const std::string record_file = f.repo.Root + "/records/" + Key(rec->Digest) + ".json";
  fs::permissions(record_file, fs::perms::owner_write, fs::perm_options::add);
  WriteFile(record_file, EncodeRecord(*rec));
  ASSERT_TRUE(f.repo.record(rec->Digest)) << f.repo.record(rec->Digest).error().message();
  {
    auto lease = f.repo.PayloadSources(ctx, *rec);
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(lease->ZiruvovodManifest->Digest(), "sha256:" + base::Sha256Hex(other.yaml));
    EXPECT_TRUE(blobsource::Verify(lease->ZiruvovodManifest));
    EXPECT_TRUE(lease->Close());
  }
  fs::remove(f.repo.Root + "/blobs/" + Key(rec->LayerDigest));
  auto gone = f.repo.PayloadSources(ctx, *rec);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("artifact semantic validation failed: ")) << gone.error().message();
  EXPECT_TRUE(base::IsNotExist(gone.error()));
  // No lock stays held.
  EXPECT_TRUE(f.repo.lock(ctx, LockKind::kLifecycle));
}

// A payload lease in one process holds off an import of the same digest
// and a materialization in others until it is closed, or its holder dies.
TEST(LeaseProcesses, PayloadLeaseHoldsOffImportAndMaterialization) {
  for (bool kill_holder : {false, true}) {
    Fixture f;
    auto holder = Proc::Start({"hold-payload", f.repo.Root, f.rec.Digest});
    ASSERT_TRUE(holder.WaitFor("held")) << holder.out;
    auto importer = Proc::Start({"import", f.repo.Root, f.pkgdir});
    auto builder = Proc::Start({"materialize", f.repo.Root, f.rec.Digest});
    const std::string digest_lock = LockFile(f.repo, LockKind::kDigest, f.rec.Digest);
    const std::string lifecycle_lock = LockFile(f.repo, LockKind::kLifecycle, "");
    // One of them waits for the digest lock with the lifecycle lock held,
    // the other for the lifecycle lock.
    ASSERT_TRUE(BlocksOnLock({&importer, &builder}, digest_lock))
        << "nothing waited for the leased digest";
    EXPECT_TRUE(BlocksOnLock(importer, lifecycle_lock));
    EXPECT_TRUE(BlocksOnLock(builder, lifecycle_lock));
    EXPECT_FALSE(importer.child.Exited());
    if (kill_holder) {
      holder.child.Kill();
      (void)holder.child.Wait(base::Context::Background());
    } else {
      EXPECT_NE(holder.Finish().find("closed"), std::string::npos) << holder.out;
    }
    EXPECT_NE(importer.Finish().find("imported"), std::string::npos) << importer.out;
    EXPECT_NE(builder.Finish().find("1 " + f.repo.Root), std::string::npos) << builder.out;
  }
}

// A materialization lease holds off a collector of its record; the holder
// itself is refused the lifecycle lock instead of deadlocking with it.
TEST(LeaseProcesses, MaterializationLeaseHoldsOffCollectorAndHolderIsRefused) {
  Fixture f;
  auto holder = Proc::Start({"hold-materialized", f.repo.Root, f.rec.Digest});
  ASSERT_TRUE(holder.WaitFor("held ")) << holder.out;
  auto collector = Proc::Start({"collector", f.repo.Root, f.rec.Digest});
  ASSERT_TRUE(collector.WaitFor("lifecycle")) << collector.out;
  ASSERT_TRUE(BlocksOnLock(collector, LockFile(f.repo, LockKind::kMaterialize, f.rec.Digest)));
  EXPECT_EQ(holder.Finish().find("error"), std::string::npos) << holder.out;
  EXPECT_NE(collector.Finish().find("collected"), std::string::npos) << collector.out;

  // A payload lease holder asking for the lifecycle lock while a
  // collector holds it and waits for the record: refused, not a deadlock.
  auto payload = Proc::Start({"hold-payload-then-lifecycle", f.repo.Root, f.rec.Digest});
  ASSERT_TRUE(payload.WaitFor("held")) << payload.out;
  auto waiting = Proc::Start({"collector", f.repo.Root, f.rec.Digest});
  ASSERT_TRUE(waiting.WaitFor("lifecycle"));
  ASSERT_TRUE(BlocksOnLock(waiting, LockFile(f.repo, LockKind::kDigest, f.rec.Digest)));
  ASSERT_TRUE(payload.WaitFor("refused: ")) << payload.out;
  EXPECT_NE(payload.Finish().find("closed"), std::string::npos) << payload.out;
  EXPECT_NE(waiting.Finish().find("collected"), std::string::npos) << waiting.out;
}

TEST(LeaseProcesses, TwoProcessesLeasingOneRecordGetOneBuildAndOnePath) {
  Fixture f;
  auto a = Proc::Start({"materialize", f.repo.Root, f.rec.Digest});
  auto b = Proc::Start({"materialize", f.repo.Root, f.rec.Digest});
  std::string oa = a.Finish(), ob = b.Finish();
  ASSERT_EQ(oa.find("error"), std::string::npos) << oa;
  ASSERT_EQ(ob.find("error"), std::string::npos) << ob;
  long builds = std::stol(oa) + std::stol(ob);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(oa.substr(oa.find(' ')), ob.substr(ob.find(' ')));
}

// The change op on the repository at root in a child, stopped as action
// says at step.
velmor::testing::StepRun RunCrash(const std::string& root, const std::string& op, const std::string& digest,
                                  StepAction action, long step) {
  return velmor::testing::RunStepBody("repository-upkeep-crash", action, step, {root, op, digest});
}

// Nothing under materialized/ but sealed trees and stages of dead builds.
void ExpectOnlySealedTrees(const Repository& repo) {
  for (const auto& e : fs::directory_iterator(repo.Root + "/materialized")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".stage-")) continue;
    ASSERT_TRUE(e.is_directory() && !e.is_symlink()) << name;
    base::UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(archiveutil::ValidateSealed(fd.get())) << name;
  }
}

TEST(UpkeepCrash, MaterializationKilledOrFailedAtEveryStep) {
  Fixture f;
  long steps = RunCrash(f.repo.Root, "materialize", f.rec.Digest, StepAction::kCount, 0).Steps();
  ASSERT_GT(steps, 2);
  const std::string tree = f.repo.Root + "/materialized/" + Key(f.rec.Digest);
  for (StepAction mode : {StepAction::kKill, StepAction::kFail}) {
    for (long n = 1; n <= steps; n++) {
      SCOPED_TRACE(std::string(mode == StepAction::kKill ? "kill" : "fail") + " at " + std::to_string(n));
      Fixture g;
      std::string out = RunCrash(g.repo.Root, "materialize", g.rec.Digest, mode, n).out;
      if (mode == StepAction::kFail) {
        EXPECT_NE(out.find("error: "), std::string::npos) << out;
      }
      ExpectOnlySealedTrees(g.repo);
      auto lease = g.repo.LeaseMaterialized(base::Context::Background(), g.rec);
      ASSERT_TRUE(lease) << lease.error().message();
      EXPECT_TRUE(lease->Close());
      ExpectOnlySealedTrees(g.repo);
      for (const auto& e : fs::directory_iterator(g.repo.Root + "/materialized")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".stage-")) << e.path();
      }
      EXPECT_TRUE(g.repo.Verify(base::Context::Background(), g.rec).ok());
    }
  }
}

TEST(UpkeepCrash, CheckpointKilledOrFailedAtEveryStep) {
  Fixture f;
  const std::string d1 = "sha256:" + std::string(64, '1'), d2 = "sha256:" + std::string(64, '2');
  ASSERT_TRUE(f.repo.SaveCheckpoint(base::Context::Background(), "pass", {.LastDigest = d1, .Imported = 1}));
  long steps = RunCrash(f.repo.Root, "checkpoint", d1, StepAction::kCount, 0).Steps();
  ASSERT_GT(steps, 0);
  for (StepAction mode : {StepAction::kKill, StepAction::kFail}) {
    for (long n = 1; n <= steps; n++) {
      SCOPED_TRACE(std::string(mode == StepAction::kKill ? "kill" : "fail") + " at " + std::to_string(n));
      Fixture g;
      ASSERT_TRUE(g.repo.SaveCheckpoint(base::Context::Background(), "pass", {.LastDigest = d1, .Imported = 1}));
      std::string out = RunCrash(g.repo.Root, "checkpoint", d2, mode, n).out;
      auto cp = g.repo.LoadCheckpoint("pass");
      ASSERT_TRUE(cp) << cp.error().message();
      EXPECT_TRUE(*cp == (Checkpoint{.LastDigest = d1, .Imported = 1}) || *cp == (Checkpoint{.LastDigest = d2, .Imported = 2}));
      if (out.find(" ok") != std::string::npos) {
        EXPECT_EQ(cp->LastDigest, d2);
      }
      // A rerun completes.
      EXPECT_TRUE(g.repo.SaveCheckpoint(base::Context::Background(), "pass", {.LastDigest = d2, .Imported = 2}));
    }
  }
}

}  // namespace lease_test
}  // namespace velmor::repository
