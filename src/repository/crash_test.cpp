// Crash safety of the repository's changes, each in a child process of its
// own: killed or failed at every durable step, traced for the order of its
// flushes, and faulted by the kernel at every system call of a kind. After
// each run a fresh process recovers and checks the repository; the
// committed view is the state before the change or after it, never a third.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <poll.h>

#include <set>
#include <sstream>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "oci/digest.h"
#include "repository/consistency_test.h"
#include "repository/crash_packages_test.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/child_body.h"
#include "support/failpoint_child.h"
#include "support/strace_log.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace crash_test {

namespace fs = std::filesystem;
using crash_packages::PackageNamed;
using velmor::testing::ReadFile;
using velmor::testing::StepAction;
using velmor::testing::TempDir;

// Builds the packages and stores them where children find them
// (crash_packages_test.h).
void StorePackages(const std::string& dir) {
  fixture::Options shared;
  shared.yaml_in_layer = false;
  std::map<std::string, fixture::Package> built;
  built.emplace("tool1", fixture::MakePackage("team/tool", "1.0.0", shared));
  built.emplace("tool2", fixture::MakePackage("team/tool", "2.0.0", shared));
  built.emplace("other", fixture::MakePackage("team/other", "1.0.0"));
  for (int i = 1; i <= 6; i++) {
    built.emplace(fmt::format("loop{}", i), fixture::MakePackage(i % 2 ? "team/tool" : "acme/tool", fmt::format("3.{}.0", i), shared));
  }
  for (const auto& [n, p] : built) {
    std::string base = dir + "/" + n + ".";
    velmor::testing::WriteFile(base + "name", p.full_name);
    velmor::testing::WriteFile(base + "version", p.version);
    velmor::testing::WriteFile(base + "manifest", p.manifest.Bytes);
    velmor::testing::WriteFile(base + "config", p.config);
    velmor::testing::WriteFile(base + "yaml", p.yaml);
    velmor::testing::WriteFile(base + "layer", p.layer);
  }
  ::setenv("VELMOR_CRASH_PACKAGES", dir.c_str(), 1);
}

// The change op on the repository at dir in a child (crash_test_child.cpp),
// stopped as action says at step.
velmor::testing::StepRun RunChild(StepAction action, long step, const std::string& dir, const std::string& op,
                                  std::vector<std::string> prefix = {}) {
  return velmor::testing::RunStepBody("repository-crash-op", action, step, {dir, op}, std::move(prefix));
}

// Runs keep their repositories in memory where there is a memory file
// system: a kill keeps the page cache anyway, and the order of flushes is
// checked from system-call logs, which do not depend on the file system.
struct MemoryTmp {
  velmor::testing::ScopedEnv env;
  MemoryTmp() {
    if (::access("/dev/shm", W_OK) == 0) env.Set("TMPDIR", "/dev/shm");
  }
};

// A repository in a known state, copied afresh for each run.
struct Seed {
  MemoryTmp memory;
  TempDir tmp;
  std::string root = tmp / "seed";
  Seed() {
    fs::create_directory(tmp / "packages");
    StorePackages(tmp / "packages");
    fs::create_directory(root);
    Repository repo{.Root = root};
    EXPECT_TRUE(repo.init());
    auto ctx = base::Context::Background();
    for (auto [pkg, ref] : {std::pair{"tool1", "tool:1"}, std::pair{"other", "other:1"}}) {
      auto rec = repo.ImportSources(ctx, PackageNamed(pkg).Import(ref));
      EXPECT_TRUE(rec) << rec.error().message();
    }
  }
  std::string CopyTo(const std::string& dir) const {
    fs::remove_all(dir);
    fs::copy(root, dir, fs::copy_options::recursive);
    return dir;
  }
};

consistency::View ViewOf(const std::string& root) {
  auto v = consistency::CommittedView(Repository{.Root = root});
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : consistency::View{};
}

