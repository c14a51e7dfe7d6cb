/*
 * Runs real programs through the process API and checks what comes back: results, error texts and
 * payloads, and the state the kernel reports for the processes. Scripts for /bin/sh stand in for
 * the children, and they print the pids of what they start so that a test can follow grandchildren
 * too. Small helpers build the commands and read /proc, which shows whether a process is alive, a
 * zombie or reaped and which descriptors it holds. Where a change happens in another process at
 * its own pace, the tests poll in 10 ms steps up to a bound instead of sleeping once. The
 * environment, the signal dispositions and the working directory belong to the whole test process,
 * so a test that changes one of them affects those that run after it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "support/tempdir.h"

namespace velmor::base {
namespace {

using namespace std::chrono_literals;
using velmor::testing::TempDir;

// Children inherit no environment, so this is all they see. PATH has to be here: without it a name
// such as perl would be searched in the test process's own PATH. LC_ALL=C keeps the tools'
// messages independent of the machine's locale.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

// Fields not named here keep their defaults: standard input is /dev/null, output is unlimited, and
// a non-zero exit is an error.
Command Sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}, .env = kEnv}; }

// The state letter of a process in /proc, or 0 once it is gone.
char ProcState(pid_t pid) {
  // For a process that is gone the open fails, then getline fails as well, and the result is 0. A
  // zombie still has its file and gives 'Z', so 0 means reaped.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name in parentheses may itself hold spaces or parentheses, so the search runs from the
  // right. In "123 (sh) S 1" the last ')' is at index 7 and the state letter at 7 + 2 = 9.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Waits (generously) until pid is gone or a zombie; false if it never is.
bool EventuallyDead(pid_t pid) {
  // 1000 rounds of 10 ms give at least ten seconds. A zombie counts as dead here because a
  // grandchild is reaped by whichever process it was reparented to, at a time the test does not
  // control.
  for (int i = 0; i < 1000; i++) {
    char s = ProcState(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Environment, Helpers) {
  // GITHUB shares only the letters GIT with the prefix "GIT_", so it must survive.
  std::vector<std::string> env = {"GIT_DIR=/x", "HOME=/h", "GIT_WORK_TREE=/y", "GITHUB=keep", "A=1"};
  EXPECT_EQ(EnvWithoutPrefix(env, "GIT_"), (std::vector<std::string>{"HOME=/h", "GITHUB=keep", "A=1"}));
  // With the "=" in the prefix this removes exactly one variable, duplicates included, and leaves
  // AB alone.
  EXPECT_EQ(EnvWithoutPrefix({"A=1", "AB=2", "A=3"}, "A="), (std::vector<std::string>{"AB=2"}));
  // The new value takes the place of the first A and the later duplicate goes, which leaves a
  // single entry. A name that is absent is appended, as the next check shows.
  EXPECT_EQ(EnvSet({"A=1", "B=2", "A=3"}, "A", "x"), (std::vector<std::string>{"A=x", "B=2"}));
  EXPECT_EQ(EnvSet({"B=2"}, "A", "x=y"), (std::vector<std::string>{"B=2", "A=x=y"}));
  // Among duplicates the last one counts, the same rule a started child sees. The two checks below
  // keep a variable set to nothing ("") apart from one that is not set (nullopt).
  EXPECT_EQ(EnvLookup({"A=1", "AB=2", "A=3"}, "A"), "3");
  EXPECT_EQ(EnvLookup({"A=", "AB=2"}, "A"), "");
  EXPECT_EQ(EnvLookup({"AB=2"}, "A"), std::nullopt);
  ::setenv("VELMOR_PROCESS_TEST", "here", 1);
  EXPECT_EQ(EnvLookup(CurrentEnvironment(), "VELMOR_PROCESS_TEST"), "here");
}

TEST(Run, ExitStatusesAndOutputs) {
  // The qualifier is needed: inside a TEST body a plain Run finds the member function of
  // testing::Test first, which hides the one under test.
  auto ok = base::Run(Context::Background(), Sh("printf out; printf err >&2"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->stdout_data, "out");
  EXPECT_EQ(ok->stderr_data, "err");

  auto failed = base::Run(Context::Background(), Sh("echo why >&2; exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(ExitCode(failed.error()), 3);
  // The failed run still hands over its outputs: the error carries the RunResult as payload, so a
  // caller can show what the tool wrote before exit 3.
  ASSERT_NE(failed.error().As<RunResult>(), nullptr);
  EXPECT_EQ(failed.error().As<RunResult>()->stderr_data, "why\n");

  Command allowed = Sh("exit 3");
  allowed.allow_exit_codes = true;
  auto code = base::Run(Context::Background(), allowed);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 3);

  // The shell sends the signal to itself, so this is a death by signal that the run did not cause.
  // There is no exit status then, and ExitCode gives -1.
  auto signaled = base::Run(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_FALSE(signaled);
  EXPECT_EQ(signaled.error().message(), "signal: terminated");
  EXPECT_EQ(ExitCode(signaled.error()), -1);

  Command quiet = Sh("echo noise >&2; echo fine");
  quiet.discard_stderr = true;
  auto q = base::Run(Context::Background(), quiet);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->stdout_data, "fine\n");
  EXPECT_EQ(q->stderr_data, "");
}

TEST(Run, StartFailures) {
  TempDir tmp;
  auto missing = base::Run(Context::Background(), Command{.argv = {"no-such-tool-here"}, .env = kEnv});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrExecNotFound()));
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");

  Command in_missing_dir = Sh("true");
  // The directory is never created, so the error must name the chdir and not the program, although
  // /bin/sh itself exists.
  in_missing_dir.dir = tmp / "gone";
  auto nodir = base::Run(Context::Background(), in_missing_dir);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message(), "chdir " + (tmp / "gone") + ": no such file or directory");

  // The path holds a slash, so no search takes place and the exec itself fails: a directory cannot
  // be executed.
  auto noexec = base::Run(Context::Background(), Command{.argv = {tmp.path()}, .env = kEnv});
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().message(), "fork/exec " + tmp.path() + ": permission denied");
}

TEST(Run, EnvironmentDirectoryAndSearchPathAreTheGivenOnes) {
  TempDir tmp;
  velmor::testing::WriteFile(tmp / "bin/mytool", "#!/bin/sh\necho tool \"$1\"; pwd\n", 0755);
  ASSERT_TRUE(MkdirAll(tmp / "work", 0700));
  // ONLY appears twice to show which entry wins: the child sees ONLY=last, at the place of the
  // later entry. PATH holds nothing but the temporary bin directory, so mytool can be found only
  // through the given environment, and env further down needs its full path.
  const std::vector<std::string> env = {"PATH=" + (tmp / "bin"), "ONLY=this", "SPACED=x y", "ONLY=last"};
  auto r = base::Run(Context::Background(), Command{.argv = {"mytool", "a b"}, .env = env, .dir = tmp / "work"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data, "tool a b\n" + (tmp / "work") + "\n");

  // Exactly the given entries, later ones winning; nothing of our own
  // environment leaks in.
  ::setenv("VELMOR_LEAK_CHECK", "1", 1);
  auto e = base::Run(Context::Background(), Command{.argv = {"/usr/bin/env"}, .env = env});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->stdout_data, "PATH=" + (tmp / "bin") + "\nSPACED=x y\nONLY=last\n");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB is far more than a pipe holds, and tee sends it back on both outputs. Unless the three
  // streams are served together, the child blocks on a full output while the parent blocks on the
  // input. The repeating letters make a lost or misplaced piece show up in the comparison.
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); i++) input[i] = static_cast<char>('a' + i % 26);
  Command cmd = Sh("tee /dev/stderr");
  cmd.stdin_data = input;
  auto r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  // A plain comparison, because EXPECT_EQ would print both 4 MiB strings on a mismatch.
  EXPECT_TRUE(r->stdout_data == input);
  EXPECT_TRUE(r->stderr_data == input);

  // A child that ignores its input still finishes.
  Command ignoring = Sh("echo done");
  ignoring.stdin_data = input;
  auto i = base::Run(Context::Background(), ignoring);
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(i->stdout_data, "done\n");
}

TEST(Run, OutputLimits) {
  // Standard output passes its limit (100000 bytes against 1000) while standard error meets its
  // own exactly (50 against 50). Reaching a limit is not truncation; only a byte beyond it is.
  Command cmd = Sh("head -c 100000 /dev/zero; head -c 50 /dev/zero >&2");
  cmd.stdout_limit = 1000;
  cmd.stderr_limit = 50;
  auto r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data.size(), 1000u);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data.size(), 50u);
  EXPECT_FALSE(r->stderr_truncated);

  // Failing on overflow ends even an endless producer.
  Command endless = Sh("yes");
  endless.stdout_limit = 4096;
  // yes never ends by itself, so the run can return only by killing it. With kTruncate the surplus
  // would be drained without end.
  endless.overflow = OutputOverflow::kFail;
  auto e = base::Run(Context::Background(), endless);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrOutputTooLarge()));
  EXPECT_EQ(e.error().message(), "standard output exceeds 4096 bytes");
  ASSERT_NE(e.error().As<RunResult>(), nullptr);
  EXPECT_TRUE(e.error().As<RunResult>()->killed);
}

TEST(Run, ReturnsWhenALeftoverProcessHoldsThePipes) {
  // The shell exits at once, but the background sleep has inherited both output pipes and holds
  // them open for 1000 seconds. Waiting for end of file alone would take that long; the run has to
  // stop reading soon after the child's exit.
  auto r = base::Run(Context::Background(), Sh("sleep 1000 & echo $!"));
  ASSERT_TRUE(r) << r.error().message();
  pid_t leftover = std::stoi(r->stdout_data);
  EXPECT_NE(ProcState(leftover), 0);  // not killed: only left behind
  ::kill(leftover, SIGKILL);
}

TEST(Run, ChildGetsDefaultSigpipe) {
  // An ignored signal stays ignored across exec, so without a reset in the child this setting
  // would pass on to yes. It applies to the whole test process and outlasts this test.
  IgnoreSigpipe();
  // With SIGPIPE ignored, yes would complain about the broken pipe on
  // standard error instead of dying quietly.
  auto r = base::Run(Context::Background(), Sh("yes | head -c 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_data, "y\ny");
  EXPECT_EQ(r->stderr_data, "");
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  // The shell reports the pid of its sleep and then waits. Killing the shell alone would leave the
  // sleep running, so its death proves that the group was hit. The pid is read from the payload,
  // which keeps what was written before the kill.
  Command cmd = Sh("sleep 1000 & echo $!; wait");
  cmd.timeout = 300ms;
  auto r = base::Run(Context::Background(), cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  const RunResult* res = r.error().As<RunResult>();
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(res->killed);
  pid_t grandchild = std::stoi(res->stdout_data);
  EXPECT_TRUE(EventuallyDead(grandchild));
}

TEST(Run, TimeoutKillsALeaderThatLeftItsGroup) {
  // The child moves into our process group, leaving its own group empty:
  // killing that group alone would reach nobody and the wait would hang.
  Command cmd{.argv = {"perl", "-e", "setpgrp(0, getpgrp(getppid())) or die; sleep 5"}, .env = kEnv};
  // The timeout has to pass well before the 5 second sleep ends, or the child would end by itself
  // and the kill would go untested.
  cmd.timeout = 300ms;
  auto r = base::Run(Context::Background(), cmd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
}

TEST(Run, ContextCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = base::Run(ctx, Sh("sleep 1000"));
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_LT(Clock::now() - start, 60s);  // catches a hang, not a speed

  // Already over: nothing starts.
  auto again = base::Run(ctx, Sh("exit 0"));
  ASSERT_FALSE(again);
  // The context's own message, not "signal: killed", tells that no child was started and killed.
  EXPECT_EQ(again.error().message(), "context canceled");

  auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), 200ms);
  auto late = base::Run(short_ctx, Sh("sleep 1000"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));
}

// The three streams stay on /dev/null unless a test sets them to kPipe, which it must do before it
// can read or write them.
ChildOptions ShChild(std::string script) {
  return ChildOptions{.argv = {"/bin/sh", "-c", std::move(script)}, .env = kEnv};
}

// Reads stdout up to and without the first newline.
std::string ReadChildLine(Child& c) {
  // Data may arrive in pieces, so it reads on until a newline is in. Whatever follows the newline
  // in the last piece is dropped, which suits scripts that print one line and then wait. On an
  // error or at end of file the text so far is returned, possibly empty.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto more = c.ReadSome(Context::Background(), Stream::kStdout, 64);
    if (!more || more->empty()) break;
    line += *more;
  }
  return line.substr(0, line.find('\n'));
}

TEST(Child, PipesExitAndOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec, as a library might leave.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Were it one of 0 to 2, it would count as a standard stream in the child and the listing below
  // would prove nothing.
  ASSERT_GE(leaky, 3);
  // The listing is of the shell's descriptors ($$), not those of ls, which holds one more for the
  // directory it reads. The read makes the child wait for its input before it prints.
  ChildOptions opts = ShChild("read line; echo \"got $line\"; echo oops >&2; ls /proc/$$/fd; exit 3");
  opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = Stdio::kPipe;
  auto c = Child::Start(Context::Background(), opts);
  ::close(leaky);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GT(c->Pid(), 0);
  EXPECT_EQ(::getpgid(c->Pid()), c->Pid());
  {
    // Take leaves the Child without this end, hence the -1 below. The scope closes it, and the
    // child then sees end of file.
    UniqueFd in = c->Take(Stream::kStdin);
    ASSERT_TRUE(WriteAll(in.get(), "hello\n"));
  }
  EXPECT_EQ(c->Fd(Stream::kStdin), -1);
  // The outputs are read one after the other, which works because the few bytes on standard error
  // fit into its pipe. A child that filled that pipe would block, and this read would never see
  // the end of standard output.
  auto out = c->ReadAll(Context::Background(), Stream::kStdout, 1000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "got hello\n0\n1\n2\n");
  EXPECT_EQ(c->ReadAll(Context::Background(), Stream::kStderr, 1000).value_or("?"), "oops\n");
  auto ended = c->Wait(Context::Background());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_EQ(ended->signal, 0);
  EXPECT_FALSE(c->Running());
  EXPECT_TRUE(c->Exited());

  // Standard input from /dev/null unless asked otherwise; a bounded read.
  ChildOptions quiet = ShChild("cat; head -c 100 /dev/zero");
  quiet.stdout_mode = Stdio::kPipe;
  auto q = Child::Start(Context::Background(), quiet);
  ASSERT_TRUE(q);
  auto big = q->ReadAll(Context::Background(), Stream::kStdout, 10);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrOutputTooLarge()));
  EXPECT_EQ(big.error().message(), "standard output exceeds 10 bytes");
}

// A program started from its descriptor: what runs is the file that was
// opened, with the streams, group, directory and descriptors of any start.
TEST(Child, StartsTheOpenedProgram) {
  TempDir tmp;
  const std::string prog = tmp / "prog";
  // The link serves only as a name: the program is opened by its real path and the link is removed
  // before the start. If the start still went through argv[0], it would fail.
  ASSERT_EQ(::symlink("/bin/sh", prog.c_str()), 0);
  auto fd = Open("/bin/sh", O_RDONLY);
  ASSERT_TRUE(fd);
  int leaky = ::open("/dev/null", O_RDONLY);
  // With no argument after the script, $0 is argv[0], so the output shows the name that was handed
  // over. The final kill ends the shell only if SIGPIPE has its default disposition in the child.
  ChildOptions opts{.argv = {prog, "-c", "read line; echo \"$0 $line $(pwd)\"; ls /proc/$$/fd; kill -s PIPE $$"},
                    .env = kEnv,
                    .dir = tmp.path(),
                    .stdin_mode = Stdio::kPipe,
                    .stdout_mode = Stdio::kPipe,
                    .exec_fd = fd->get()};
  // The path names something else by now.
  ASSERT_EQ(::unlink(prog.c_str()), 0);
  auto c = Child::Start(Context::Background(), opts);
  ::close(leaky);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(::getpgid(c->Pid()), c->Pid());
  {
    UniqueFd in = c->Take(Stream::kStdin);
    ASSERT_TRUE(WriteAll(in.get(), "hello\n"));
  }
  EXPECT_EQ(c->ReadAll(Context::Background(), Stream::kStdout, 1000).value_or("?"),
            prog + " hello " + tmp.path() + "\n0\n1\n2\n");
  // Our SIGPIPE ignore is not the child's.
  auto ended = c->Wait(Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGPIPE);

  // Start failures read as those of a path.
  auto dir = Open(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // A directory can be opened but not executed. The descriptors stay with dir and fd, which must
  // outlive each start that uses them.
  opts.exec_fd = dir->get();
  opts.stdin_mode = opts.stdout_mode = Stdio::kNull;
  auto failed = Child::Start(Context::Background(), opts);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("fork/exec " + prog + ": ")) << failed.error().message();
  // The working program goes back in, so that the missing directory is the only reason left to
  // fail.
  opts.exec_fd = fd->get();
  opts.dir = tmp / "missing";
  auto nodir = Child::Start(Context::Background(), opts);
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().message().starts_with("chdir " + opts.dir + ": ")) << nodir.error().message();

  // Only a program started from its descriptor can be bound to our life:
  // one started by path is refused rather than left to outlive us.
  ChildOptions byPath = ShChild("exit 0");
  byPath.die_with_parent = true;
  EXPECT_FALSE(Child::Start(Context::Background(), byPath));
  opts.dir = tmp.path();
  opts.argv = {prog, "-c", "exit 3"};
  opts.die_with_parent = true;
  auto bound = Child::Start(Context::Background(), opts);
  ASSERT_TRUE(bound) << bound.error().message();
  // The starting thread is still alive, so the binding does not interfere and the child ends with
  // its own status.
  EXPECT_EQ(bound->Wait(Context::Background()).value().exit_code, 3);
}

TEST(Child, SignalReachesTheGroupAndCancelledWaitKillsAndReaps) {
  ChildOptions opts = ShChild("sleep 1000 & echo $!; wait");
  opts.stdout_mode = Stdio::kPipe;
  auto c = Child::Start(Context::Background(), opts);
  ASSERT_TRUE(c) << c.error().message();
  // Reading the line is also the synchronisation: once the pid has arrived the sleep exists, so
  // the signal that follows cannot come too early to reach it.
  pid_t grandchild = std::stoi(ReadChildLine(*c));
  ASSERT_TRUE(c->Signal(SIGTERM));
  auto ended = c->Wait(Context::Background());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(EventuallyDead(grandchild));
  EXPECT_FALSE(c->Signal(SIGTERM)) << "a reaped child must not be signalled";

  auto started = Child::Start(Context::Background(), opts);
  ASSERT_TRUE(started);
  grandchild = std::stoi(ReadChildLine(*started));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto killed = started->Wait(ctx);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
  EXPECT_TRUE(killed.error().Is(ErrDeadlineExceeded()));
  // The direct child has to be gone (0), since a zombie would mean the cancelled Wait returned
  // without reaping. The grandchild belongs to another parent by then, so being a zombie is enough
  // for it.
  EXPECT_EQ(ProcState(started->Pid()), 0) << "killed but not reaped";
  EXPECT_TRUE(EventuallyDead(grandchild));

  // Cancelled before the start: nothing runs.
  auto [done, cancel_now] = Context::WithCancel(Context::Background());
  cancel_now();
  auto none = Child::Start(done, ShChild("exit 0"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrCanceled()));
}

TEST(Child, DroppedHandleKillsAndReaps) {
  pid_t pid = 0, grandchild = 0;
  {
    ChildOptions opts = ShChild("sleep 1000 & echo $!; wait");
    opts.stdout_mode = Stdio::kPipe;
    auto c = Child::Start(Context::Background(), opts);
    ASSERT_TRUE(c);
    pid = c->Pid();
    grandchild = std::stoi(ReadChildLine(*c));
    // The move takes the process over and leaves c with nothing to kill. At the end of the scope
    // moved is destroyed, which has to kill the group and reap the child.
    Child moved = std::move(*c);
    EXPECT_FALSE(c->Running());
    EXPECT_TRUE(moved.Running());
  }
  // Checked once, without polling: the destructor reaps before it returns.
  EXPECT_EQ(ProcState(pid), 0);
  EXPECT_TRUE(EventuallyDead(grandchild));
}

TEST(RunInherited, ExitStatusAndCancel) {
  auto ok = RunInherited(Context::Background(), {"/bin/sh", "-c", "exit 0"}, kEnv);
  EXPECT_TRUE(ok) << ok.error().message();
  // A bare "sh" this time, so the search in the PATH of kEnv is covered as well.
  auto failed = RunInherited(Context::Background(), {"sh", "-c", "exit 4"}, kEnv);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");
  EXPECT_EQ(ExitCode(failed.error()), 4);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto killed = RunInherited(ctx, {"/bin/sleep", "1000"}, kEnv);
  canceller.join();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(ErrCanceled()));
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

// The descriptors of a process, as the targets of their links.
std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  // Ascending numbers give a fixed order, so a result can be compared with a written list, with
  // entries such as "0:/dev/null". Numbers from 1024 up are not looked at, and a process that is
  // gone gives an empty list.
  for (int fd = 0; fd < 1024; fd++) {
    char buf[512];
    ssize_t n = ::readlink(fmt::format("{}/{}", dir, fd).c_str(), buf, sizeof buf);
    // readlink does not terminate the buffer, so the length comes from its return value.
    if (n > 0) out.push_back(fmt::format("{}:{}", fd, std::string_view(buf, static_cast<std::size_t>(n))));
  }
  return out;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), '?' when gone.
char ProcessState(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST(StartDetached, NewSessionEmptiedLogAndNoZombie) {
  TempDir tmp;
  const std::string log = tmp / "watch.log";
  // The old text and the 0644 mode are both there to be changed: the start has to empty the log
  // and narrow it to 0600.
  velmor::testing::WriteFile(log, "output of the previous start\n", 0644);
  // A descriptor of ours that is not close-on-exec stays ours all the same.
  int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto pid = StartDetached({.argv = {"/bin/sh", "-c", "pwd; echo err >&2; exec sleep 1000"}, .env = kEnv, .dir = tmp.path()},
                           log);
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error().message();

  std::string text;
  // The start returns without waiting for the child's output, so the log is read again until both
  // lines are in. When the rounds run out, the check below shows what did arrive.
  for (int i = 0; i < 1000 && text != tmp.path() + "\nerr\n"; i++) {
    std::this_thread::sleep_for(10ms);
    text = velmor::testing::ReadFile(log);
  }
  EXPECT_EQ(text, tmp.path() + "\nerr\n");
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(Stat(log)->st_mode & 0777, 0600u);
  // The shell execs sleep after its last write; until the loader is done
  // with it, the new image briefly holds the C library open as well.
  const std::vector<std::string> wanted{"0:/dev/null", "1:" + log, "2:" + log};
  std::vector<std::string> open = OpenDescriptors(*pid);
  for (int i = 0; i < 1000 && open != wanted; i++) {
    std::this_thread::sleep_for(10ms);
    open = OpenDescriptors(*pid);
  }
  EXPECT_EQ(open, wanted);

  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Reaped in the background: the pid disappears instead of staying a
  // zombie that a liveness check would mistake for a running process.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; i++) {
    gone = ProcState(*pid) == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(StartDetached, RefusesLinksAndSpecialFilesAsLog) {
  TempDir tmp;
  // Its text is the witness: a start that followed the link would have emptied this file, even if
  // it failed afterwards.
  velmor::testing::WriteFile(tmp / "real.log", "kept\n");
  ASSERT_EQ(::symlink((tmp / "real.log").c_str(), (tmp / "link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo.log").c_str(), 0600), 0);
  for (const std::string name : {"link.log", "fifo.log"}) {
    // The open of a FIFO without a reader would wait for ever.
    EXPECT_FALSE(StartDetached({.argv = {"/bin/true"}, .env = kEnv}, tmp / name)) << name;
  }
  EXPECT_EQ(velmor::testing::ReadFile(tmp / "real.log"), "kept\n");
}

// The result of a child started with input, waited for.
Status DetachedResult(DetachedExit exit) {
  // Wait comes first because Take gives nullopt until the child has ended. The copy passed in
  // shares its state with the caller's handle, so the result is used up for both.
  if (auto waited = exit.Wait(Context::Background()); !waited) return waited;
  auto result = exit.Take();
  if (!result) return Fail("no result");
  EXPECT_FALSE(exit.Take()) << "a result is handed over once";
  return *result;
}

TEST(StartDetachedWithInput, InputAndKeptStandardError) {
  struct Case {
    std::string name;
    std::string script;
    std::string input;
    std::string want;  // the result's error, "" for success
  };
  // Reaches the script as $1, since the argument before it, "sh", becomes $0. Of its 10000 bytes
  // the result keeps the first 4096.
  const std::string many(10000, 'e');
  const std::vector<Case> cases = {
      {"success", "cat >/dev/null; echo out", "x", ""},
      {"input reaches it and its error is kept", "cat >&2; exit 3", "given input", "exit status 3: given input"},
      {"the first 4096 bytes of standard error", "printf '%s' \"$1\" >&2; exit 1", "", "exit status 1: " + many.substr(0, 4096)},
      {"failure without error text", "exit 2", "", "exit status 2"},
      {"error text after success is dropped", "echo warn >&2", "", ""},
  };
  for (const Case& c : cases) {
    auto started = StartDetachedWithInput({.argv = {"/bin/sh", "-c", c.script, "sh", many}, .env = kEnv}, c.input);
    ASSERT_TRUE(started) << c.name << ": " << started.error().message();
    Status result = DetachedResult(*started);
    EXPECT_EQ(result ? "" : result.error().message(), c.want) << c.name;
  }
}

TEST(StartDetachedWithInput, ChildThatNeverReadsHoldsUpNobody) {
  TempDir tmp;
  // 1 MiB is far more than a pipe holds: written by the starter, the
  // start would never return.
  auto started = StartDetachedWithInput(
      {.argv = {"/bin/sh", "-c", "echo $$ >pid.tmp && mv pid.tmp pid; exec sleep 1000"}, .env = kEnv, .dir = tmp.path()},
      std::string(1 << 20, 'i'));
  ASSERT_TRUE(started) << started.error().message();
  // The child still sleeps, so there is no result yet. Asking early must not use it up: the same
  // handle delivers it at the end.
  EXPECT_FALSE(started->Take());
  std::string pid_text;
  for (int i = 0; i < 1000 && pid_text.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    // The script writes pid.tmp and renames it, so once the file named pid exists its content is
    // complete.
    if (::access((tmp / "pid").c_str(), F_OK) == 0) pid_text = velmor::testing::ReadFile(tmp / "pid");
  }
  const pid_t pid = std::atoi(pid_text.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getsid(pid), pid);
  // Until it execs, the shell may still hold a descriptor it saved for a
  // redirection.
  auto fds = OpenDescriptors(pid);
  for (int i = 0; i < 1000 && fds.size() != 3; i++) {
    std::this_thread::sleep_for(10ms);
    fds = OpenDescriptors(pid);
  }
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_TRUE(fds[0].starts_with("0:pipe:")) << fds[0];
  EXPECT_EQ(fds[1], "1:/dev/null");
  EXPECT_TRUE(fds[2].starts_with("2:pipe:")) << fds[2];
  // The child held the reading end of its input pipe, so its death also releases the task that is
  // still writing the 1 MiB. It wrote nothing to standard error, hence no text after "signal:
  // killed".
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Status result = DetachedResult(*started);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: killed");
}

TEST(StartDetachedWithInput, KillSessionTakesWhatTheChildStarted) {
  TempDir tmp;
  // The grandchildren stand for the git a watcher runs: one in the child's
  // group, one in a group of its own, as the git package starts it.
  auto started = StartDetachedWithInput(
      {.argv = {"/bin/sh", "-c",
                "sleep 1000 & echo $! >pids.tmp; perl -e 'setpgrp(0, 0); exec @ARGV' sleep 1000 & "
                "echo $! >>pids.tmp; mv pids.tmp pids; wait"},
       .env = kEnv,
       .dir = tmp.path()},
      "");
  ASSERT_TRUE(started) << started.error().message();
  std::string pids_text;
  for (int i = 0; i < 1000 && pids_text.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    if (::access((tmp / "pids").c_str(), F_OK) == 0) pids_text = velmor::testing::ReadFile(tmp / "pids");
  }
  pid_t grandchildren[2] = {0, 0};
  ASSERT_EQ(std::sscanf(pids_text.c_str(), "%d %d", &grandchildren[0], &grandchildren[1]), 2) << pids_text;
  // Its own group, once it has made it.
  for (int i = 0; i < 500 && ::getpgid(grandchildren[1]) != grandchildren[1]; i++) std::this_thread::sleep_for(10ms);
  // Before the second sleep has a group of its own, a kill of the child's group would reach it
  // too, and the test could not tell the two cases apart.
  ASSERT_EQ(::getpgid(grandchildren[1]), grandchildren[1]);
  started->KillSession();
  Status result = DetachedResult(*started);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: killed");
  // Reparented, they linger only until their new parent reaps them.
  for (pid_t grandchild : grandchildren) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
      // Signal 0 sends nothing and only asks whether the pid can be signalled; it still succeeds
      // for a zombie, which is why the state letter is looked at as well.
      gone = ::kill(grandchild, 0) != 0 || ProcessState(grandchild) == 'Z';
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << grandchild;
    // A survivor is killed after the failure is recorded, so that it does not sleep on after the
    // tests.
    if (!gone) ::kill(grandchild, SIGKILL);
  }
  started->KillSession();  // reaped: signals nobody
}

TEST(LookPath, SearchesGivenPathOnly) {
  TempDir tmp;
  velmor::testing::WriteFile(tmp / "abs/tool", "#!/bin/sh\n", 0755);
  velmor::testing::WriteFile(tmp / "abs/plain", "", 0644);
  // An entry that does not exist is passed over and the search goes on to the next one.
  EXPECT_EQ(LookPath("tool", {"PATH=/nonexistent:" + (tmp / "abs")}).value_or(""), tmp / "abs/tool");
  EXPECT_FALSE(LookPath("plain", {"PATH=" + (tmp / "abs")}));
  // An environment without PATH falls back to the process's own. The two fallback values differ,
  // so two failed lookups do not pass as equal.
  EXPECT_EQ(LookPath("sh", {}).value_or(""), LookPath("sh", {"PATH=" + std::string(::getenv("PATH"))}).value_or("?"));
  EXPECT_EQ(LookPath(tmp / "abs/tool", {}).value_or(""), tmp / "abs/tool");
  // A slash skips the search but not the check: mode 0644 is not executable.
  EXPECT_FALSE(LookPath(tmp / "abs/plain", {}));
  // A relative entry would let the working directory pick the program.
  ASSERT_EQ(::chdir((tmp / "abs").c_str()), 0);
  // The tool does exist in the current directory, so a hit would have to come from "." or from the
  // empty entry after the colon, which by convention also means the current directory.
  EXPECT_FALSE(LookPath("tool", {"PATH=.:"}));
  // Leaves the temporary directory before it is removed, as the tests that follow share this
  // working directory.
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace velmor::base
