// Child processes: environments, a handle on one started child, runs with
// bounded output, timeouts and cancellation, runs attached to the terminal,
// and detached starts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::base {

// ---- One child ----

// Where one standard stream of a child goes.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the same descriptor as ours
  kPipe,     // a pipe whose other end the Child holds
};

// The standard streams of a child, to name one of its pipes.
enum class Stream { kStdin, kStdout, kStderr };

struct ChildOptions {
  // argv[0] without a slash is searched in the PATH of env (the process's
  // PATH when env has none).
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited implicitly.
  std::vector<std::string> env;
  // Working directory; empty keeps the current one.
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // The child leads a process group of its own, so that Signal and a kill
  // reach whatever it starts in turn. false keeps it in ours, as a program
  // that runs in the foreground of the terminal must be.
  bool own_group = true;
  // When set, the child runs the program open on this descriptor
  // (execveat with AT_EMPTY_PATH) and argv[0] is only the name it is
  // given: what runs is the file that was opened and checked, whatever its
  // path names by now. The descriptor stays ours.
  int exec_fd = -1;
  // The kernel kills the child (SIGKILL) when the thread that started it
  // ends, also when this process is killed and no destructor runs: for a
  // child that holds something (a lock) only while its parent waits for
  // it. Needs exec_fd; a program started by path fails to start.
  bool die_with_parent = false;
};

// How a child ended.
struct ChildExit {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the ending signal, 0 after a normal exit
};

// One started child process. It gets descriptors 0 to 2 only (everything
// else of ours is close-on-exec, and the rest is closed in the child), an
// empty signal mask and the default disposition of the signals a parent
// may ignore. A Child that is destroyed while its process is still
// unreaped kills the process (its group too, when it has its own) and
// reaps it, so a failed test or an early return never leaves one behind.
// Move-only; one thread at a time.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts opts. A context that has already ended starts nothing and gives
  // its error. Start errors read "exec: ...", "fork/exec <path>: ..." or
  // "chdir <dir>: ...", as Run's do.
  static Result<Child> Start(const Context& ctx, const ChildOptions& opts);

  pid_t Pid() const { return pid_; }
  // Started and not reaped yet (it may have exited meanwhile).
  bool Running() const { return pid_ > 0 && !reaped_; }

  // The parent's end of a piped stream, -1 when the stream is not a pipe
  // or the end was taken or closed.
  int Fd(Stream s) const;
  // Hands the parent's end of a piped stream to the caller; dropping the
  // standard input's end is how the child sees end of file.
  UniqueFd Take(Stream s);

  // Sends sig to the child's process group (and to the child itself when
  // it has left that group), or to the child alone when it shares ours.
  Status Signal(int sig);
  // SIGKILL as Signal sends it, without waiting; nothing once reaped.
  void Kill();

  // A descriptor that becomes readable once the child has exited, for
  // callers that wait on several things; -1 on kernels without pidfds
  // (poll Exited now and then instead).
  int ExitFd() const { return pidfd_.get(); }
  // Whether the child has exited; the process stays unreaped, so its pid
  // and group cannot be reused while we may still signal them.
  bool Exited() const;

  // Waits for the child to end and reaps it; a non-zero exit or a signal is
  // a result, not an error. When the context ends first the child is
  // killed (as Kill does) and reaped, and the error is "signal: killed"
  // with the context's error as its cause and the ChildExit as payload;
  // a child that ended on its own just before is reported as it ended.
  Result<ChildExit> Wait(const Context& ctx);

  // Reads a piped standard output or error to its end. More than limit
  // bytes is ErrOutputTooLarge ("standard output exceeds N bytes"). When
  // the context ends first its error is returned and the child is left as
  // it is. The read end is closed at the end of the stream.
  Result<std::string> ReadAll(const Context& ctx, Stream s, std::size_t limit);
  // Waits until a piped standard output or error has data (or its end) and
  // returns up to max bytes of it; empty at the end of the stream.
  Result<std::string> ReadSome(const Context& ctx, Stream s, std::size_t max);

 private:
  UniqueFd& End(Stream s);
  void Reset();

  pid_t pid_ = -1;
  bool own_group_ = true;
  bool reaped_ = false;
  ChildExit exit_;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd pidfd_;
};

// ---- Runs ----

// What happens when a stream gives more than its limit.
enum class OutputOverflow {
  kTruncate,  // keep the first limit bytes, drain and drop the rest, flag it
  kFail,      // kill the process group and fail with ErrOutputTooLarge
};