// Recovers in this process (a fresh one for the repository: the child that
// changed it is gone) and checks the result.
void RecoverAndCheck(const std::string& root, const consistency::View& before, const consistency::View& after,
                     const std::string& what) {
  Repository repo{.Root = root};
  auto rec = repo.Recover(base::Context::Background());
  ASSERT_TRUE(rec) << what << ": recover: " << rec.error().message();
  auto st = consistency::Check(repo);
  ASSERT_TRUE(st) << what << ": " << st.error().message();
  auto now = ViewOf(root);
  EXPECT_TRUE(now == before || now == after) << what << ":\n" << consistency::DescribeView(now);
}

bool FullRun() { return std::getenv("VELMOR_REPOSITORY_CRASH_FULL") != nullptr; }

// Every step in the full run and in a plain CI build; every fourth under
// the sanitizers, whose children start many times slower.
long CiStride() {
#if defined(__SANITIZE_ADDRESS__)
  return FullRun() ? 1 : 4;
#else
  return 1;
#endif
}

// CI runs one change of each kind; the benchmark script sets
// VELMOR_REPOSITORY_CRASH_FULL for every variant.
const std::vector<std::string>& Ops() {
  static const std::vector<std::string> full = {"import-ref", "import-noref", "import-existing", "update",
                                                "create",     "delete",       "recover"};
  static const std::vector<std::string> short_list = {"import-ref", "update", "delete", "recover"};
  return std::getenv("VELMOR_REPOSITORY_CRASH_FULL") ? full : short_list;
}

// The seed with an import cut short by a kill half-way, for "recover".
std::string PrepareRun(const Seed& seed, const std::string& op, const std::string& dir, long half_import) {
  seed.CopyTo(dir);
  if (op == "recover") {
    auto o = RunChild(StepAction::kKill, half_import, dir, "import-ref");
    EXPECT_EQ(o.exit.signal, SIGKILL);
  }
  return dir;
}

TEST(RepositoryCrash, KillOrFailAtEveryDurableStep) {
  Seed seed;
  MemoryTmp memory;
  TempDir runs;
  const auto before_seed = ViewOf(seed.root);
  long import_steps = RunChild(StepAction::kCount, 0, seed.CopyTo(runs / "count"), "import-ref").Steps();
  ASSERT_GT(import_steps, 10);
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op);
    std::string dir = PrepareRun(seed, op, runs / "count", import_steps / 2);
    auto count = RunChild(StepAction::kCount, 0, dir, op);
    ASSERT_EQ(count.exit.exit_code, 0) << count.out;
    const long total = count.Steps();
    ASSERT_GT(total, 0);
    const auto after = ViewOf(dir);
    const auto before = op == "recover" ? before_seed : before_seed;
    if (op != "recover") { ASSERT_NE(before, after); }
    for (long n = 1; n <= total; n += CiStride()) {
      std::string run = PrepareRun(seed, op, runs / "run", import_steps / 2);
      auto killed = RunChild(StepAction::kKill, n, run, op);
      ASSERT_EQ(killed.exit.signal, SIGKILL) << "kill at " << n << ": " << killed.out;
      RecoverAndCheck(run, before, after, fmt::format("{} killed at step {}", op, n));
      run = PrepareRun(seed, op, runs / "run", import_steps / 2);
      auto failed = RunChild(StepAction::kFail, n, run, op);
      EXPECT_EQ(failed.exit.exit_code, 1) << "fail at " << n << ": " << failed.out;
      RecoverAndCheck(run, before, after, fmt::format("{} failed at step {}", op, n));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace crash_test
}  // namespace velmor::repository

