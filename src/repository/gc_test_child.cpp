// The children of the collection suites (gc_test.cpp): a plan applied and
// stopped at a durable step, and a lease held until the test lets go.
#include <unistd.h>

#include <string>
#include <vector>

#include "repository/gc.h"
#include "repository/repository.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace gc_test_child {

Repository RepoAt(const std::string& root) {
  return Repository{.Root = root, .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
}

// args: root, plan file.
base::Status GCBody(const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Fail("want root and plan file");
  Repository repo = RepoAt(args[0]);
  VELMOR_ASSIGN(GCPlan plan, DecodeGCPlan(velmor::testing::ReadFile(args[1])));
  return repo.ApplyGC(base::Context::Background(), plan, false).second;
}
const bool kGCBody = velmor::testing::RegisterStepBody("repository-gc-apply", &GCBody);

// args: root, digest, kind ("payload" or "materialized"). Holds a lease on
// the record until its input ends.
int HoldBody(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  Repository repo = RepoAt(args[0]);
  auto ctx = base::Context::Background();
  Record rec{.Digest = args[1]};
  auto say = [](const std::string& s) { (void)!::write(STDOUT_FILENO, (s + "\n").data(), s.size() + 1); };
  auto wait_eof = [] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  };
  if (args[2] == "payload") {
    auto lease = repo.PayloadSources(ctx, rec);
    if (!lease) return say("error: " + lease.error().message()), 1;
    say("held");
    wait_eof();
    return lease->Close() ? 0 : 1;
  }
  auto lease = repo.LeaseMaterialized(ctx, rec);
  if (!lease) return say("error: " + lease.error().message()), 1;
  say("held");
  wait_eof();
  return lease->Close() ? 0 : 1;
}
const bool kHoldBody = velmor::testing::RegisterChildBody("repository-gc-hold", &HoldBody);

}  // namespace gc_test_child
}  // namespace velmor::repository
