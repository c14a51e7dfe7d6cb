#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "doctor/report_inputs.h"
#include "doctor/collector.h"
#include "doctor/doctor.h"
#include "paths/paths.h"

namespace velmor::doctor {
namespace collect {

#if defined(__APPLE__)
constexpr const char* kSystem = "darwin";
#else
constexpr const char* kSystem = "linux";
#endif
#if defined(__x86_64__)
constexpr const char* kMachine = "amd64";
#elif defined(__aarch64__)
constexpr const char* kMachine = "arm64";
#else
constexpr const char* kMachine = "unknown";
#endif

std::string trimmed(const CommandOutput& out) { return base::TrimSpace(out.out); }

base::JSON skillFile(const std::string& root, const std::string& dir, const char* name) {
  auto data = readFile(root, dir + "/" + name);
  if (!data) return nullptr;
  static const RE2 releaseVersion("(20\\d{2}\\.\\d{1,2}\\.\\d{1,2}\\.\\d+)");
  std::set<std::string> versions;
  re2::StringPiece rest(data->data(), data->size());
  std::string v;
  while (RE2::FindAndConsume(&rest, releaseVersion, &v)) versions.insert(v);
  base::JSON entry = base::JSON::object();
  entry["file"] = name;
  entry["sha256"] = base::Sha256Hex(*data);
  entry["mentioned_cli_versions"] = base::JSON(std::vector<std::string>(versions.begin(), versions.end()));
  return entry;
}

}  // namespace collect

base::JSON collector::repository(const base::Context& ctx) const {
  auto git = [&](std::vector<std::string> args) { return gitCommand(ctx, env, root, args); };
  base::JSON out = base::JSON::object();
  out["branch"] = collect::trimmed(git({"symbolic-ref", "--short", "-q", "HEAD"}));
  out["head"] = collect::trimmed(git({"rev-parse", "HEAD"}));
  out["git_directory"] = collect::trimmed(git({"rev-parse", "--absolute-git-dir"}));
  out["common_directory"] = collect::trimmed(git({"rev-parse", "--git-common-dir"}));
  out["origin"] = originIdentity(collect::trimmed(git({"remote", "get-url", "origin"})));
  base::JSON counts = base::JSON::object();
  for (const auto& [code, n] : statusCounts(git({"status", "--porcelain=v1", "-z", "--untracked-files=normal"}).out)) {
    counts[code] = n;
  }
  out["status_counts"] = std::move(counts);
  int worktrees = 0;
  for (const std::string& line : base::Split(git({"worktree", "list", "--porcelain"}).out, "\n")) {
    if (line.starts_with("worktree ")) ++worktrees;
  }
  out["worktree_count"] = worktrees;
  return out;
}

base::JSON collector::binaries(const base::Context& ctx, const std::string& executable,
                               const std::string& version) const {
  std::vector<std::string> candidates = {executable};
  if (auto found = base::LookPath("velmor", childEnvironment(env))) candidates.push_back(*found);
  candidates.push_back(paths::Join({home, ".local/bin/velmor"}));
  candidates.push_back("/opt/homebrew/bin/velmor");
  candidates.push_back("/usr/local/bin/velmor");

  base::JSON out = base::JSON::array();
  std::set<std::string> seen;
  for (const std::string& path : candidates) {
    if (path.empty() || !seen.insert(path).second) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    base::JSON entry = base::JSON::object();
    entry["path"] = path;
    auto resolved = paths::ResolveLinks(path);
    entry["resolved_path"] = resolved ? *resolved : std::string();
    if (path == executable) {
      entry["version_exit"] = 0;
      entry["version"] = version;
    } else {
      CommandOutput ran = command(ctx, env, root, path, {"version"});
      entry["version_exit"] = ran.status ? 0 : -1;
      entry["version"] = collect::trimmed(ran);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

base::JSON collector::skills() const {
  base::JSON out = base::JSON::array();
  for (const char* dir : {".agents/skills/velmor-review", ".claude/skills/velmor-review"}) {
    struct stat st {};
    bool exists = ::lstat(paths::Join({root, dir}).c_str(), &st) == 0;
    base::JSON files = base::JSON::array();
    for (const char* name : {"SKILL.md", "references/install.md", "references/updates.md"}) {
      if (base::JSON file = collect::skillFile(root, dir, name); !file.is_null()) files.push_back(std::move(file));
    }
    base::JSON entry = base::JSON::object();
    entry["path"] = dir;
    entry["exists"] = exists;
    entry["symlink"] = exists && S_ISLNK(st.st_mode);
    entry["files"] = std::move(files);
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<Report> Collect(const base::Context& ctx, const Options& options) {
  CommandOutput top = gitCommand(ctx, options.env, options.repository, {"rev-parse", "--show-toplevel"});
  if (!top.status) {
    return base::Wrapped(top.status.error(), "run doctor from a Git checkout or pass --repo");
  }
  collector c;
  VELMOR_ASSIGN(c.root, paths::ResolveLinks(base::TrimSpace(top.out)));
  VELMOR_ASSIGN(c.home, paths::HomeDir(options.env));
  c.env = options.env;

  base::JSON report = base::JSON::object();
  report["schema"] = 1;
  report["collected_at_utc"] = base::FormatRFC3339Nano(base::Time::FromSys(std::chrono::system_clock::now()).UTC());
  report["cli_version"] = options.version;
  report["repository"] = c.repository(ctx);
  base::JSON platform = base::JSON::object();
  platform["system"] = collect::kSystem;
  platform["machine"] = collect::kMachine;
  platform["release"] = collect::trimmed(command(ctx, options.env, c.root, "uname", {"-r"}));
  report["platform"] = std::move(platform);
  report["binaries"] = c.binaries(ctx, options.executable, options.version);
  report["skills"] = c.skills();
  report["hook_configs"] = c.hooks();
  report["watch_roots"] = c.watchRoots();

  Report out{.value = clean(report, 0, c.root, c.home), .root = c.root, .home = c.home};
  if (base::Error err = ctx.Err(); !err.empty()) out.interrupted = base::Fail(std::move(err));
  return out;
}

}  // namespace velmor::doctor