struct Command {
  // argv[0] without a slash is searched in the PATH of env (the process's
  // PATH when env has none).
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited implicitly.
  std::vector<std::string> env;
  // Working directory; empty keeps the current one.
  std::string dir;
  // Bytes for standard input; nullopt connects /dev/null.
  std::optional<std::string> stdin_data;
  std::size_t stdout_limit = SIZE_MAX;
  std::size_t stderr_limit = SIZE_MAX;
  OutputOverflow overflow = OutputOverflow::kTruncate;
  // Kills the process group when it passes (besides the context's own end).
  std::optional<Clock::duration> timeout;
  // Standard error goes to /dev/null.
  bool discard_stderr = false;
  // A non-zero exit is reported in RunResult::exit_code instead of as an
  // error.
  bool allow_exit_codes = false;
  // As ChildOptions::exec_fd: run the program open on this descriptor.
  int exec_fd = -1;
  // As ChildOptions::die_with_parent (needs exec_fd).
  bool die_with_parent = false;
};

struct RunResult {
  int exit_code = 0;  // -1 when a signal ended the process
  int signal = 0;     // the ending signal, 0 after a normal exit
  bool killed = false;  // killed by us: cancellation, timeout or overflow
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Sentinel "process output exceeds limit", the cause of a run's error
// "standard output exceeds N bytes" (or "standard error ...").
const Error& ErrOutputTooLarge();

// Runs cmd to its end. Output is read until the child has exited and its
// pipes are closed; pipes that a process left behind keeps open are read
// for one more second at most. The child gets its own process group; when the
// context ends or the timeout passes the whole group is killed with
// SIGKILL and the error is "signal: killed" with the context's error
// (ErrCanceled / ErrDeadlineExceeded) as its cause. A non-zero exit is
// "exit status N", a signal "signal: <name>"; those errors carry the
// RunResult as payload (As<RunResult>() gives the outputs).
Result<RunResult> Run(const Context& ctx, const Command& cmd);

// The exit code carried by an error of Run or RunInherited, -1 if none.
int ExitCode(const Error& e);

// Runs argv with the parent's standard input, output and error, in the
// parent's process group (so the terminal's signals reach it too); it is
// killed when the context ends. A non-zero exit is "exit status N".
Status RunInherited(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Replaces this process by the program open on fd (execveat with
// AT_EMPTY_PATH), with argv (argv[0] only its name) and the whole
// environment env; the signal mask is emptied and the signals a parent may
// ignore get their default disposition back, as for a started child.
// Returns only on failure ("fork/exec <argv[0]>: ...").
Status ExecOpened(int fd, const std::vector<std::string>& argv, const std::vector<std::string>& env);

// A child started detached: it leads a session of its own, gets
// descriptors 0 to 2 only, and is never waited for by the caller; one
// background task reaps it, so it never lingers as a zombie.
struct DetachedCommand {
  // argv[0] without a slash is searched in the PATH of env.
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited implicitly.
  std::vector<std::string> env;
  // Working directory; empty keeps the current one.
  std::string dir;
};

// Starts cmd detached with standard input from /dev/null and standard
// output and error in log_path, emptied first (created 0600, made 0600; a
// link, or anything but a regular file, is refused; empty means
// /dev/null). Returns the pid.
Result<pid_t> StartDetached(const DetachedCommand& cmd, const std::string& log_path);

// How much of a detached child's standard error its result keeps.
inline constexpr std::size_t kDetachedErrorKept = 4096;

// The result of a child started by StartDetachedWithInput, delivered
// once it has ended. Copies share it.
class DetachedExit {
 public:
  struct State;
  explicit DetachedExit(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits until the child has ended; the error is the context's.
  Status Wait(const Context& ctx) const;
  // Readable once the child has ended, for callers that wait on several
  // things.
  int Fd() const;
  // The child's result, once: nullopt before it ended and after the
  // result was taken. Success after exit status 0; otherwise "exit status
  // N" or "signal: <name>", followed by ": " and the first 4096 bytes of
  // its standard error when it wrote any.
  std::optional<Status> Take();
  // SIGKILL to every process of the session the child leads, its own
  // group and the groups its descendants made (a git runs in one of its
  // own), so that what it started dies with it; nothing once the child has
  // been reaped, when its id may already name someone else's.
  void KillSession() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts cmd detached with input on its standard input, standard output
// discarded and the first 4096 bytes of its standard error kept for the
// result. The input is written by the reaping task, so a child that never
// reads it holds up nobody.
Result<DetachedExit> StartDetachedWithInput(const DetachedCommand& cmd, std::string input);

// Makes writes to a closed pipe fail with EPIPE instead of killing the
// program. Children get the default disposition back.
void IgnoreSigpipe();

// "exec: \"<name>\": executable file not found in $PATH".
const Error& ErrExecNotFound();

// The path of an executable: name itself when it holds a slash, else the
// first match in the PATH of env (the process's PATH when env has none).
Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env);

}  // namespace velmor::base
