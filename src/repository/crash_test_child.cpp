// The children of the repository's crash suites (crash_test.cpp): one
// change stopped at a durable step, and the kill loop's writers and
// readers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "repository/crash_packages_test.h"
#include "repository/repository.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"

namespace velmor::repository {
namespace crash_test_child {

using crash_packages::DigestOf;
using crash_packages::PackageNamed;
using velmor::testing::StepAction;

// One change of the repository, by name.
base::Status RunOp(const Repository& repo, const std::string& op) {
  auto ctx = base::Context::Background();
  auto canonical = [&](const std::string& r) { return *repo.canonicalRef(r); };
  auto import = [&](const std::string& pkg, const std::string& ref) -> base::Status {
    auto rec = repo.ImportSources(ctx, PackageNamed(pkg).Import(ref));
    if (!rec) return base::Fail(rec.error());
    return base::Ok();
  };
  if (op == "import-ref") return import("tool2", "tool:2");
  if (op == "import-noref") return import("tool2", "");
  if (op == "import-existing") return import("tool1", "tool:stable");
  if (op == "update") return repo.UpdateRef(ctx, "other:1", DigestOf("other"), DigestOf("tool1"));
  if (op == "create") return repo.UpdateRef(ctx, "tool:new", "", DigestOf("other"));
  if (op == "delete") return repo.DeleteRef(ctx, canonical("tool:1"), DigestOf("tool1"));
  if (op == "recover") return repo.Recover(ctx);
  if (op == "rebuild") return repo.rebuildAliases();
  return base::Failf("unknown op {}", op);
}

// args: root, op.
base::Status CrashOpBody(const std::vector<std::string>& args) {
  if (args.size() != 2) return base::Fail("want root and op");
  return RunOp(Repository{.Root = args[0]}, args[1]);
}
const bool kCrashOpBody = velmor::testing::RegisterStepBody("repository-crash-op", &CrashOpBody);

void AppendLine(int fd, const std::string& line, bool flush) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  if (flush) ::fsync(fd);
}

// args: root, writer id, seed, log. Runs changes of its own references and
// imports until its failpoint kills it. The log holds an intent before each
// change and a flushed acknowledgement after it.
int WriterBody(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  Repository repo{.Root = args[0]};
  const std::string id = args[1];
  std::mt19937_64 rng(std::stoull(args[2]));
  int log = ::open(args[3].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return 2;
  velmor::testing::ArmFailpoint(StepAction::kKill, 1 + static_cast<long>(rng() % 400));
  auto ctx = base::Context::Background();
  std::vector<std::string> pool;
  for (int i = 1; i <= 6; i++) pool.push_back(fmt::format("loop{}", i));
  for (long n = 0;; n++) {
    int op = static_cast<int>(rng() % 4);
    const std::string pkg = pool[rng() % pool.size()];
    const std::string digest = DigestOf(pkg);
    if (op == 0) {
      // One reference per writer and package, so that the repository
      // stays the same size however long the loop runs.
      std::string ref = rng() % 2 ? fmt::format("w{}/imp:{}", id, pkg) : "";
      std::string canonical = ref.empty() ? "" : *repo.canonicalRef(ref);
      AppendLine(log, fmt::format("intent import {} {}", digest, canonical), false);
      auto rec = repo.ImportSources(ctx, PackageNamed(pkg).Import(ref));
      if (!rec) {
        std::fprintf(stderr, "writer %s: import: %s\n", id.c_str(), rec.error().message().c_str());
        return 3;
      }
      AppendLine(log, fmt::format("ack import {} {}", digest, canonical), true);
      continue;
    }
    // Changes of one of the writer's own references, to committed records.
    const std::string canonical = *repo.canonicalRef(fmt::format("w{}/ref{}:t", id, rng() % 3));
    if (!repo.record(digest)) continue;
    std::string current;
    auto cur = repo.referenceDigest(canonical);
    if (cur) {
      current = *cur;
    } else if (!base::IsNotExist(cur.error())) {
      std::fprintf(stderr, "writer %s: read: %s\n", id.c_str(), cur.error().message().c_str());
      return 3;
    }
    base::Status st;
    std::string target;
    if (op == 3 && !current.empty()) {
      AppendLine(log, fmt::format("intent ref {} -", canonical), false);
      st = repo.DeleteRef(ctx, canonical, current);
      target = "-";
    } else {
      target = digest;
      AppendLine(log, fmt::format("intent ref {} {}", canonical, digest), false);
      st = repo.UpdateRef(ctx, canonical, current, digest);
    }
    if (!st) {
      std::fprintf(stderr, "writer %s: change %s: %s\n", id.c_str(), canonical.c_str(), st.error().message().c_str());
      return 3;
    }
    AppendLine(log, fmt::format("ack ref {} {}", canonical, target), true);
  }
}
const bool kWriterBody = velmor::testing::RegisterChildBody("repository-writer", &WriterBody);

// args: root, log. Reads without locks until killed; every record it was
// given goes to the log.
int ReaderBody(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  Repository repo{.Root = args[0]};
  int log = ::open(args[1].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return 2;
  for (unsigned n = 0;; n++) {
    switch (n % 3) {
      case 0:
        if (auto recs = repo.scanAllRecords()) {
          for (const auto& r : *recs) AppendLine(log, r.Digest, false);
        }
        break;
      case 1:
        if (auto refs = repo.referenceSnapshotMode(false)) {
          for (const auto& [_, d] : *refs) {
            if (repo.record(d)) AppendLine(log, d, false);
          }
        }
        break;
      case 2:
        if (auto t = repo.readAlias("team/tool")) {
          for (const auto& d : *t) AppendLine(log, d, false);
        }
        break;
    }
  }
}
const bool kReaderBody = velmor::testing::RegisterChildBody("repository-reader", &ReaderBody);

}  // namespace crash_test_child
}  // namespace velmor::repository
