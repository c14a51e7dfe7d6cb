// Installations stopped at every durable step, each in a child process of
// its own: killed (as a power cut or an OOM kill would) or failed there.
// Whatever the stop, the next look finds the old installation or the new
// one ready, and the next run ends with the new one and nothing of the
// stopped run's temporary files. A failed step puts the old one back
// exactly. The kill-and-fail rounds of the rarer layouts run in full with
// VELMOR_REPOSITORY_CRASH_FULL.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "selfupdate/fixture_test.h"
#include "selfupdate/installation.h"
#include "standin/downloads.h"
#include "support/failpoint_child.h"
#include "support/strace_log.h"
#include "support/tempdir.h"

namespace velmor::selfupdate {
namespace crash_test {

using fixture_test::Executable;
using fixture_test::For;
using fixture_test::InstallGlobal;
using fixture_test::kNew;
using fixture_test::kOld;
using velmor::testing::StepAction;
using velmor::testing::TempDir;

namespace fs = std::filesystem;

bool FullRun() { return std::getenv("VELMOR_REPOSITORY_CRASH_FULL") != nullptr; }

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

enum class Kind { kGlobalUpdate, kGlobalNoted, kGlobalFresh, kSideBySide, kLauncher };

struct Scenario {
  std::string name;
  Kind kind;
  // Every step in the short form too.
  bool always_full;
};

const std::vector<Scenario> kScenarios = {
    {"global update", Kind::kGlobalUpdate, true},
    // The old command itself the work of a crashed update: its record
    // still names an older executable and notes the one in place.
    {"global update after a crash", Kind::kGlobalNoted, false},
    {"global fresh", Kind::kGlobalFresh, false},
    {"side by side", Kind::kSideBySide, false},
    {"launcher", Kind::kLauncher, false},
};

Status CheckOf(const std::string& home, Kind kind) {
  Updater u{.side_by_side = kind == Kind::kSideBySide, .home = home};
  auto st = u.Check(kNew);
  EXPECT_TRUE(st) << st.error().message();
  return st ? *st : Status{};
}

struct Fixture {
  std::unique_ptr<standin::StandIn> srv = fixture_test::StartStandIn();
  standin::PublishedRelease rel = standin::PublishRelease(*srv, kNew, Executable(kNew));

