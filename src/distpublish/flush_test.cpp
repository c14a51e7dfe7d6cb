// What the publication asks of the kernel, traced with strace: every state
// of the journal and every rename in the project on stable storage before
// the next step relies on it, the copied output flushed before the journal
// calls it prepared, and directory flushes that the kernel fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "distpublish/fixture_test.h"
#include "support/failpoint_child.h"
#include "support/strace_log.h"
#include "support/tempdir.h"

namespace velmor::distpublish {
namespace flush_test {

using fixture_test::Layout;
using fixture_test::OldDist;
using velmor::testing::LogLines;
using velmor::testing::ReadFile;
using velmor::testing::StepAction;
using velmor::testing::StraceFdPath;
using velmor::testing::TempDir;

// One traced call: its name, the path of its first descriptor and the rest
// of the line.
struct Call {
  std::string name, fd_path, line;
};

Call Parse(const std::string& line) {
  Call c;
  c.line = line;
  // "<pid> <name>(<args>) = <result>", the pid padded to a width.
  auto space = line.find(' ');
  auto start = line.find_first_not_of(' ', space);
  auto paren = line.find('(');
  if (start == std::string::npos || paren == std::string::npos || paren < start) return c;
  c.name = line.substr(start, paren - start);
  // The C library makes a rename without flags a renameat.
  if (c.name == "renameat") c.name = "renameat";
  auto comma = line.find(", ", paren);
  c.fd_path = StraceFdPath(line.substr(paren + 1, comma == std::string::npos ? std::string::npos : comma - paren - 1));
  return c;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The first violation of the publication's flush order in a log of
// `strace -f -y -s 512 -e trace=write,fsync,syncfs,renameat,renameat2`, "" when
// there is none. project and state are the canonical directories.
std::string CheckFlushOrder(const std::string& log, const std::string& project, const std::string& state) {
  bool journal_flushed = false;  // the temporary journal since its write
  std::string journal_state;     // what the temporary journal says
  std::string state_unflushed;   // the journal state renamed into place, until the directory is flushed
  std::string project_unflushed;  // a rename in the project, until the project is flushed
  bool stage_dirty = false;       // output written into the stage since its flush
  bool stage_written = false;
  for (const auto& line : LogLines(log)) {
    Call c = Parse(line);
    if (Contains(line, "(INJECTED)")) continue;
    if (c.name == "write" && Contains(c.fd_path, "/.dist-ziruvovod-stage-")) {
      stage_dirty = stage_written = true;
    } else if (c.name == "syncfs" && Contains(c.fd_path, "/.dist-ziruvovod-stage-")) {
      stage_dirty = false;
    } else if (c.name == "fsync" && Contains(c.fd_path, "/.dist-ziruvovod-stage-")) {
      return "a file of the stage flushed alone: " + line;
    } else if (c.name == "write" && c.fd_path.starts_with(state + "/journal-")) {
      if (!state_unflushed.empty()) return "journal written while \"" + state_unflushed + "\" is unflushed";
      if (!project_unflushed.empty()) return "journal written while " + project_unflushed + " is unflushed";
      journal_flushed = false;
      auto at = line.find("\\\"State\\\":\\\"");
      if (at == std::string::npos) return "journal write without its state: " + line;
      at += 12;
      journal_state = line.substr(at, line.find('\\', at) - at);
      if (journal_state == "prepared" && (stage_dirty || !stage_written)) return "prepared before the stage was flushed";
    } else if (c.name == "fsync" && c.fd_path.starts_with(state + "/journal-")) {
      journal_flushed = true;
    } else if (c.name == "renameat" && Contains(line, "\"publication.json\"")) {
      if (!journal_flushed) return "journal \"" + journal_state + "\" renamed unflushed";
      state_unflushed = journal_state;
    } else if (c.name == "fsync" && c.fd_path == state) {
      state_unflushed.clear();
    } else if (c.name == "renameat" && c.fd_path == project) {
      if (!state_unflushed.empty()) return "project changed while \"" + state_unflushed + "\" is unflushed";
      project_unflushed = line.substr(line.find('('));
    } else if (c.name == "fsync" && c.fd_path == project) {
      project_unflushed.clear();
    }
  }
  if (!state_unflushed.empty()) return "journal \"" + state_unflushed + "\" unflushed at the end";
  return "";
}

std::vector<std::string> Trace(const std::string& log, std::initializer_list<std::string> more) {
  std::vector<std::string> out = {"strace", "-f", "--seccomp-bpf", "-qq", "-y", "-s", "512", "-o", log};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// A publication over a previous dist, untouched but traced: the project
// before and after, and the calls it made.
struct CleanRun {
  fixture_test::Tree before, after;
  std::vector<std::string> calls;
};

CleanRun TracedClean(const std::string& dir, const std::string& log, const std::string& trace) {
  Layout l(dir);
  l.Make(OldDist::kDirectory);
  CleanRun out;
  out.before = l.Whole();
  auto run = velmor::testing::RunStepBody("dist-publish", StepAction::kPlain, 0, {l.root}, Trace(log, {"-e", trace}));
  EXPECT_TRUE(run.Exited(0)) << run.out;
  if (!run.Exited(0)) return {};
  out.after = l.Whole();
  out.calls = LogLines(ReadFile(log));
  return out;
}

TEST(DistPublishFlush, EveryStepDurableBeforeTheNext) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  for (OldDist old : {OldDist::kNone, OldDist::kDirectory}) {
    SCOPED_TRACE(fixture_test::OldDistName(old));
    TempDir tmp;
    Layout l(tmp / "p");
    l.Make(old);
    const std::string log = tmp / "strace.log";
    auto run = velmor::testing::RunStepBody("dist-publish", StepAction::kPlain, 0, {l.root},
                                            Trace(log, {"-e", "trace=write,fsync,syncfs,renameat,renameat2"}));
    ASSERT_TRUE(run.Exited(0)) << run.out;
    const std::string text = ReadFile(log);
    EXPECT_EQ(CheckFlushOrder(text, l.project, l.state), "");
    // The checker read the calls it judges.
    std::map<std::string, long> calls;
    for (const auto& line : LogLines(text)) calls[Parse(line).name]++;
    EXPECT_EQ(calls["syncfs"], 1);
    EXPECT_GE(calls["renameat"], old == OldDist::kNone ? 5 : 6);
    // All four states went through the journal.
    for (std::string_view s : {"staging", "prepared", "backup-moved", "published"}) {
      EXPECT_TRUE(Contains(text, fmt::format("\\\"State\\\":\\\"{}\\\"", s))) << s;
    }
  }
}

// The checker itself, on the hazard it guards most: a journal that calls
// the stage prepared before the copy is on disk.
TEST(DistPublishFlush, CheckerCatchesAnUnflushedStage) {
  const std::string p = "/p", s = "/s";
  auto log = [](std::initializer_list<std::string> lines) { return fmt::format("{}\n", fmt::join(lines, "\n")); };
  const std::string stage_write = R"(1 write(3</p/.dist-ziruvovod-stage-0/a.js>, "x", 1) = 1)";
  const std::string prepared = R"(1 write(4</s/journal-1>, "{\"Project\":\"k\",\"State\":\"prepared\"}", 30) = 30)";
  const std::string tail[] = {R"(1 fsync(4</s/journal-1>) = 0)", R"(1 renameat(5</s>, "journal-1", 5</s>, "publication.json") = 0)",
                              R"(1 fsync(6</s>) = 0)"};
  EXPECT_EQ(CheckFlushOrder(log({stage_write, prepared, tail[0], tail[1], tail[2]}), p, s), "prepared before the stage was flushed");
  EXPECT_EQ(CheckFlushOrder(log({stage_write, R"(1 syncfs(7</p/.dist-ziruvovod-stage-0>) = 0)", prepared, tail[1]}), p, s),
            "journal \"prepared\" renamed unflushed");
  EXPECT_EQ(CheckFlushOrder(log({stage_write, R"(1 syncfs(7</p/.dist-ziruvovod-stage-0>) = 0)", prepared, tail[0], tail[1], tail[2]}), p, s),
            "");
}

// The kernel fails directory flushes of the project after the new dist
// went in: two failures in a row are retried past, three are the
// durability error, after which the publication has recovered the
// previous dist itself.
TEST(DistPublishFlush, FailedDirectoryFlushesAfterTheSwap) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  TempDir tmp;
  const std::string log = tmp / "strace.log";
  const CleanRun clean = TracedClean(tmp / "count", log, "trace=fsync,renameat,renameat2");
  ASSERT_FALSE(clean.calls.empty());
  const auto& [before, after, calls] = clean;
  // The number of the project's first flush after the rename into dist.
  long fsyncs = 0, swap_flush = 0;
  bool swapped = false;
  const std::string project = Layout(tmp / "count").project;
  for (const auto& line : calls) {
    Call c = Parse(line);
    if (c.name == "renameat" && c.fd_path == project && (Contains(line, "\"dist\")") || Contains(line, "\"dist\", 0)"))) swapped = true;
    if (c.name != "fsync") continue;
    ++fsyncs;
    if (swapped && c.fd_path == project && swap_flush == 0) swap_flush = fsyncs;
  }
  ASSERT_GT(swap_flush, 0);

