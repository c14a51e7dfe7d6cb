// Driver of bench/repository-upkeep.sh: times materialization leases of
// the record a repository holds.
//
//   velmor-repository-upkeep-bench lease ROOT   first and second lease of every record
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "repository/repository.h"

namespace {

namespace repository = velmor::repository;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int LeaseCommand(const std::string& root) {
  repository::Repository repo{.Root = root};
  auto ctx = velmor::base::Context::Background();
  auto recs = repo.List(0);
  if (!recs) {
    std::fprintf(stderr, "list: %s\n", recs.error().message().c_str());
    return 1;
  }
  for (const auto& rec : *recs) {
    for (const char* which : {"first", "later"}) {
      auto start = std::chrono::steady_clock::now();
      auto lease = repo.LeaseMaterialized(ctx, rec);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "lease") return LeaseCommand(args[1]);
  std::fprintf(stderr, "usage: see bench/repository-upkeep.sh\n");
  return 2;
}