  void Prepare(const std::string& home, Kind kind) {
    if (kind == Kind::kGlobalUpdate || kind == Kind::kLauncher || kind == Kind::kGlobalNoted)
      InstallGlobal(home, kOld, Executable(kOld));
    if (kind == Kind::kGlobalNoted) {
      velmor::testing::WriteFile(
          home + "/.local/share/velmor/installation.json",
          fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{0}/.local/bin/velmor",)"
                      R"("version":"2026.11.19.1","sha256":"{1}","next":{{"path":"{0}/.local/bin/velmor",)"
                      R"("version":"{2}","sha256":"{3}"}}}})",
                      home, base::Sha256Hex("ancient"), kOld, base::Sha256Hex(Executable(kOld))));
      ASSERT_EQ(CheckOf(home, kind).version, kOld);
    }
    if (kind == Kind::kLauncher) {
      Status st;
      auto done = For(home, *srv, rel, true).Apply(Ctx(), kNew, false, st);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  velmor::testing::StepRun Run(const std::string& home, Kind kind, StepAction action, long step,
                               std::vector<std::string> prefix = {}) {
    if (kind == Kind::kLauncher)
      return velmor::testing::RunStepBody("selfupdate-launcher", action, step, {home, kNew}, std::move(prefix));
    return velmor::testing::RunStepBody(
        "selfupdate-apply", action, step,
        {home, standin::DownloadsURL(*srv), rel.manifest_sha256, kNew, kind == Kind::kSideBySide ? "sbs" : "global",
         ""},
        std::move(prefix));
  }

  // The next run as the program would make it.
  base::Status Next(const std::string& home, Kind kind) {
    Status st;
    if (kind == Kind::kLauncher) {
      Updater u{.home = home};
      u.supports = [](const base::Context&, const Verified&) { return base::Ok(); };
      return u.InstallLauncher(Ctx(), kNew, false, st);
    }
    return For(home, *srv, rel, kind == Kind::kSideBySide).Apply(Ctx(), kNew, false, st);
  }
};


// "old", "new" or what else the installation shows.
std::string Name(const Status& s, Kind kind) {
  if (s.state == "ready" && s.version == kNew && s.sha256 == base::Sha256Hex(Executable(kNew))) return "new";
  bool had_old = kind == Kind::kGlobalUpdate || kind == Kind::kLauncher || kind == Kind::kGlobalNoted;
  if (had_old && s.state == "update_available" && s.version == kOld &&
      s.sha256 == base::Sha256Hex(Executable(kOld)))
    return "old";
  if (!had_old && s.state == "missing") return "old";
  return s.state + " " + s.version;
}

// Temporary names anywhere under the home's layout.
std::vector<std::string> Temporaries(const std::string& home) {
  std::vector<std::string> out;
  if (!fs::exists(home + "/.local")) return out;
  for (const auto& e : fs::recursive_directory_iterator(home + "/.local"))
    if (e.path().filename().string().find(".next-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

bool RecordHasNote(const std::string& home) {
  std::string path = home + "/.local/share/velmor/installation.json";
  if (!fs::exists(path)) return false;
  auto doc = base::Parse(velmor::testing::ReadFile(path));
  return doc && doc->is_object() && doc->contains("next");
}

TEST(InstallationCrash, KilledAtEveryStep) {
  Fixture f;
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    long steps = 0;
    {
      TempDir home;
      f.Prepare(home.path(), sc.kind);
      auto count = f.Run(home.path(), sc.kind, StepAction::kCount, 0);
      ASSERT_TRUE(count.Exited(0)) << count.out;
      steps = count.Steps();
      ASSERT_GT(steps, 3);
      EXPECT_EQ(Name(CheckOf(home.path(), sc.kind), sc.kind), "new");
    }
    const long stride = sc.always_full || FullRun() ? 1 : 3;
    bool saw_old = false, saw_new = false;
    // The last step always: it is where a release first reads new.
    for (long n = 1; n <= steps; n = n == steps ? steps + 1 : std::min(n + stride, steps)) {
      SCOPED_TRACE("step " + std::to_string(n));
      TempDir home;
      f.Prepare(home.path(), sc.kind);
      auto run = f.Run(home.path(), sc.kind, StepAction::kKill, n);
      ASSERT_TRUE(run.Killed()) << run.out;
      std::string seen = Name(CheckOf(home.path(), sc.kind), sc.kind);
      EXPECT_TRUE(seen == "old" || seen == "new") << seen;
      saw_old |= seen == "old";
      saw_new |= seen == "new";
      // The next run finishes the job and leaves nothing behind.
      auto next = f.Next(home.path(), sc.kind);
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(Name(CheckOf(home.path(), sc.kind), sc.kind), "new");
      EXPECT_EQ(Temporaries(home.path()), std::vector<std::string>{});
      EXPECT_FALSE(RecordHasNote(home.path()));
    }
    EXPECT_TRUE(saw_old);
    // A side-by-side release appears with its last rename; the global
    // command is new from its executable's rename on.
    EXPECT_TRUE(saw_new);
  }
}

TEST(InstallationCrash, FailedStepPutsTheOldBack) {
  Fixture f;
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    if (!sc.always_full && !FullRun()) continue;
    TempDir counted;
    f.Prepare(counted.path(), sc.kind);
    long steps = f.Run(counted.path(), sc.kind, StepAction::kCount, 0).Steps();
    for (long n = 1; n <= steps; ++n) {
      SCOPED_TRACE("step " + std::to_string(n));
      TempDir home;
      f.Prepare(home.path(), sc.kind);
      Status before = CheckOf(home.path(), sc.kind);
      auto bin = fs::exists(home / ".local/bin") ? fs::directory_iterator(home / ".local/bin") : fs::directory_iterator();
      std::size_t bin_entries = std::distance(bin, fs::directory_iterator());
      auto run = f.Run(home.path(), sc.kind, StepAction::kFail, n);
      ASSERT_TRUE(run.Exited(1)) << run.out;
      EXPECT_NE(run.out.find("input/output error"), std::string::npos) << run.out;
      Status after = CheckOf(home.path(), sc.kind);
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.sha256, before.sha256);
      EXPECT_EQ(Temporaries(home.path()), std::vector<std::string>{});
      // The backup went back over the executable.
      if (fs::exists(home / ".local/bin")) {
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(home / ".local/bin"),
                                                         fs::directory_iterator())),
                  bin_entries);
      }
    }
  }
}