  struct Case {
    int failures;
    bool ok;
  };
  for (const auto& c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.failures);
    Layout l(tmp / fmt::format("run{}", c.failures));
    l.Make(OldDist::kDirectory);
    auto run = velmor::testing::RunStepBody(
        "dist-publish", StepAction::kPlain, 0, {l.root},
        Trace(log, {"-e", "trace=fsync", "-e",
                    fmt::format("inject=fsync:error=EIO:when={}..{}", swap_flush, swap_flush + c.failures - 1)}));
    if (c.ok) {
      EXPECT_TRUE(run.Exited(0)) << run.out;
      EXPECT_EQ(l.Whole(), after);
    } else {
      EXPECT_TRUE(run.Exited(1)) << run.out;
      EXPECT_EQ(run.out.substr(run.out.find(' ') + 1),
                "error: publication durability failed during project-published-rename: fsync .: input/output error");
      EXPECT_EQ(l.Whole(), before);
    }
    EXPECT_FALSE(l.HasJournal());
    EXPECT_TRUE(l.Leftovers().empty());
  }
}

// One failed call of a kind at each place it is made: an error leaves the
// previous dist once recovered, a success the new one.
TEST(DistPublishFlush, KernelFaultAtEveryCall) {
  if (!velmor::testing::HaveStrace()) GTEST_SKIP() << "strace missing";
  TempDir tmp;
  const std::string log = tmp / "strace.log";
  const CleanRun clean = TracedClean(tmp / "count", log, "trace=fsync,syncfs,renameat,renameat2");
  ASSERT_FALSE(clean.calls.empty());
  const auto& [before, after, traced] = clean;
  std::map<std::string, long> calls;
  for (const auto& line : traced) calls[Parse(line).name]++;
  ASSERT_EQ(calls["syncfs"], 1);
  ASSERT_GE(calls["renameat"], 6);
  for (const auto& [call, count] : calls) {
    for (long n = 1; n <= count; ++n) {
      SCOPED_TRACE(fmt::format("{} {}", call, n));
      Layout l(tmp / "run");
      l.Make(OldDist::kDirectory);
      auto run = velmor::testing::RunStepBody(
          "dist-publish", StepAction::kPlain, 0, {l.root},
          Trace(log, {"-e", "trace=" + call, "-e", fmt::format("inject={}:error=EIO:when={}", call, n)}));
      ASSERT_TRUE(run.Exited(0) || run.Exited(1)) << run.out;
      auto rec = velmor::testing::RunStepBody("dist-recover", StepAction::kPlain, 0, {l.root});
      ASSERT_TRUE(rec.Exited(0)) << rec.out;
      EXPECT_EQ(l.Whole(), run.Exited(0) ? after : before) << run.out;
      EXPECT_FALSE(l.HasJournal());
      EXPECT_TRUE(l.Leftovers().empty());
      std::filesystem::remove_all(l.root);
    }
  }
}

}  // namespace flush_test
}  // namespace velmor::distpublish