namespace velmor::repository {
namespace crash_test {

// The arguments of a traced call, split at top-level commas.
std::vector<std::string> CallArgs(const std::string& line) {
  std::vector<std::string> out;
  auto open = line.find('(');
  if (open == std::string::npos) return out;
  int depth = 0;
  bool quoted = false;
  std::string cur;
  for (std::size_t i = open + 1; i < line.size(); i++) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        cur += c;
        cur += line[++i];
        continue;
      }
      if (c == '"') quoted = false;
      cur += c;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[' || c == '{' || c == '<') depth++;
    if (c == ']' || c == '}' || c == '>') depth--;
    if (c == ')') {
      if (depth == 0) {
        out.push_back(cur);
        return out;
      }
      depth--;
    }
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    if (!(c == ' ' && cur.empty())) cur += c;
  }
  return out;
}

std::string Unquote(const std::string& s) { return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s; }

// Checks a system-call log of one change against the flush rules:
//   a file is flushed after its last write before it is linked or renamed
//   into place;
//   a directory that gained or lost a name is flushed before a step that
//   relies on it: the journal removal that commits (everything before it),
//   a record or commit marker (the content it names), a reference (the
//   record it names), any record, marker or reference change (the journal
//   that guards it);
//   and every such directory is flushed before the change returns.
// Names in tmp/ are scratch that nothing relies on. Returns the first
// violation, empty when there is none.
std::string CheckFlushOrder(const std::string& log, const std::string& root) {
  std::map<std::string, long> last_write, last_fsync;
  std::set<std::string> dirty;
  auto rel = [&](const std::string& p) { return p.starts_with(root + "/") ? p.substr(root.size() + 1) : p == root ? "." : std::string(); };
  auto dir_of = [](const std::string& r) { return r.find('/') == std::string::npos ? std::string(".") : r.substr(0, r.rfind('/')); };
  auto require_clean = [&](std::initializer_list<std::string_view> dirs, const std::string& why) -> std::string {
    for (const auto& d : dirty) {
      bool listed = dirs.size() == 0;
      for (auto x : dirs) listed = listed || d == x;
      if (listed) return fmt::format("{} unflushed before {}", d, why);
    }
    return {};
  };
  long i = 0;
  for (const auto& line : velmor::testing::LogLines(log)) {
    i++;
    if (line.find(root) == std::string::npos) continue;
    auto paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::string call = line.substr(0, paren);
    if (auto sp = call.rfind(' '); sp != std::string::npos) call = call.substr(sp + 1);
    bool ok = line.find(" = 0") != std::string::npos || (call == "write" && line.find(" = -1") == std::string::npos);
    auto args = CallArgs(line);
    if (call == "write" && !args.empty()) {
      last_write[rel(velmor::testing::StraceFdPath(args[0]))] = i;
    } else if ((call == "fsync" || call == "fdatasync") && !args.empty() && ok) {
      std::string r = rel(velmor::testing::StraceFdPath(args[0]));
      last_fsync[r] = i;
      dirty.erase(r);
    } else if ((call == "renameat" || call == "renameat2" || call == "linkat") && args.size() >= 4 && ok) {
      std::string from = rel(velmor::testing::StraceFdPath(args[0])) + "/" + Unquote(args[1]);
      std::string to_dir = rel(velmor::testing::StraceFdPath(args[2]));
      std::string to = to_dir + "/" + Unquote(args[3]);
      if (from.starts_with("./")) from = from.substr(2);
      if (last_fsync[from] == 0 || last_fsync[from] < last_write[from]) return fmt::format("{} of unflushed {} to {}", call, from, to);
      std::string why = call + " to " + to;
      std::string v;
      if (to_dir == "records" || to_dir == "commits") v = require_clean({"blobs", "manifests", "ziruvovod-manifests", "transactions"}, why);
      if (v.empty() && to_dir == "refs") v = require_clean({"records", "commits", "transactions"}, why);
      if (!v.empty()) return v;
      if (call != "linkat") dirty.insert(rel(velmor::testing::StraceFdPath(args[0])));
      dirty.insert(to_dir);
    } else if (call == "unlinkat" && args.size() >= 2 && ok) {
      std::string d = rel(velmor::testing::StraceFdPath(args[0]));
      std::string name = Unquote(args[1]);
      if (d == "transactions" && !name.starts_with(".tmp-")) {
        if (auto v = require_clean({}, "journal removal " + name); !v.empty() && v.rfind("transactions", 0) != 0) return v;
      }
      if (d == "records" || d == "commits" || d == "refs") {
        if (auto v = require_clean({"transactions"}, "removal of " + d + "/" + name); !v.empty()) return v;
      }
      dirty.insert(d);
    }
    dirty.erase("tmp");
    (void)dir_of;
  }
  if (!dirty.empty()) return fmt::format("{} unflushed at the end", fmt::join(dirty, ", "));
  return {};
}

TEST(RepositoryCrash, FlushOrderOfChanges) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  Seed seed;
  MemoryTmp memory;
  TempDir runs;
  long import_steps = RunChild(StepAction::kCount, 0, seed.CopyTo(runs / "count"), "import-ref").Steps();
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op);
    std::string dir = PrepareRun(seed, op, runs / "run", import_steps / 2);
    std::string log = runs / "strace.log";
    auto o = RunChild(StepAction::kPlain, 0, dir, op,
                      {"strace", "-f", "--seccomp-bpf", "-y", "-qq", "-e", "trace=write,fsync,fdatasync,renameat,renameat2,linkat,unlinkat", "-o", log});
    ASSERT_EQ(o.exit.exit_code, 0) << o.out;
    std::string root = fs::canonical(dir).string();
    std::string v = CheckFlushOrder(ReadFile(log), root);
    EXPECT_EQ(v, "") << op;
  }
}