// The kernel refusing a rename (not our failpoint): each of the global
// command's renames, and the side-by-side release's.
TEST(InstallationCrash, RenameRefusedByTheKernelRollsBack) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  Fixture f;
  struct Case {
    Kind kind;
    int renames;
  };
  for (Case c : {Case{Kind::kGlobalUpdate, 3}, Case{Kind::kSideBySide, 1}}) {
    for (int n = 1; n <= c.renames; ++n) {
      SCOPED_TRACE(fmt::format("kind {} rename {}", static_cast<int>(c.kind), n));
      TempDir home;
      f.Prepare(home.path(), c.kind);
      Status before = CheckOf(home.path(), c.kind);
      TempDir logs;
      auto run = f.Run(home.path(), c.kind, StepAction::kPlain, 0,
                       {"strace", "-f", "--seccomp-bpf", "-qq", "-o", logs / "log", "-e", "trace=renameat,renameat2", "-e",
                        fmt::format("inject=renameat,renameat2:error=EIO:when={}", n)});
      ASSERT_TRUE(run.Exited(1)) << run.out;
      EXPECT_NE(run.out.find("input/output error"), std::string::npos) << run.out;
      Status after = CheckOf(home.path(), c.kind);
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.sha256, before.sha256);
      EXPECT_EQ(Temporaries(home.path()), std::vector<std::string>{});
      EXPECT_FALSE(RecordHasNote(home.path()));
    }
  }
}

// The files under the home's layout with their bytes, the lock files
// aside.
std::map<std::string, std::string> Files(const std::string& home) {
  std::map<std::string, std::string> out;
  if (!fs::exists(home + "/.local")) return out;
  for (const auto& e : fs::recursive_directory_iterator(home + "/.local")) {
    const std::string path = e.path().string();
    if (path.find("/.publication-locks") != std::string::npos || e.is_directory()) continue;
    out[path] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : velmor::testing::ReadFile(path);
  }
  return out;
}

// A traced run's calls in order: what each flush, creation and rename
// names (strace -y gives a descriptor's path).
struct TracedCall {
  std::string name;  // "fsync", "create" or "rename"
  std::string path;  // the file flushed or created, a rename's source
};

std::vector<TracedCall> TracedCalls(const std::string& log) {
  std::vector<TracedCall> out;
  for (const std::string& line : velmor::testing::LogLines(log)) {
    if (line.find(" = -1 ") != std::string::npos) continue;
    if (auto at = line.find("fsync("); at != std::string::npos) {
      out.push_back({"fsync", velmor::testing::StraceFdPath(line.substr(at, line.find(')', at) - at + 1))});
    } else if (line.find("openat") != std::string::npos && line.find("O_CREAT") != std::string::npos) {
      out.push_back({"create", velmor::testing::StraceFdPath(line.substr(line.rfind(" = ")))});
    } else if (auto r = line.find("renameat"); r != std::string::npos) {
      // renameat2(3</dir>, "name", ...): the source is the directory's path and the name.
      const std::string args = line.substr(line.find('(', r) + 1);
      const std::string dir = velmor::testing::StraceFdPath(args.substr(0, args.find(", ")));
      const auto q = args.find('"');
      out.push_back({"rename", dir + "/" + args.substr(q + 1, args.find('"', q + 1) - q - 1)});
    }
  }
  return out;
}

