// Every `git` child of the program starts here, so that the rules Git must
// run under are written once: no GIT_* variable of ours reaches it (an
// exported GIT_DIR or GIT_WORK_TREE must not make us look at another
// checkout), its messages are untranslated (LC_ALL=C; some are read), it
// ends with the caller's context, and its output is bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/process.h"

namespace velmor::git {

// Settings some callers add (`-c` options and variables).
inline constexpr std::string_view kHooksOff = "core.hooksPath=/dev/null";
inline constexpr std::string_view kFSMonitorOff = "core.fsmonitor=false";
// Reads that must not take the index lock from a user's own git.
inline constexpr std::string_view kNoOptionalLocks = "GIT_OPTIONAL_LOCKS=0";

// One `git` call: `git [-C checkout] [-c setting]... args...`.
struct Call {
  std::string checkout;              // `-C checkout` when not empty
  std::vector<std::string> config;   // `-c` settings, "name=value"
  std::vector<std::string> args;     // further global options, then the command
  std::vector<std::string> env;      // "NAME=value" set on top of Environment's
  std::string dir;                   // working directory; empty keeps ours
  std::optional<std::string> input;  // standard input; nullopt is /dev/null
  std::size_t output_limit = 1 << 20;
  base::OutputOverflow overflow = base::OutputOverflow::kFail;
  std::size_t error_limit = 64 << 10;
  bool discard_stderr = false;
  // A non-zero exit is reported in RunResult::exit_code, not as an error.
  bool allow_exit_codes = false;
  // Stopped after this long, besides when the context ends.
  std::optional<base::Clock::duration> timeout;
};

// The child environment built from `from`: every GIT_* entry removed,
// LC_ALL=C, then extra ("NAME=value", each replacing an entry of its name).
std::vector<std::string> Environment(std::vector<std::string> from, const std::vector<std::string>& extra);

// The child of a call over env (the environment the caller was given),
// for callers that keep it running (Run takes the same).
base::Command Command(const base::Environment& env, const Call& call);

// Runs the call over env to its end (base::Run's errors and payloads).
base::Result<base::RunResult> Run(const base::Context& ctx, const base::Environment& env, const Call& call);

// A failed call's error with the command and what git itself said:
// "git rev-parse HEAD: exit status 128 (fatal: ...)". The -C and -c
// options are left out; the error stays the cause.
base::Error Explain(const Call& call, const base::Error& err);

// The watch's call in a checkout: `git -C dir args...` with
// GIT_OPTIONAL_LOCKS=0. Limits and streams are the caller's to change.
Call filesystemGit(std::string_view dir, std::vector<std::string> args);

}  // namespace velmor::git