// The checker itself: a missing file flush, a missing directory flush
// before a commit, and a tidy sequence.
TEST(RepositoryCrash, FlushOrderCheckerCatchesFaults) {
  const std::string r = "/r";
  auto log = [](std::initializer_list<std::string> lines) { return fmt::format("{}\n", fmt::join(lines, "\n")); };
  EXPECT_EQ(CheckFlushOrder(log({R"(1 write(3</r/tmp/.tmp-a>, "x", 1) = 1)",
                                 R"(1 renameat2(4</r/tmp>, ".tmp-a", 5</r/refs>, "k.json", 0) = 0)"}),
                            r),
            "renameat2 of unflushed tmp/.tmp-a to refs/k.json");
  EXPECT_EQ(CheckFlushOrder(log({R"(1 write(3</r/tmp/.tmp-a>, "x", 1) = 1)", R"(1 fsync(3</r/tmp/.tmp-a>) = 0)",
                                 R"(1 linkat(4</r/tmp>, ".tmp-a", 5</r/blobs>, "k", 0) = 0)",
                                 R"(1 write(3</r/tmp/.tmp-b>, "x", 1) = 1)", R"(1 fsync(3</r/tmp/.tmp-b>) = 0)",
                                 R"(1 linkat(4</r/tmp>, ".tmp-b", 5</r/records>, "k.json", 0) = 0)"}),
                            r),
            "blobs unflushed before linkat to records/k.json");
  EXPECT_EQ(CheckFlushOrder(log({R"(1 unlinkat(5</r/commits>, "k.json", 0) = 0)", R"(1 unlinkat(5</r/transactions>, "import-k.json", 0) = 0)"}), r),
            "commits unflushed before journal removal import-k.json");
  EXPECT_EQ(CheckFlushOrder(log({R"(1 unlinkat(5</r/transactions>, "import-k.json", 0) = 0)"}), r), "transactions unflushed at the end");
  EXPECT_EQ(CheckFlushOrder(log({R"(1 write(3</r/tmp/.tmp-a>, "x", 1) = 1)", R"(1 fsync(3</r/tmp/.tmp-a>) = 0)",
                                 R"(1 renameat2(4</r/tmp>, ".tmp-a", 5</r/refs>, "k.json", 0) = 0)", R"(1 fsync(4</r/tmp>) = 0)",
                                 R"(1 fsync(5</r/refs>) = 0)"}),
                            r),
            "");
}

}  // namespace crash_test
}  // namespace velmor::repository

