/*
 * Runs one child process to completion and turns what happened into a single outcome. A poll loop
 * drains the output pipes and watches for the child's exit, while the context, the output limit
 * and a grace deadline bound how long it goes on. The callbacks share the loop's local variables
 * by reference, so the loop and they must live in the same call. Credential lookups use the same
 * runner in its capturing mode.
 */
#include "publishing/child_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/poller.h"
#include "base/process.h"

namespace velmor::publishing {

namespace child_run {

// Gives the system's name for the signal with its first letter lowered, so "Killed" reads "killed"
// inside a longer message. The cast to unsigned char is needed because tolower is undefined for
// negative char values.
std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name != nullptr ? name : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The signal is looked at first, so a child ended by one is never reported by its exit code. Code
// 3 without a signal gives "exit status 3".
base::Status ExitStatus(const base::ChildExit& exit) {
  if (exit.signal != 0) return base::Fail("signal: " + SignalText(exit.signal));
  if (exit.exit_code != 0) return base::Failf("exit status {}", exit.exit_code);
  return base::Ok();
}

// One output pipe being drained into its destination.
struct Drain {
  // Empty for a stream without a pipe, and again once the pipe has been drained and closed.
  base::UniqueFd fd;
  std::ostream* to = nullptr;
  BoundedBuildOutput* bounded = nullptr;
};

}  // namespace child_run

// All or nothing: a refused chunk leaves the buffer as it was. As no write passes the limit, the
// subtraction cannot wrap. With 1048570 bytes held, 6 more fit and 7 are refused.
base::Status BoundedBuildOutput::Write(std::string_view bytes) {
  if (bytes.size() > kMaxProbeOutput - bytes_.size()) return base::Fail("build probe output exceeds 1 MiB");
  bytes_.append(bytes);
  return base::Ok();
}

RunOutcome RunBuild(const base::Context& ctx, const BuildRun& run) {
  using child_run::Drain;
  RunOutcome outcome;
  BoundedBuildOutput captured;

  base::ChildOptions opts;
  opts.argv.reserve(run.args.size() + 1);
  opts.argv.push_back(run.program);
  opts.argv.insert(opts.argv.end(), run.args.begin(), run.args.end());
  opts.env = run.env;
  opts.dir = run.dir;
  opts.stdin_mode = run.stdinData.empty() ? base::Stdio::kNull : base::Stdio::kPipe;
  opts.stdout_mode = (run.capture || run.out != nullptr) ? base::Stdio::kPipe : base::Stdio::kNull;
  opts.stderr_mode = run.err != nullptr ? base::Stdio::kPipe : base::Stdio::kNull;
  // Lets the kills below reach grandchildren too, not just the program itself.
  opts.own_group = true;
  auto started = base::Child::Start(ctx, opts);
  if (!started) {
    outcome.status = base::Fail(started.error());
    return outcome;
  }
  base::Child child = std::move(*started);

  if (!run.stdinData.empty()) {
    base::UniqueFd in = child.Take(base::Stream::kStdin);
    // A few bytes fit the pipe's buffer, so the write cannot wait on the
    // child; a child that exits unread gives EPIPE, which is its business.
    (void)!::write(in.get(), run.stdinData.data(), run.stdinData.size());
  }

  Drain drains[2];
  // Capture takes precedence: when it is set, run.out receives nothing.
  drains[0] = Drain{child.Take(base::Stream::kStdout), run.capture ? nullptr : run.out, run.capture ? &captured : nullptr};
  drains[1] = Drain{child.Take(base::Stream::kStderr), run.err, nullptr};

  base::Status failure = base::Ok();  // the output limit
  base::Error ctxErr;
  // Whichever comes first fixes the deadline, the output limit included, and later events don't
  // move it: an exit at 10 s means 12 s, even if the context ends at 11 s.
  std::optional<base::Clock::time_point> grace;  // set once the child exited or the context ended
  bool exited = false;

  auto poller = base::Poller::New();
  if (!poller) {
    outcome.status = base::Fail(poller.error());
    return outcome;
  }
  auto& p = **poller;
  for (Drain& d : drains) {
    if (!d.fd) continue;
    ::fcntl(d.fd.get(), F_SETFL, ::fcntl(d.fd.get(), F_GETFL) | O_NONBLOCK);
    // Points into the array, which outlives the loop, so the callback keeps its own element.
    Drain* dp = &d;
    (void)p.Add(d.fd.get(), base::kPollIn, [&, dp](uint32_t) {
      char buf[65536];
      ssize_t n = ::read(dp->fd.get(), buf, sizeof buf);
      // Nothing to read right now; the pipe stays registered for the next wakeup.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      // Zero means every writer has closed its end, and other read errors are treated alike. The
      // descriptor leaves the poller before it is closed, and the empty fd then tells the main
      // loop this stream is done.
      if (n <= 0) {
        (void)p.Remove(dp->fd.get());
        (void)dp->fd.Close();
        return;
      }
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (dp->bounded != nullptr) {
        // failure converts to true while it is still Ok, so only the first refusal is recorded.
        if (auto st = dp->bounded->Write(chunk); !st && failure) {
          failure = st;
          // Nothing more is wanted of it: the limit ends the run.
          child.Kill();
          if (!grace) grace = base::Clock::now() + kWaitDelay;
        }
      } else if (dp->to != nullptr) {
        dp->to->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    });
  }
  // Negative when there is no descriptor to poll for the exit; the loop then asks the child
  // directly.
  const int exitFd = child.ExitFd();
  if (exitFd >= 0) {
    (void)p.Add(exitFd, base::kPollIn, [&](uint32_t) {
      exited = true;
      (void)p.Remove(exitFd);
      if (!grace) grace = base::Clock::now() + kWaitDelay;
    });
  }

  auto open = [&] { return drains[0].fd || drains[1].fd; };
  for (;;) {
    if (exitFd < 0 && !exited && child.Exited()) {
      exited = true;
      if (!grace) grace = base::Clock::now() + kWaitDelay;
    }
    // An exit alone is not enough: output may still sit in the pipes, so both must reach their end
    // or the grace period must run out.
    if (exited && !open()) break;
    if (grace && base::Clock::now() >= *grace) break;
    std::optional<base::Clock::time_point> until = grace;
    // No event will announce the exit, so the wait is cut to 50 ms slices, or less if the deadline
    // is nearer.
    if (exitFd < 0) {
      auto tick = base::Clock::now() + std::chrono::milliseconds(50);
      until = until ? std::min(*until, tick) : tick;
    }
    // Once the context has ended only the grace period is waited for.
    const base::Context& waitCtx = ctxErr.empty() ? ctx : base::Context::Background();
    auto ran = p.Wait(waitCtx, until);
    if (!ran) {
      // A failed wait with a live context is the poller's own error. It is kept in the same
      // variable, so it also ends the run through the kill and the grace period.
      ctxErr = ctx.Err();
      if (ctxErr.empty()) ctxErr = ran.error();
      child.Kill();
      if (!grace) grace = base::Clock::now() + kWaitDelay;
    }
  }
  // The program's group goes with it, and whatever still holds its pipes
  // loses them.
  child.Kill();
  for (Drain& d : drains) {
    if (d.fd) (void)p.Remove(d.fd.get());
    (void)d.fd.Close();
  }
  // Collects the exit only after the kill, and with the background context, since a canceled one
  // could cut the wait short.
  auto waited = child.Wait(base::Context::Background());

  // Set on failure as well, so callers get the bytes kept before the limit.
  outcome.captured = captured.Bytes();
  // The cause goes before its effect: after a cancellation or an exceeded limit the child was
  // killed here, and its own status would only say so.
  if (!ctxErr.empty()) {
    outcome.status = base::Fail(ctxErr);
  } else if (!failure) {
    outcome.status = failure;
  } else if (!waited) {
    outcome.status = base::Fail(waited.error());
  } else {
    outcome.status = child_run::ExitStatus(*waited);
  }
  return outcome;
}

base::Result<std::string> RunCredentialProgram(const base::Context& ctx, const std::string& program,
                                               std::string_view input, const std::vector<std::string>& env) {
  // LookPath skips empty and relative PATH entries, so the working
  // directory can never supply a credential program.
  VELMOR_ASSIGN(std::string path, base::LookPath(program, env));
  RunOutcome ran = RunBuild(ctx, BuildRun{.program = path,
                                          .args = {"get"},
                                          .env = env,
                                          .capture = true,
                                          .stdinData = std::string(input)});
  // Names the program as the caller gave it, not the resolved path.
  if (!ran.status) return base::Failf("credential helper {}: {}", program, ran.status.error().message());
  return std::move(ran.captured);
}

}  // namespace velmor::publishing
