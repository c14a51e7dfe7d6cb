/*
 * Runs real shell scripts through both runners and checks what comes back: streams, exit status,
 * captured bytes and errors. The process tests have a script write its grandchild's pid to a file,
 * then poll until that process is gone. Waits on pid files and on dying processes are bounded, so
 * a failure shows up as a failed expectation instead of a hang.
 */
#include "publishing/child_run.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::publishing {
namespace child_run_test {

// MARK lets a script prove that the environment passed in is the one it sees.
std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin", "MARK=seen"}; }

// Signal 0 delivers nothing and only checks that the pid exists. A killed process that has not
// been reaped yet still counts as alive, which is why callers poll.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (bounded) for a pid file a script writes, and reads it.
pid_t ReadPid(const std::string& path) {
  // 500 tries 10 ms apart, about 5 s in all.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line feed comes last from echo, so its presence shows that the number is complete and
    // not half written.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No valid pid, so callers can tell a timeout from a process.
  return -1;
}

TEST(RunBuild, StreamsCaptureAndExitStatus) {
  velmor::testing::TempDir dir;
  std::ostringstream out, err;
  // One script covers three things: pwd shows the working directory, MARK on standard error shows
  // the environment and the separate stream, and exit 3 shows the status text.
  RunOutcome ran = RunBuild(base::Context::Background(),
                            BuildRun{.program = "/bin/sh",
                                     .args = {"-c", "pwd; echo \"$MARK\" >&2; exit 3"},
                                     .dir = dir.path(),
                                     .env = Env(),
                                     .out = &out,
                                     .err = &err});
  ASSERT_FALSE(ran.status);
  EXPECT_EQ(ran.status.error().message(), "exit status 3");
  EXPECT_EQ(out.str(), dir.path() + "\n");
  EXPECT_EQ(err.str(), "seen\n");
  // Without capture the bytes go to the stream alone.
  EXPECT_EQ(ran.captured, "");

  // Both out and capture are set here; the bytes must land in captured.
  RunOutcome captured = RunBuild(base::Context::Background(),
                                 BuildRun{.program = "/bin/sh", .args = {"-c", "printf probe"}, .env = Env(),
                                          .out = &out, .capture = true});
  ASSERT_TRUE(captured.status) << captured.status.error().message();
  EXPECT_EQ(captured.captured, "probe");

  RunOutcome missing = RunBuild(base::Context::Background(), BuildRun{.program = dir / "nope", .env = Env()});
  EXPECT_FALSE(missing.status);
}

// Exactly 1 MiB is kept; one byte more fails the run, and the bytes kept
// so far still come back.
TEST(RunBuild, CaptureIsBoundedAtOneMebibyte) {
  // The sleep keeps it running: the limit alone ends it.
  RunOutcome over = RunBuild(base::Context::Background(),
                             BuildRun{.program = "/bin/sh", .args = {"-c", "head -c 1048577 /dev/zero; sleep 60"},
                                      .env = Env(), .capture = true});
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().message(), "build probe output exceeds 1 MiB");
  // Not an exact size, because a chunk that would pass the limit is dropped whole, and how much
  // was kept before it depends on how the reads happened to split the output.
  EXPECT_LE(over.captured.size(), kMaxProbeOutput);
  // 1048576 bytes fill the buffer to the last byte, which is still allowed.
  RunOutcome exact = RunBuild(base::Context::Background(),
                              BuildRun{.program = "/bin/sh", .args = {"-c", "head -c 1048576 /dev/zero"},
                                       .env = Env(), .capture = true});
  ASSERT_TRUE(exact.status) << exact.status.error().message();
  EXPECT_EQ(exact.captured.size(), kMaxProbeOutput);
}

// A build script that leaves a sleeping grandchild holding its output:
// the command still ends, and the grandchild goes with the group.
TEST(RunBuild, AGrandchildHoldingThePipeIsKilledAfterTheExit) {
  // The argument after the script becomes $0, here the pid file, and $! is the pid of the
  // background sleep. The shell exits at once with 0 while sleep keeps standard output open, so
  // the run ends by the grace period, after about 2 s, and still counts as a success.
  velmor::testing::TempDir dir;
  std::ostringstream out;
  RunOutcome ran = RunBuild(base::Context::Background(),
                            BuildRun{.program = "/bin/sh",
                                     .args = {"-c", "sleep 60 & echo $! > \"$0\"; echo done", dir / "pid"},
                                     .env = Env(),
                                     .out = &out});
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_EQ(out.str(), "done\n");
  pid_t grandchild = ReadPid(dir / "pid");
  ASSERT_GT(grandchild, 0);
  // The kill takes effect asynchronously and the orphan is reaped by another process, so it gets
  // up to 2 s to disappear.
  for (int i = 0; i < 200 && Alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(grandchild));
}

// The canceller waits for the pid file first, so the grandchild surely exists when the context
// ends. The script's wait keeps the shell running until then; otherwise the run could finish by
// itself.
TEST(RunBuild, CancellationKillsTheGroupAndReportsTheContext) {
  velmor::testing::TempDir dir;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    ReadPid(dir / "pid");
    cancel();
  });
  std::ostringstream out;
  RunOutcome ran = RunBuild(ctx, BuildRun{.program = "/bin/sh",
                                          .args = {"-c", "sleep 60 & echo $! > \"$0\"; wait", dir / "pid"},
                                          .env = Env(),
                                          .out = &out});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(ran.status);
  // The context's error is reported, not the signal that ended the shell.
  EXPECT_TRUE(ran.status.error().Is(base::ErrCanceled())) << ran.status.error().message();
  pid_t grandchild = ReadPid(dir / "pid");
  for (int i = 0; i < 200 && Alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(grandchild));
}

TEST(RunCredentialProgram, GetsTheKeyOnStdinAndOnlyAbsolutePathEntries) {
  velmor::testing::TempDir dir;
  // The script echoes its argument, the line read from standard input and MARK, so one comparison
  // checks all three. The noise on standard error must not show up in the result.
  velmor::testing::WriteFile(dir / "bin/docker-credential-t",
                             "#!/bin/sh\nread key\necho \"$1 $key $MARK\"\necho noise >&2\n", 0755);
  std::vector<std::string> env = {"PATH=" + dir / "bin" + ":/usr/bin:/bin", "MARK=seen"};
  auto got = RunCredentialProgram(base::Context::Background(), "docker-credential-t", "registry.test\n", env);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "get registry.test seen\n");

  // A relative entry never supplies the program, even from its directory.
  std::vector<std::string> relative = {"PATH=bin", "MARK=seen"};
  EXPECT_FALSE(RunCredentialProgram(base::Context::Background(), "docker-credential-t", "x\n", relative));

  // 2000000 bytes are well past the limit of 1048576.
  velmor::testing::WriteFile(dir / "bin/docker-credential-big", "#!/bin/sh\nhead -c 2000000 /dev/zero\n", 0755);
  auto big = RunCredentialProgram(base::Context::Background(), "docker-credential-big", "x\n", env);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "credential helper docker-credential-big: build probe output exceeds 1 MiB");
}

}  // namespace child_run_test
}  // namespace velmor::publishing
