// Side-by-side releases: the pin by which a checkout asks for one exact
// release, and whether the running executable is such a release.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::runtimeversion {

// A stable release version ("2026.11.20.1"): year 2000-2099, month and
// day 1-99, build from 1, no leading zeros, no suffix.
bool IsStableVersion(std::string_view v);

// The pin files below a worktree root, Codex's first.
inline constexpr std::string_view kCodexPinFile = ".agents/skills/velmor-review/references/install.md";
inline constexpr std::string_view kClaudePinFile = ".claude/skills/velmor-review/references/install.md";
// The largest pin file read.
inline constexpr std::size_t kMaxPinFile = 64 * 1024;

struct RuntimePin {
  std::string version;  // empty when the checkout pins nothing
  std::string path;     // the pin file last read
};

// The release a checkout pins. Each pin file that exists must be a
// regular file of at most 64 KiB with exactly one pin line; two pin files
// must agree. The files are checkout content: a FIFO or device swapped in
// never makes the read wait.
base::Result<RuntimePin> Pin(std::string_view root);

// The version of the running executable when it is a side-by-side release
// (<home>/.local/share/velmor/versions/<version>/velmor as started, links
// not resolved; the home directory and PATH from env), else "". Never
// fails.
std::string Current(const base::Environment& env);
// The same for a given executable path and home directory.
std::string currentFor(std::string_view executable, std::string_view home);

// How long a release has to answer runtime-info, and the most it may
// print.
inline constexpr std::chrono::seconds kProbeLimit{3};
inline constexpr std::size_t kMaxRuntimeInfo = 64 * 1024;

// Whether the executable at path answers `runtime-info` with protocol 1
// (exit status 0, at most 64 KiB of output) within 3 s, run with the
// whole environment env. The file is opened once without following a
// final link and that descriptor is what runs (argv[0] the path), so a
// file swapped in at the path afterwards is never started. Every failure
// is the one error "<path> does not support isolated versioned runtimes;
// update that repository's skill before migrating its hooks".
base::Status Supports(const base::Context& ctx, const base::Environment& env, const std::string& path);
// The same for the program open on fd, started as path: for callers that
// verified that descriptor first.
base::Status SupportsOpened(const base::Context& ctx, const base::Environment& env, int fd, const std::string& path);

// The process's argv[0], recorded by the entry before anything else.
void setInvokedAs(std::string argv0);
// That argv[0] unchanged: the word the user typed, for command lines we
// print for the user to run again.
const std::string& invokedAs();
// The path this process was started by, made absolute (searched in PATH
// in the PATH of env when it has no slash) and cleaned; links are not
// resolved.
base::Result<std::string> executablePath(const base::Environment& env);
// The same for a given argv[0], working directory and environment.
base::Result<std::string> resolveInvokedPath(const std::string& argv0, const std::string& cwd,
                                             const std::vector<std::string>& env);

}  // namespace velmor::runtimeversion
