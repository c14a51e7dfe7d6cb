// The children of the lease suites (lease_test.cpp): leases held until the
// test lets go, builds, imports and collections that wait for them, and
// upkeep stopped at a durable step.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "oci/manifest.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace lease_test_child {

using velmor::testing::ReadFile;

// The package lease_test.cpp's SavePackage wrote to dir.
base::Result<SourceImport> LoadImport(const std::string& dir) {
  // The manifest is passed on as the bytes read, not encoded again, so its digest stays that of
  // the saved package. The decoded form only supplies the descriptors that pair the config and
  // first layer with their files; at(0) throws if the manifest lists no layer.
  std::string manifest = ReadFile(dir + "/manifest");
  VELMOR_ASSIGN(oci::Manifest m, oci::DecodeManifest(manifest));
  return SourceImport{.Reference = "",
                      .Name = ReadFile(dir + "/name"),
                      .Version = ReadFile(dir + "/version"),
                      .Manifest = blobsource::Bytes(manifest),
                      .ZiruvovodManifest = blobsource::Bytes(ReadFile(dir + "/yaml")),
                      .Blobs = {oci::SourceBlob{m.Config, blobsource::Bytes(ReadFile(dir + "/config"))},
                                oci::SourceBlob{m.Layers.at(0), blobsource::Bytes(ReadFile(dir + "/layer"))}}};
}

// Writes straight to the descriptor: a line left in a stdio buffer would not reach the parent
// while this child blocks on a lock or on its input.
void Say(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// Bytes that arrive are dropped; only end of input or a read error ends the wait. Proc::Finish in
// the test lets a holder go by taking its stdin.
void WaitForEOF() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// Stages begun by this process. The test adds up the counts of two materialize children and
// expects 1.
long stage_count = 0;
base::Status CountStages(std::string_view step) {
  if (step == "materialize-stage") ++stage_count;
  return base::Ok();
}

// args: root, op ("materialize" digest, or "checkpoint" digest).
base::Status CrashBody(const std::vector<std::string>& args) {
  // The order here is root, op, digest, while LeaseOpBody takes the op first. An op other than
  // "materialize" runs the checkpoint save.
  if (args.size() != 3) return base::Fail("want root, op and digest");
  Repository repo{.Root = args[0]};
  auto ctx = base::Context::Background();
  if (args[1] == "materialize") {
    auto lease = repo.LeaseMaterialized(ctx, Record{.Digest = args[2]});
    return lease ? lease->Close() : base::Status(base::Fail(lease.error()));
  }
  // The test has stored an imported count of 1 beforehand, so 2 never counts as a regression. The
  // digest is the stored one or a greater one.
  return repo.SaveCheckpoint(ctx, "pass", Checkpoint{.LastDigest = args[2], .Imported = 2});
}
// Initializing this constant registers the body, under the name the test's RunCrash asks for.
const bool kCrashBody = velmor::testing::RegisterStepBody("repository-upkeep-crash", &CrashBody);

// args: op, root, digest or package directory.
int LeaseOpBody(const std::vector<std::string>& args) {
  // Exit status 2 means wrong arguments or an unknown op, 1 an operation that failed; the tests
  // mostly go by the printed words.
  if (args.size() != 3) return 2;
  const std::string& op = args[0];
  Repository repo{.Root = args[1]};
  auto ctx = base::Context::Background();
  Record rec{.Digest = args[2]};
  if (op == "hold-payload" || op == "hold-payload-then-lifecycle") {
    auto lease = repo.PayloadSources(ctx, rec);
    if (!lease) return Say("error: " + lease.error().message()), 1;
    // Said only once the lease is held, so the test can start its competing processes knowing they
    // will meet it.
    Say("held");
    if (op == "hold-payload-then-lifecycle") {
      // From another thread than the one that took the lease.
      std::string got;
      std::thread([&] {
        auto l = repo.lock(ctx, LockKind::kLifecycle);
        got = l ? "lifecycle taken" : "refused: " + l.error().message();
      }).join();
      Say(got);
    }
    WaitForEOF();
    auto st = lease->Close();
    Say(st ? "closed" : "close error: " + st.error().message());
    return 0;
  }
  if (op == "hold-materialized") {
    auto lease = repo.LeaseMaterialized(ctx, rec);
    if (!lease) return Say("error: " + lease.error().message()), 1;
    Say("held " + lease->Path);
    WaitForEOF();
    return lease->Close() ? 0 : 1;
  }
  if (op == "materialize") {
    // The hook is set only around the lease call, so the count covers nothing else. A child that
    // finds the tree already built prints 0 and the path, the one that built it prints 1 and the
    // same path.
    rootreplace::failpoint_hook = CountStages;
    auto lease = repo.LeaseMaterialized(ctx, rec);
    rootreplace::failpoint_hook = nullptr;
    if (!lease) return Say("error: " + lease.error().message()), 1;
    Say(std::to_string(stage_count) + " " + lease->Path);
    return lease->Close() ? 0 : 1;
  }
  if (op == "import") {
    auto in = LoadImport(args[2]);
    if (!in) return Say("error: " + in.error().message()), 1;
    auto im = repo.ImportSources(ctx, *in);
    Say(im ? "imported" : "error: " + im.error().message());
    return im ? 0 : 1;
  }
  if (op == "collector") {
    // What a collection deleting the record does first: the lifecycle
    // lock, then the record's digest lock, then its materialize lock.
    auto l = repo.lock(ctx, LockKind::kLifecycle);
    if (!l) return Say("error: " + l.error().message()), 1;
    Say("lifecycle");
    // The lifecycle lock stays in scope while this waits, which is the state the tests need: a
    // collector that has said "lifecycle" and is blocked on a record lock.
    auto d = repo.lock(ctx, LockKind::kDigest, rec.Digest);
    if (!d) return Say("error: " + d.error().message()), 1;
    auto m = repo.lock(ctx, LockKind::kMaterialize, rec.Digest);
    Say(m ? "collected" : "error: " + m.error().message());
    return 0;
  }
  return 2;
}
const bool kLeaseOpBody = velmor::testing::RegisterChildBody("repository-lease-op", &LeaseOpBody);

}  // namespace lease_test_child
}  // namespace velmor::repository
