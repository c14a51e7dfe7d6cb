/*
 * Exercises the repository's lowest layer on scratch roots: keys and alias texts, root checks,
 * whole-file writes, bounded reads and named locks. Expected values come from outside the code
 * under test where possible: fixed digests, the shell's own sha256sum, and a system-call log. The
 * write tests approach durability from two sides, one failing each internal step in turn through a
 * process-wide hook, the other comparing the order of flushes and name changes in a traced child.
 * The lock tests rely on order rules that are kept per thread, so the sequence of acquisitions and
 * closes within them matters.
 */
#include "repository/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "rootreplace/failpoint.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace repository_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// Hashes with the system's tools, so a mistake in the library's own hashing cannot hide itself.
// The argument is a printf format inside single quotes: a NUL byte is written \000, and a percent
// sign or a single quote in it would change the command.
std::string ShellSha256(const std::string& printf_arg) {
  TempDir t;
  std::string cmd = "printf '" + printf_arg + "' | sha256sum | cut -c1-64 > " + t.path() + "/out";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string s = ReadFile(t / "out");
  return s.substr(0, 64);
}

// tmp must stay declared before repo, because Root is initialised from it. Only the bare root is
// made here; a test that needs the fixed directories calls init itself.
struct Repo {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  Repo() {
    fs::create_directory(repo.Root);
  }
};

