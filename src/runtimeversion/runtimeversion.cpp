/*
 * Finds the one release pinned by a checkout's pin files, derives the running release from the
 * path the process was started by, and asks a release executable which protocol it speaks. The
 * start path rests on one process-wide string: setInvokedAs has to fill it before Current or
 * executablePath is called, because an empty one cannot be resolved. Current passes the resolved
 * path and the home directory to currentFor, which does the matching on strings alone. Supports
 * opens the executable and leaves the probe to SupportsOpened, which runs that descriptor.
 */
#include "runtimeversion/runtimeversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "paths/paths.h"

namespace velmor::runtimeversion {
namespace runtimeversion_cpp {

// The pattern has no anchors, so a caller must demand a full match to refuse text around the
// version. It is compiled on the first call and then shared.
const RE2& versionPattern() {
  static const RE2 re(R"(20[0-9]{2}\.[1-9][0-9]?\.[1-9][0-9]?\.[1-9][0-9]*)");
  return re;
}

// With (?m) the anchors hold at line boundaries, and \r? admits CRLF endings; a trailing space or
// a -beta.4 suffix prevents the match. The one group yields the version.
const RE2& pinLinePattern() {
  static const RE2 re(R"((?m)^## Select CLI release (20[0-9]{2}\.[1-9][0-9]?\.[1-9][0-9]?\.[1-9][0-9]*)\r?$)");
  return re;
}

// Nothing guards this string, so it must be set before other threads read it.
std::string& invokedAs() {
  static std::string argv0;
  return argv0;
}

// The pin file's bytes, or nullopt when it does not exist. Opened once and
// checked through the descriptor: a check by path and a later open could
// meet different files.
base::Result<std::optional<std::string>> readPinFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below can refuse it.
  auto fd = base::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::optional<std::string>();
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  // Exactly 65536 bytes pass and 65537 do not.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPinFile)) {
    return base::Failf("invalid skill release reference {}", path);
  }
  auto data = base::ReadAll(fd->get(), kMaxPinFile);
  if (!data) {
    // Grown past the bound since the check.
    if (data.error().Is(base::ErrTooLarge())) return base::Failf("invalid skill release reference {}", path);
    return base::Fail(base::Error::Wrap(data.error(), "read " + path));
  }
  return std::optional<std::string>(std::move(*data));
}

base::Status unsupported(const std::string& path) {
  return base::Failf("{} does not support isolated versioned runtimes; update that repository's skill before "
                     "migrating its hooks",
                     path);
}

// The protocol a runtime-info answer names: an object whose "protocol"
// is an integer.
std::optional<std::int64_t> answeredProtocol(std::string_view out) {
  // Malformed JSON, a list, a missing key and the text "1" give nullopt, which the caller's
  // comparison with 1 treats as a refusal.
  auto doc = base::Parse(out);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("protocol");
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace runtimeversion_cpp

bool IsStableVersion(std::string_view v) {
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), runtimeversion_cpp::versionPattern());
}

base::Result<RuntimePin> Pin(std::string_view root) {
  RuntimePin pin;
  for (std::string_view rel : {kCodexPinFile, kClaudePinFile}) {
    std::string path = paths::Join({root, rel});
    VELMOR_ASSIGN(std::optional<std::string> data, runtimeversion_cpp::readPinFile(path));
    if (!data) continue;
    re2::StringPiece input(*data);
    std::string version, found;
    int matches = 0;
    // Two matches already settle the refusal, so the search stops there. A match ends at the end
    // of its line, so what remains never starts in the middle of a line, where ^ could match
    // falsely.
    while (matches < 2 && RE2::FindAndConsume(&input, runtimeversion_cpp::pinLinePattern(), &found)) {
      matches++;
      version = found;
    }
    if (matches != 1) return base::Failf("expected one CLI release pin in {}", path);
    // Only the second file can find a version already set: 2026.11.20.1 against 2026.11.20.2 is
    // refused.
    if (!pin.version.empty() && pin.version != version) {
      return base::Failf("conflicting Codex and Claude CLI pins in {}", root);
    }
    pin.version = version;
    pin.path = path;
  }
  return pin;
}