namespace velmor::repository {
namespace crash_test {

// The kernel fails the N-th call of one kind. The change must report an
// error, unless the failed call was outside the repository or a clean-up
// whose failure nothing depends on (a scratch name already gone or left for
// later); either way recovery finds the state before or after.
TEST(RepositoryCrash, SystemCallFaultsAtEveryCall) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  Seed seed;
  MemoryTmp memory;
  TempDir runs;
  const auto before = ViewOf(seed.root);
  long import_steps = RunChild(StepAction::kCount, 0, seed.CopyTo(runs / "count"), "import-ref").Steps();
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"fsync", "EIO"}, {"renameat", "EIO"}, {"linkat", "EIO"}, {"unlinkat", "EIO"}, {"write", "ENOSPC"}};
  const bool full = FullRun();
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op);
    std::string dir = PrepareRun(seed, op, runs / "count", import_steps / 2);
    auto clean = RunChild(StepAction::kPlain, 0, dir, op);
    ASSERT_EQ(clean.exit.exit_code, 0) << clean.out;
    const auto after = ViewOf(dir);
    for (const auto& [call, err] : faults) {
      SCOPED_TRACE(call);
      // How many calls of this kind the change makes, all of them.
      dir = PrepareRun(seed, op, runs / "count", import_steps / 2);
      std::string log = runs / "strace.log";
      auto counted = RunChild(StepAction::kPlain, 0, dir, op, {"strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=" + call, "-o", log});
      ASSERT_EQ(counted.exit.exit_code, 0);
      const long calls = static_cast<long>(velmor::testing::LogLines(ReadFile(log)).size());
      // CI fails every call of the import and every third of the others.
      const long stride = full || op == "import-ref" ? CiStride() : 4 * CiStride();
      long hits = 0;
      for (long n = 1; n <= calls; n += stride) {
        std::string run = PrepareRun(seed, op, runs / "run", import_steps / 2);
        std::string root = fs::canonical(run).string();
        auto o = RunChild(StepAction::kPlain, 0, run, op,
                          {"strace", "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=" + call, "-e",
                           fmt::format("inject={}:error={}:when={}", call, err, n), "-o", log});
        std::string injected;
        for (const auto& line : velmor::testing::LogLines(ReadFile(log))) {
          if (line.find("(INJECTED)") != std::string::npos) injected = line;
        }
        bool in_repository = injected.find(root) != std::string::npos;
        bool cleanup = call == "unlinkat" && (injected.find("\".tmp-") != std::string::npos || injected.find("\".stream-") != std::string::npos);
        std::string what = fmt::format("{} {} at call {}: {}", call, err, n, injected);
        if (in_repository && !cleanup) {
          hits++;
          EXPECT_EQ(o.exit.exit_code, 1) << what << "\n" << o.out;
        } else {
          EXPECT_TRUE(o.exit.exit_code == 0 || o.exit.exit_code == 1) << what << "\n" << o.out;
        }
        RecoverAndCheck(run, before, after, what);
        if (HasFatalFailure()) return;
      }
      // The faults reached the change itself, not only the start-up.
      // (Some changes make no call of a kind: a roll-back whose indexes
      // are already right writes nothing, an import of stored content
      // links nothing.)
      if (op == "import-ref" && (stride == 1 || call == "fsync")) { EXPECT_GT(hits, 0); }
    }
  }
}

}  // namespace crash_test
}  // namespace velmor::repository

