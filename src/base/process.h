// Child processes: environments, runs with bounded output, timeouts and
// cancellation, runs attached to the terminal, and detached starts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::base {

// ---- Environments ("KEY=VALUE" entries) ----

// The process's environment, in order.
std::vector<std::string> CurrentEnvironment();
// env without the entries that start with prefix: "GIT_" drops every
// GIT_ variable, "NAME=" exactly the variable NAME.
std::vector<std::string> EnvWithoutPrefix(std::vector<std::string> env, std::string_view prefix);
// env with key set to value: an existing entry is replaced in place (any
// duplicates dropped), otherwise one is appended.
std::vector<std::string> EnvSet(std::vector<std::string> env, std::string_view key, std::string_view value);
// The value of key in env (the last entry wins, as getenv would see it).
std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view key);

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

// Starts argv in a new session with standard input from /dev/null and
// standard output and error appended to output_path (created 0600; empty
// means /dev/null). Not waited for by the caller; it is reaped in the
// background so it never lingers as a zombie. Returns the pid.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& dir, const std::string& output_path);

// Makes writes to a closed pipe fail with EPIPE instead of killing the
// program. Children get the default disposition back.
void IgnoreSigpipe();

// "exec: \"<name>\": executable file not found in $PATH".
const Error& ErrExecNotFound();

// The path of an executable: name itself when it holds a slash, else the
// first match in the PATH of env (the process's PATH when env has none).
Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env);

}  // namespace velmor::base