std::string currentFor(std::string_view executable, std::string_view home) {
  std::string exe = paths::Clean(executable);
  auto slash = exe.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  std::string parent = exe.substr(0, slash);
  std::string v = parent.substr(parent.rfind('/') + 1);
  // The place first: outside the versions folder (every development
  // build) the pattern is never compiled.
  if (exe != paths::Join({home, ".local/share/velmor/versions", v, "velmor"})) return "";
  if (!IsStableVersion(v)) return "";
  return v;
}

// A failure to find the path or the home gives the same empty string as a build started from
// elsewhere, so callers cannot tell them apart.
std::string Current(const base::Environment& env) {
  auto exe = executablePath(env);
  if (!exe) return "";
  auto home = paths::HomeDir(env);
  if (!home || home->empty()) return "";
  return currentFor(*exe, *home);
}


void setInvokedAs(std::string argv0) { runtimeversion_cpp::invokedAs() = std::move(argv0); }

const std::string& invokedAs() { return runtimeversion_cpp::invokedAs(); }

base::Result<std::string> resolveInvokedPath(const std::string& argv0, const std::string& cwd,
                                             const std::vector<std::string>& env) {
  if (argv0.empty()) return base::Fail("cannot find executable path");
  std::string path = argv0;
  if (argv0.find('/') == std::string::npos) {
    VELMOR_ASSIGN(path, base::LookPath(argv0, env));
  }
  // A path found by the search takes the same test as one given with a slash; a relative one is
  // joined to cwd, so ./velmor in /w gives /w/velmor.
  if (path.starts_with("/")) return paths::Clean(path);
  return paths::Join({cwd, path});
}

base::Result<std::string> executablePath(const base::Environment& env) {
  const std::string& argv0 = runtimeversion_cpp::invokedAs();
  // Every command asks; hooks are started by absolute path, which needs
  // neither the working directory nor the environment.
  if (argv0.starts_with("/")) return paths::Clean(argv0);
  std::array<char, PATH_MAX + 1> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Fail(base::Error::Errno("getwd", errno));
  return resolveInvokedPath(argv0, buf.data(), env.Entries());
}

}  // namespace velmor::runtimeversion

namespace velmor::runtimeversion {

base::Status SupportsOpened(const base::Context& ctx, const base::Environment& env, int fd, const std::string& path) {
  // One deadline covers start, reading and waiting together, not 3 s for each.
  auto [probe, cancel] = base::Context::WithTimeout(ctx, kProbeLimit);
  base::ChildOptions opts{.argv = {path, "runtime-info"}, .env = env.Entries(), .stdout_mode = base::Stdio::kPipe};
  opts.exec_fd = fd;
  auto child = base::Child::Start(probe, opts);
  if (!child) return runtimeversion_cpp::unsupported(path);
  // A release that prints too much or holds its output open past the limit
  // is killed with its group when the child goes out of scope.
  auto out = child->ReadAll(probe, base::Stream::kStdout, kMaxRuntimeInfo);
  if (!out) return runtimeversion_cpp::unsupported(path);
  // The output is read before the wait, since a child blocked on a full pipe could not exit.
  auto exit = child->Wait(probe);
  cancel();
  if (!exit || exit->exit_code != 0) return runtimeversion_cpp::unsupported(path);
  if (runtimeversion_cpp::answeredProtocol(*out) != 1) return runtimeversion_cpp::unsupported(path);
  return base::Ok();
}

base::Status Supports(const base::Context& ctx, const base::Environment& env, const std::string& path) {
  auto fd = base::OpenRegularFile(path);
  if (!fd) return runtimeversion_cpp::unsupported(path);
  return SupportsOpened(ctx, env, fd->get(), path);
}

}  // namespace velmor::runtimeversion