// Every file the update creates is flushed before anything is renamed
// into place after it, and a flush the kernel refuses, whichever it is,
// fails the update with the old installation kept, byte for byte, and
// nothing temporary left.
TEST(InstallationCrash, FlushRefusedByTheKernelKeepsTheOld) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  Fixture f;
  for (Kind kind : {Kind::kGlobalUpdate, Kind::kSideBySide}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir counted, logs;
    f.Prepare(counted.path(), kind);
    auto clean = f.Run(counted.path(), kind, StepAction::kPlain, 0,
                       {"strace", "-f", "--seccomp-bpf", "-qq", "-y", "-o", logs / "clean", "-e",
                        "trace=openat,openat2,fsync,renameat,renameat2"});
    ASSERT_TRUE(clean.Exited(0)) << clean.out;
    long flushes = 0;
    std::set<std::string> created, flushed;
    for (const TracedCall& c : TracedCalls(velmor::testing::ReadFile(logs / "clean"))) {
      if (c.name == "fsync") ++flushes;
      // Only the installation's own files: the lock file is no content.
      if (!c.path.starts_with(counted.path() + "/") || c.path.find("/.publication-locks/") != std::string::npos)
        continue;
      if (c.name == "create") created.insert(c.path);
      if (c.name == "fsync") flushed.insert(c.path);
      if (c.name != "rename") continue;
      EXPECT_TRUE(flushed.contains(c.path)) << "renamed unflushed: " << c.path;
      for (const std::string& file : created) EXPECT_TRUE(flushed.contains(file)) << "unflushed at a rename: " << file;
    }
    EXPECT_FALSE(created.empty());
    ASSERT_GE(flushes, kind == Kind::kSideBySide ? 4 : 8);

    for (long n = 1; n <= flushes; ++n) {
      SCOPED_TRACE("flush " + std::to_string(n));
      TempDir home;
      f.Prepare(home.path(), kind);
      const auto before = Files(home.path());
      auto run = f.Run(home.path(), kind, StepAction::kPlain, 0,
                       {"strace", "-f", "--seccomp-bpf", "-qq", "-o", logs / "log", "-e", "trace=fsync", "-e",
                        fmt::format("inject=fsync:error=EIO:when={}", n)});
      ASSERT_TRUE(run.Exited(1)) << run.out;
      EXPECT_TRUE(run.out.ends_with(": input/output error")) << run.out;
      EXPECT_EQ(Name(CheckOf(home.path(), kind), kind), "old");
      EXPECT_EQ(Files(home.path()), before);
    }
  }
}

// Two installations of one target in two processes at once: one installs,
// the other finds the lock busy, the installation changed, or it ready.
TEST(InstallationCrash, TwoProcessesApplyOneTarget) {
  Fixture f;
  for (Kind kind : {Kind::kGlobalUpdate, Kind::kSideBySide}) {
    for (int round = 0; round < 4; ++round) {
      TempDir home;
      f.Prepare(home.path(), kind);
      std::vector<base::Child> children;
      for (int i = 0; i < 2; ++i) {
        auto opts = velmor::testing::StepBodyOptions(
            "selfupdate-apply", StepAction::kPlain, 0,
            {home.path(), standin::DownloadsURL(*f.srv), f.rel.manifest_sha256, kNew,
             kind == Kind::kSideBySide ? "sbs" : "global", ""});
        opts.stdin_mode = base::Stdio::kNull;
        auto child = base::Child::Start(Ctx(), opts);
        ASSERT_TRUE(child) << child.error().message();
        children.push_back(std::move(*child));
      }
      int installed = 0;
      for (auto& child : children) {
        auto out = child.ReadAll(Ctx(), base::Stream::kStdout, 1 << 20);
        auto exit = child.Wait(Ctx());
        ASSERT_TRUE(out && exit);
        if (exit->exit_code == 0) {
          ++installed;
          continue;
        }
        // Busy, changed under the lock, or swapped under its first look.
        EXPECT_TRUE(out->find("resource temporarily unavailable") != std::string::npos ||
                    out->find("installation changed during update; check it again") != std::string::npos ||
                    out->find("installation changed while reading") != std::string::npos)
            << *out;
      }
      EXPECT_GE(installed, 1);
      EXPECT_EQ(Name(CheckOf(home.path(), kind), kind), "new");
      EXPECT_EQ(Temporaries(home.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace crash_test
}  // namespace velmor::selfupdate