TEST(RepositoryFunctions, KeyUniqueAliases) {
  EXPECT_EQ(Key("abc"), "v1-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Key(""), "v1-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(Key("ABC"), Key("abc"));
  EXPECT_EQ(Unique({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // The tag is combined with both the repository path and the bare name, while the version is
  // combined with the bare name only. "acme/tool:1.2.0" is therefore not an alias of this record.
  EXPECT_EQ(Aliases("acme/tool:stable", "tool", "1.2.0"),
            (std::vector<std::string>{"acme/tool", "acme/tool:stable", "tool", "tool:1.2.0", "tool:stable"}));
  EXPECT_EQ(Aliases("", "tool", "1.2.0"), (std::vector<std::string>{"tool", "tool:1.2.0"}));
  // A digest reference contributes its repository path but no text containing the digest.
  EXPECT_EQ(Aliases("acme/tool@sha256:" + std::string(64, 'a'), "tool", "1.2.0"),
            (std::vector<std::string>{"acme/tool", "tool", "tool:1.2.0"}));
  EXPECT_TRUE(IsAtomicWriteTemp(".tmp-x"));
  EXPECT_FALSE(IsAtomicWriteTemp(".tmp"));
  auto n = Nonce();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 32u);
}

TEST(RepositoryInit, RootChecksAndDirectories) {
  TempDir tmp;
  Repository missing{.Root = tmp / "none"};
  auto st = missing.init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "repository root must be durably provisioned by caller");
  EXPECT_FALSE(fs::exists(tmp / "none"));

  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  Repository linked{.Root = tmp / "link"};
  st = linked.init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "repository root must not be a symlink");
  // The write is refused as well, so the symbolic link check does not depend on the caller having
  // heeded init.
  EXPECT_FALSE(linked.atomic("refs/x.json", "{}"));

  Repo r;
  ASSERT_TRUE(r.repo.init());
  for (const auto& d : FixedDirectories()) EXPECT_TRUE(fs::is_directory(r.repo.Root + "/" + d)) << d;
  // init can be run again on a live root and puts back a directory that has gone.
  fs::remove(r.repo.Root + "/refs");
  ASSERT_TRUE(r.repo.init());
  EXPECT_TRUE(fs::is_directory(r.repo.Root + "/refs"));
}

TEST(RepositoryFiles, WriteAtomicBothForms) {
  Repo r;
  // init has not run, so this write also depends on records/ being made on the way.
  ASSERT_TRUE(r.repo.atomicImmutable("records/k.json", "first"));
  auto again = r.repo.atomicImmutable("records/k.json", "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error())) << again.error().message();
  EXPECT_EQ(ReadFile(r.repo.Root + "/records/k.json"), "first");
  ASSERT_TRUE(r.repo.atomic("records/k.json", "second"));
  EXPECT_EQ(ReadFile(r.repo.Root + "/records/k.json"), "second");
  struct stat st;
  ASSERT_EQ(::stat((r.repo.Root + "/records/k.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A new directory on the way is made.
  ASSERT_TRUE(r.repo.atomic("official-signatures/x.json", "sig"));
  // is_empty throws for a missing directory, so this shows that tmp/ exists as well as that
  // nothing was left in it.
  EXPECT_TRUE(fs::is_empty(r.repo.Root + "/tmp"));
  EXPECT_FALSE(r.repo.atomic("../escape.json", "x"));
  EXPECT_FALSE(fs::exists(r.tmp / "escape.json"));
  EXPECT_TRUE(fs::is_empty(r.repo.Root + "/tmp"));
}

// Shared between FailNth and the loop below. Steps count from 1, since the counter is raised
// before it is compared; a fail_step of 0 would never match.
int fail_step = 0;
int seen_steps = 0;
base::Status FailNth(std::string_view step) {
  if (++seen_steps == fail_step) return base::Fail(base::Error::Errno(step, EIO));
  return base::Ok();
}

TEST(RepositoryFiles, AFailedStepOfAWriteLeavesOldOrNewAndNoTemporary) {
  for (bool once : {false, true}) {
    // The bound is only a ceiling; the break at the end normally stops the loop. A write with more
    // than 11 steps would need a higher one for its last steps to be covered.
    for (fail_step = 1; fail_step < 12; fail_step++) {
      SCOPED_TRACE(fmt::format("once {} step {}", once, fail_step));
      Repo r;
      ASSERT_TRUE(r.repo.init());
      if (!once) { ASSERT_TRUE(r.repo.atomic("refs/r.json", "old")); }
      seen_steps = 0;
      rootreplace::failpoint_hook = FailNth;
      auto st = r.repo.writeAtomic("refs/r.json", once, "new");
      // Unhooked before the checks, so that the next round's init and "old" write run without
      // injected errors.
      rootreplace::failpoint_hook = nullptr;
      std::string now = fs::exists(r.repo.Root + "/refs/r.json") ? ReadFile(r.repo.Root + "/refs/r.json") : "<none>";
      if (st) {
        EXPECT_EQ(now, "new");
      } else {
        EXPECT_EQ(st.error().Errno(), EIO);
        // The outcome depends on where the step lies: a failure before the name moves leaves the
        // former state, one after it, such as in a directory flush, leaves "new" although the call
        // reports an error.
        EXPECT_TRUE(now == (once ? "<none>" : "old") || now == "new") << now;
      }
      EXPECT_TRUE(fs::is_empty(r.repo.Root + "/tmp"));
      // Fewer steps seen than the one chosen means the hook never fired. With seven steps, for
      // instance, round 8 counts 7 and stops.
      if (seen_steps < fail_step) break;  // every step has failed once
    }
  }
}

TEST(RepositoryFiles, ReadLimitBoundsAndRefusesNonRegular) {
  Repo r;
  ASSERT_TRUE(r.repo.init());
  WriteFile(r.repo.Root + "/commits/exact.json", std::string(10, 'x'));
  auto ok = r.repo.readLimit("commits/exact.json", 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 10u);
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9, with an error
  // rather than a shortened text.
  auto big = r.repo.readLimit("commits/exact.json", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "repository object exceeds limit");
  auto missing = r.repo.read("commits/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // A planted pipe neither hangs the reader nor reads as content.
  ASSERT_EQ(::mkfifo((r.repo.Root + "/commits/fifo.json").c_str(), 0600), 0);
  auto fifo = r.repo.read("commits/fifo.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "repository object \"commits/fifo.json\" is not a regular file");
  WriteFile(r.tmp / "secret", "s");
  // The target exists and is readable, so the refusal cannot be mistaken for a missing file.
  fs::create_symlink(r.tmp / "secret", r.repo.Root + "/commits/out.json");
  EXPECT_FALSE(r.repo.read("commits/out.json"));
  EXPECT_FALSE(r.repo.read("../secret"));
}

TEST(RepositoryLocks, NamesAreByteExact) {
  EXPECT_EQ(LockName(LockKind::kLifecycle), "repo-lifecycle");
  // The length is explicit because the text holds a NUL: 11 bytes of "repo-digest", the NUL, and 9
  // bytes of "sha256:ab" make 21.
  EXPECT_EQ(LockName(LockKind::kDigest, "sha256:ab"), std::string("repo-digest\0sha256:ab", 21));
  Repo r;
  auto ctx = base::Context::Background();
  struct Case {
    LockKind kind;
    std::string part;
    std::string printf_name;
  };
  // Each inner list is one chain of locks held together, in an order the check permits. Content
  // stands apart from digest because it is refused under a digest lock.
  const std::vector<std::pair<std::vector<Case>, bool>> nests = {
      {{{LockKind::kLifecycle, "", "repo-lifecycle"},
        {LockKind::kDigest, "sha256:ab", "repo-digest\\000sha256:ab"},
        {LockKind::kMaterialize, "sha256:ab", "repo-materialize\\000sha256:ab"}},
       false},
      {{{LockKind::kLifecycle, "", "repo-lifecycle"}, {LockKind::kContent, "sha256:cd", "repo-content\\000sha256:cd"}}, false},
      {{{LockKind::kLifecycle, "", "repo-lifecycle"}, {LockKind::kRef, "reg.example/a/b:1", "repo-ref\\000reg.example/a/b:1"}}, false},
      {{{LockKind::kCheckpoint, "nightly", "repo-checkpoint\\000nightly"}}, false},
  };
  for (const auto& [nest, _] : nests) {
    std::vector<HeldLock> held;
    for (const auto& c : nest) {
      auto l = r.repo.lock(ctx, c.kind, c.part);
      ASSERT_TRUE(l) << c.printf_name << ": " << l.error().message();
      held.push_back(std::move(*l));
      // The lock file is named by the SHA-256 of the whole lock name, NUL included, so one changed
      // byte would make two runtimes lock different files.
      std::string file = r.repo.Root + "/.publication-locks/" + ShellSha256(c.printf_name) + ".lock";
      EXPECT_TRUE(fs::exists(file)) << c.printf_name;
    }
    // Released newest first, with each Close checked; a destructor could not report a failure.
    while (!held.empty()) {
      EXPECT_TRUE(held.back().Close());
      held.pop_back();
    }
  }
}

TEST(RepositoryLocks, OutOfOrderOrRepeatedAcquisitionIsRefused) {
  Repo r;
  auto ctx = base::Context::Background();
  // Gives the refusal's message, or an empty text when the lock was granted. A granted lock is
  // released on return and so does not affect later attempts.
  auto refused = [&](LockKind k, std::string_view part) {
    auto l = r.repo.lock(ctx, k, part);
    return l ? std::string() : l.error().message();
  };
  EXPECT_EQ(refused(LockKind::kDigest, "d"), std::string("repository lock \"repo-digest\\x00d\" refused: must be taken under \"repo-lifecycle\" alone"));
  auto life = r.repo.lock(ctx, LockKind::kLifecycle);
  ASSERT_TRUE(life);
  EXPECT_EQ(refused(LockKind::kLifecycle, ""), "repository lock \"repo-lifecycle\" refused: already held by this thread");
  EXPECT_NE(refused(LockKind::kCheckpoint, "c"), "");
  // Needs the digest lock first, and further down even that does not help when the digest is a
  // different one.
  EXPECT_NE(refused(LockKind::kMaterialize, "d"), "");
  auto dig = r.repo.lock(ctx, LockKind::kDigest, "d");
  ASSERT_TRUE(dig);
  EXPECT_NE(refused(LockKind::kContent, "c"), "");
  EXPECT_NE(refused(LockKind::kMaterialize, "other"), "");
  EXPECT_NE(refused(LockKind::kDigest, "e"), "");
  {
    auto ref = r.repo.lock(ctx, LockKind::kRef, "x");  // the reference inside an import commit
    EXPECT_TRUE(ref);
  }
  // A lease keeps the digest lock after the lifecycle lock goes: taking the
  // lifecycle lock again then could deadlock against collection.
  ASSERT_TRUE(life->Close());
  // Only the digest lock is still held here, which is enough for the refusal.
  EXPECT_NE(refused(LockKind::kLifecycle, ""), "");
  ASSERT_TRUE(dig->Close());
  // Another thread's locks are its own business: it waits like any process.
  auto again = r.repo.lock(ctx, LockKind::kLifecycle);
  ASSERT_TRUE(again);
  std::string other;
  std::thread t([&] {
    // This thread was refused the checkpoint lock while holding the lifecycle lock; the new thread
    // holds nothing and gets it.
    auto l = r.repo.lock(ctx, LockKind::kCheckpoint, "c");
    other = l ? "ok" : l.error().message();
  });
  t.join();
  EXPECT_EQ(other, "ok");
}

// Kill -9 keeps the page cache, so crash tests cannot see a missing flush;
// the system-call log can. Expected order: the temporary file flushed
// before its name moves, each directory that gained or lost a name flushed
// before the call returns.
TEST(RepositoryFiles, FlushOrderOfWrites) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
  for (bool once : {false, true}) {
    SCOPED_TRACE(once);
    Repo r;
    ASSERT_TRUE(r.repo.init());
    std::string log = r.tmp / "strace.log";
    // The write in a child (repository_test_child.cpp) under strace.
    auto opts = velmor::testing::ChildBodyOptions("repository-flush-write", {r.repo.Root, once ? "1" : "0"});
    // The -y option prints each descriptor's path in angle brackets, which the parsing below needs
    // to tell the flushes apart.
    opts.argv.insert(opts.argv.begin(), {"strace", "-f", "--seccomp-bpf", "-y", "-qq", "-e", "trace=fsync,fdatasync,linkat,renameat2,renameat,unlinkat", "-o", log});
    opts.stdin_mode = base::Stdio::kNull;
    opts.stdout_mode = base::Stdio::kNull;
    // The leak checker cannot run in a traced process.
    opts.env = base::EnvSet(opts.env, "ASAN_OPTIONS", "detect_leaks=0");
    auto ctx = base::Context::Background();
    auto child = base::Child::Start(ctx, opts);
    ASSERT_TRUE(child) << child.error().message();
    auto exit = child->Wait(ctx);
    ASSERT_TRUE(exit && exit->signal == 0 && exit->exit_code == 0);
    std::vector<std::string> events;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
      if (line.find("/tmp/.tmp-") == std::string::npos && line.find("repository-v1") == std::string::npos) continue;
      // The order of these branches matters: "unlinkat(" contains "linkat(" and must be tested
      // first.
      if (line.find("fsync(") != std::string::npos) {
        auto a = line.find('<'), b = line.find('>', a);
        std::string path = line.substr(a + 1, b - a - 1);
        // 13 is the length of "repository-v1", so a flush of the root's refs directory becomes
        // "fsync /refs".
        events.push_back("fsync " + path.substr(path.find("repository-v1") + 13));
      } else if (line.find("unlinkat(") != std::string::npos) {
        // The clean-up after a completed move finds nothing: not a step.
        if (line.ends_with("= 0")) events.push_back("unlink");
      } else if (line.find("linkat(") != std::string::npos) {
        events.push_back("link");
      } else if (line.find("rename") != std::string::npos) {
        events.push_back("rename");
      }
    }
    // Keep only the part after init's root flush.
    auto first_tmp = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("fsync /tmp/.tmp-"); });
    ASSERT_NE(first_tmp, events.end()) << fmt::format("{}", fmt::join(events, "; "));
    std::vector<std::string> tail(first_tmp, events.end());
    // The temporary file's own name is no part of the expectation, so a fixed word replaces it.
    tail[0] = "fsync temp";
    // A link fails on an existing name, which gives create-once, but it leaves the temporary name
    // behind; hence the unlink and a second flush of both directories. A rename moves the name in
    // one step and needs one round of flushes.
    std::vector<std::string> want = once ? std::vector<std::string>{"fsync temp", "link", "fsync /tmp", "fsync /refs", "unlink", "fsync /tmp", "fsync /refs"}
                                         : std::vector<std::string>{"fsync temp", "rename", "fsync /tmp", "fsync /refs"};
    EXPECT_EQ(tail, want) << fmt::format("{}", fmt::join(events, "; "));
  }
}

}  // namespace repository_test
}  // namespace velmor::repository
