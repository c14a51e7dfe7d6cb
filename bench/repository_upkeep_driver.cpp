// Driver of bench/repository-upkeep.sh: times materialization leases of
// the record a repository holds.
//
//   velmor-repository-upkeep-bench lease ROOT        first and second lease of every record
//   velmor-repository-upkeep-bench resolve ROOT NAME  Resolve and HasExact of NAME, median of 5 each
//   velmor-repository-upkeep-bench check ROOT         CheckAll, which must find the repository healthy
//   velmor-repository-upkeep-bench gc ROOT            every other reference deleted, then ApplyGC of the plan
//   velmor-repository-upkeep-bench unreference ROOT   the first half of gc
//   velmor-repository-upkeep-bench collect ROOT       the second half: PlanGC and the timed ApplyGC
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "repository/repository.h"

namespace {

namespace repository = velmor::repository;

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Prints one line per record, with both times on it; an empty repository prints nothing and
// succeeds.
int LeaseCommand(const std::string& root) {
  repository::Repository repo{.Root = root};
  auto ctx = velmor::base::Context::Background();
  auto recs = repo.List(0);
  if (!recs) {
    std::fprintf(stderr, "list: %s\n", recs.error().message().c_str());
    return 1;
  }
  for (const auto& rec : *recs) {
    // The first lease is closed before the second is taken, so "later" times a record already
    // leased and released once in this run, not two leases held together.
    for (const char* which : {"first", "later"}) {
      auto start = std::chrono::steady_clock::now();
      auto lease = repo.LeaseMaterialized(ctx, rec);
      // Taken before the result check and before Close, so neither counts as leasing time.
      double secs = Seconds(start);
      if (!lease) {
        std::fprintf(stderr, "lease: %s\n", lease.error().message().c_str());
        return 1;
      }
      if (auto st = lease->Close(); !st) {
        std::fprintf(stderr, "close: %s\n", st.error().message().c_str());
        return 1;
      }
      std::printf("%s=%.4f ", which, secs);
    }
    std::printf("\n");
  }
  return 0;
}

// Sorts its own copy, so the caller's order is kept. Five values give index 2, the true middle; an
// even count gives the upper of the middle two. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int ResolveCommand(const std::string& root, const std::string& name) {
  repository::Repository repo{.Root = root};
  std::vector<double> resolve, has;
  // The two calls alternate, so a slow spell of the machine falls on both rather than on one set
  // of five.
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    auto rec = repo.Resolve(name);
    resolve.push_back(Seconds(start));
    if (!rec) {
      std::fprintf(stderr, "resolve: %s\n", rec.error().message().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    auto found = repo.HasExact(name);
    has.push_back(Seconds(start));
    // The result is tested before it is dereferenced: an error and a clean "no" both end the run,
    // but with different messages.
    if (!found || !*found) {
      std::fprintf(stderr, "has-exact: %s\n", found ? "not found" : found.error().message().c_str());
      return 1;
    }
  }
  std::printf("resolve=%.4f has_exact=%.4f\n", Median(resolve), Median(has));
  return 0;
}

int CheckCommand(const std::string& root) {
  repository::Repository repo{.Root = root};
  auto ctx = velmor::base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  auto report = repo.CheckAll(ctx);
  double secs = Seconds(start);
  // An unhealthy repository fails the run even though CheckAll itself succeeded, so no time is
  // printed for it.
  if (!report || !report->Healthy) {
    std::fprintf(stderr, "check: %s\n", report ? "unhealthy" : report.error().message().c_str());
    return 1;
  }
  std::printf("check=%.4f records=%zu\n", secs, report->Records.size());
  return 0;
}

// Deletes the references at even positions of the snapshot: of 5 it deletes 3 and leaves 2. A
// second run starts from what is left and halves it again.
int UnreferenceCommand(const std::string& root) {
  repository::Repository repo{.Root = root};
  auto ctx = velmor::base::Context::Background();
  // Read once before the first deletion, so the positions counted below belong to one fixed list.
  auto refs = repo.referenceSnapshotMode(false);
  if (!refs) {
    std::fprintf(stderr, "references: %s\n", refs.error().message().c_str());
    return 1;
  }
  std::size_t i = 0;
  for (const auto& [ref, digest] : *refs) {
    if (i++ % 2 != 0) continue;
    if (auto st = repo.DeleteRef(ctx, ref, digest); !st) {
      std::fprintf(stderr, "delete %s: %s\n", ref.c_str(), st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

// Expects UnreferenceCommand to have run before, in this process or an earlier one; otherwise
// there may be little to remove. Planning stays outside the timed part.
int CollectCommand(const std::string& root) {
  repository::Repository repo{.Root = root};
  auto ctx = velmor::base::Context::Background();
  auto plan = repo.PlanGC();
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  // The report and the status come back side by side, so the status must be checked before the
  // report's numbers are used.
  auto [report, st] = repo.ApplyGC(ctx, *plan, false);
  double secs = Seconds(start);
  if (!st) {
    std::fprintf(stderr, "gc: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::size_t removed = report.DeletedRecords.size();
  // Guards the division when nothing was removed; 0.5 s for 100 records prints
  // per_record=0.005000.
  std::printf("gc=%.4f removed=%zu per_record=%.6f\n", secs, removed, removed ? secs / removed : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "lease") return LeaseCommand(args[1]);
  if (args.size() == 2 && args[0] == "check") return CheckCommand(args[1]);
  if (args.size() == 2 && args[0] == "gc") {
    // A failed first half returns its code at once, so the collection is never timed on a
    // half-prepared repository.
    if (int rc = UnreferenceCommand(args[1])) return rc;
    return CollectCommand(args[1]);
  }
  if (args.size() == 2 && args[0] == "unreference") return UnreferenceCommand(args[1]);
  if (args.size() == 2 && args[0] == "collect") return CollectCommand(args[1]);
  if (args.size() == 3 && args[0] == "resolve") return ResolveCommand(args[1], args[2]);
  std::fprintf(stderr, "usage: see bench/repository-upkeep.sh\n");
  return 2;
}
