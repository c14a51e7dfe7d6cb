#include "doctor/report_inputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "git/run.h"
#include "paths/paths.h"

namespace velmor::doctor {
namespace report_inputs {

constexpr std::chrono::seconds kCommandLimit{15};
// Far above any directory the report lists; a fuller one is left out.
constexpr std::size_t kDirectoryEntries = 100000;
constexpr std::string_view kUnrecognized = "[local or unrecognized remote]";

std::string withoutGitSuffix(std::string_view path) { return base::TrimSuffix(path, ".git"); }

}  // namespace report_inputs

std::vector<std::string> childEnvironment(const base::Environment& env) {
  return env.WithoutPrefix("GIT_").With("GIT_OPTIONAL_LOCKS", "0").With("GIT_TERMINAL_PROMPT", "0").Entries();
}

namespace report_inputs {

CommandOutput outputOf(base::Result<base::RunResult> ran) {
  if (!ran) {
    CommandOutput failed{.out = {}, .status = base::Fail(ran.error())};
    if (const auto* partial = ran.error().As<base::RunResult>()) failed.out = partial->stdout_data;
    return failed;
  }
  CommandOutput out{.out = std::move(ran->stdout_data), .status = base::Ok()};
  if (ran->exit_code != 0) out.status = base::Failf("exit status {}", ran->exit_code);
  return out;
}

}  // namespace report_inputs

CommandOutput command(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                      std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> childEnv = childEnvironment(env);
  auto found = base::LookPath(program, childEnv);
  if (!found) return {.out = {}, .status = base::Fail(found.error())};
  base::Command cmd;
  cmd.argv.push_back(*found);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(childEnv);
  cmd.dir = dir;
  cmd.stdout_limit = kReadLimit;
  cmd.overflow = base::OutputOverflow::kTruncate;
  cmd.discard_stderr = true;
  cmd.timeout = report_inputs::kCommandLimit;
  cmd.allow_exit_codes = true;
  return report_inputs::outputOf(base::Run(ctx, cmd));
}

CommandOutput gitCommand(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                         const std::vector<std::string>& args) {
  git::Call call{.config = {std::string(git::kFSMonitorOff)},
                 .args = args,
                 .env = {std::string(git::kNoOptionalLocks), "GIT_TERMINAL_PROMPT=0"},
                 .dir = dir,
                 .output_limit = kReadLimit,
                 .overflow = base::OutputOverflow::kTruncate,
                 .discard_stderr = true,
                 .allow_exit_codes = true,
                 .timeout = report_inputs::kCommandLimit};
  return report_inputs::outputOf(git::Run(ctx, env, call));
}

std::optional<std::string> readFile(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts = base::Split(rel, "/");
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return std::nullopt;
  // One component at a time, each opened from the descriptor of the one
  // before and refused when it is a link, so nothing swapped in between
  // a check and an open is ever followed.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = dir->OpenDir(parts[i]);
    if (!next) return std::nullopt;
    *dir = std::move(*next);
  }
  auto fd = dir->OpenFile(parts.back(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kReadLimit) return std::nullopt;
  auto data = base::ReadAll(fd->get(), kReadLimit);
  if (!data) return std::nullopt;
  return std::move(*data);
}

base::JSON readObject(const std::string& root, std::string_view rel) {
  auto data = readFile(root, rel);
  if (!data) return base::JSON::object();
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_object()) return base::JSON::object();
  return std::move(*parsed);
}

std::vector<std::string> directories(const std::string& dir, std::size_t limit) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir, report_inputs::kDirectoryEntries);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (out.size() >= limit) break;
    std::string path = paths::Join({dir, name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(path));
  }
  return out;
}

bool processExists(const base::JSON& value) {
  constexpr auto kMax = std::numeric_limits<pid_t>::max();
  pid_t pid = 0;
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n == 0 || n > static_cast<uint64_t>(kMax)) return false;
    pid = static_cast<pid_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n <= 0 || n > kMax) return false;
    pid = static_cast<pid_t>(n);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (!(d > 0) || d > kMax || std::floor(d) != d) return false;
    pid = static_cast<pid_t>(d);
  } else {
    return false;
  }
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string originIdentity(std::string_view remote) {
  std::string text = base::TrimSpace(remote);
  if (text.find("://") == std::string::npos) {
    static const RE2 scpForm("^(?:[^@/]+@)?([^:/]+):(.+)$");
    std::string host, path;
    if (RE2::FullMatch(text, scpForm, &host, &path)) return host + "/" + report_inputs::withoutGitSuffix(path);
    return std::string(report_inputs::kUnrecognized);
  }
  auto parsed = base::ParseURL(text);
  if (!parsed || parsed->Hostname().empty()) return std::string(report_inputs::kUnrecognized);
  return parsed->Hostname() + report_inputs::withoutGitSuffix(parsed->Path);
}

std::map<std::string, int> statusCounts(std::string_view porcelain) {
  std::map<std::string, int> counts;
  bool skipNext = false;
  for (const std::string& record : base::Split(porcelain, std::string_view("\0", 1))) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (record.size() <= 2) continue;
    std::string code = record.substr(0, 2);
    ++counts[code];
    if (code.find_first_of("RC") != std::string::npos) skipNext = true;
  }
  return counts;
}

}  // namespace velmor::doctor