namespace velmor::repository {
namespace crash_test {

// ---- the kill loop: writers killed at random durable steps, readers
// without locks, acknowledgements flushed after every success (the
// writers and readers are in crash_test_child.cpp) ----

base::Child StartBody(const std::string& name, const std::vector<std::string>& args) {
  auto opts = velmor::testing::ChildBodyOptions(name, args);
  opts.stdin_mode = base::Stdio::kNull;
  opts.stdout_mode = base::Stdio::kNull;
  opts.env = base::EnvSet(opts.env, "ASAN_OPTIONS", "detect_leaks=0");
  auto c = base::Child::Start(base::Context::Background(), opts);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : base::Child();
}

// What a writer's log allows each of its references to be at the end, and
// the imports it acknowledged.
struct Expectation {
  std::map<std::string, std::set<std::string>> refs;  // "-" for absent
  std::vector<std::pair<std::string, std::string>> imports;
};

void ReadWriterLog(const std::string& text, Expectation& e) {
  std::string pending_ref, pending_target;
  for (const auto& line : velmor::testing::LogLines(text)) {
    std::istringstream in(line);
    std::string kind, what, a, b;
    in >> kind >> what >> a >> b;
    if (what == "import") {
      if (kind == "ack") e.imports.emplace_back(a, b);
      continue;
    }
    if (!e.refs.count(a)) e.refs[a] = {"-"};
    if (kind == "intent") {
      // An earlier intent without its acknowledgement: that change may
      // have become final before the kill.
      if (!pending_ref.empty()) e.refs[pending_ref].insert(pending_target);
      pending_ref = a;
      pending_target = b;
    } else {
      e.refs[a] = {b};
      pending_ref.clear();
    }
  }
  if (!pending_ref.empty()) e.refs[pending_ref].insert(pending_target);
}

// The number of kills: a short run in CI, VELMOR_KILL_LOOP_KILLS in the
// benchmark.
long KillTarget() {
  const char* v = std::getenv("VELMOR_KILL_LOOP_KILLS");
  return v ? std::atol(v) : 24 / CiStride();
}

TEST(RepositoryKillLoop, AcknowledgedChangesSurviveAndReadersSeeOnlyCommittedRecords) {
  Seed seed;
  MemoryTmp memory;
  TempDir runs;
  const std::string root = seed.CopyTo(runs / "repo");
  constexpr int kWriters = 4, kReaders = 2;
  std::vector<base::Child> writers(kWriters), readers(kReaders);
  std::vector<std::string> writer_logs, reader_logs;
  uint64_t next_seed = 1;
  for (int i = 0; i < kWriters; i++) {
    writer_logs.push_back(runs / fmt::format("writer{}.log", i));
    writers[i] = StartBody("repository-writer", {root, std::to_string(i), std::to_string(next_seed++), writer_logs[i]});
  }
  for (int i = 0; i < kReaders; i++) {
    reader_logs.push_back(runs / fmt::format("reader{}.log", i));
    readers[i] = StartBody("repository-reader", {root, reader_logs[i]});
  }
  const long target = KillTarget();
  long kills = 0;
  auto ctx = base::Context::Background();
  while (kills < target) {
    // Wait for the next writer to end (it kills itself at its step).
    std::vector<struct pollfd> fds;
    for (auto& w : writers) fds.push_back({.fd = w.ExitFd(), .events = POLLIN, .revents = 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), -1), 0);
    for (int i = 0; i < kWriters; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      auto exit = writers[i].Wait(ctx);
      ASSERT_TRUE(exit);
      ASSERT_EQ(exit->signal, SIGKILL) << "writer " << i << " exited " << exit->exit_code;
      kills++;
      writers[i] = StartBody("repository-writer", {root, std::to_string(i), std::to_string(next_seed++), writer_logs[i]});
    }
  }
  for (auto& w : writers) {
    w.Kill();
    (void)w.Wait(ctx);  // ended by the kill just sent
  }
  for (auto& r : readers) {
    r.Kill();
    (void)r.Wait(ctx);  // as above
  }
  std::fprintf(stderr, "kill loop: %ld kills\n", kills);

  Repository repo{.Root = root};
  ASSERT_TRUE(repo.Recover(ctx));
  auto st = consistency::Check(repo);
  ASSERT_TRUE(st) << st.error().message();
  auto view = ViewOf(root);
  long acknowledged = 0;
  for (const auto& log : writer_logs) {
    Expectation e;
    ReadWriterLog(ReadFile(log), e);
    for (const auto& [digest, ref] : e.imports) {
      acknowledged++;
      EXPECT_TRUE(view.records.count(digest)) << "acknowledged import " << digest << " lost";
      if (!ref.empty()) { EXPECT_EQ(view.refs[ref], digest) << ref; }
    }
    for (const auto& [ref, allowed] : e.refs) {
      acknowledged++;
      std::string now = view.refs.count(ref) ? view.refs[ref] : "-";
      EXPECT_TRUE(allowed.count(now)) << ref << " is " << now << ", allowed " << fmt::format("{}", fmt::join(allowed, " "));
    }
  }
  EXPECT_GT(acknowledged, 0);
  std::fprintf(stderr, "kill loop: %ld acknowledged changes checked\n", acknowledged);
  std::set<std::string> seen;
  for (const auto& log : reader_logs) {
    for (const auto& d : velmor::testing::LogLines(ReadFile(log))) {
      if (d.size() == 71) seen.insert(d);  // a line cut by the kill is no record
    }
  }
  for (const auto& d : seen) EXPECT_TRUE(view.records.count(d)) << "a reader was given " << d << ", which is not committed";
  std::fprintf(stderr, "kill loop: %zu records returned to readers, all committed\n", seen.size());
}

}  // namespace crash_test
}  // namespace velmor::repository
