#include "installer/skill_install.h"

#include <fcntl.h>
#include <stdlib.h>

#include <chrono>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/process.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "base/userfile.h"
#include "git/run.h"
#include "installer/skill_build_values.h"

namespace velmor::installer {

namespace skill_install {

constexpr std::string_view kPinnedPrefix = "brastwick/skills#";
constexpr std::size_t kRevisionLength = 40;
constexpr auto kGitStepLimit = std::chrono::seconds(60);
constexpr auto kInstallerLimit = std::chrono::seconds(180);
// A SKILL.md is a page of front matter and prose; this only bounds a
// hostile one.
constexpr std::size_t kMaxSkillBytes = 1 << 20;

bool lowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The revision of a pinned source, or empty when text is not one.
std::string_view pinnedRevision(std::string_view text) {
  if (!text.starts_with(kPinnedPrefix)) return {};
  std::string_view revision = text.substr(kPinnedPrefix.size());
  if (revision.size() != kRevisionLength || !lowerHex(revision)) return {};
  return revision;
}

// The option handed to npm: the public installer's own name is pinned to the
// release the program was built with, so what runs is what was reviewed,
// not whatever is published that day. A fixture prefix or a path is the
// caller's and passes whole.
base::Result<std::string> npmOption(const SkillOptions& opts) {
  std::string_view option = opts.skills_npm_option;
  if (option == "--package=skills") {
    std::string package = opts.skills_package.empty() ? DefaultSkillsPackage() : opts.skills_package;
    return "--package=" + package;
  }
  std::string_view rest = option;
  if (rest.starts_with("--prefix=")) rest.remove_prefix(std::string_view("--prefix=").size());
  if (rest.empty() || rest.front() != '/') return base::Fail("invalid upstream skills npm option");
  return std::string(option);
}

bool scriptExtension(std::string_view npm) {
  std::string_view name = npm.substr(npm.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".js" || ext == ".mjs" || ext == ".cjs";
}

// A directory of our own for the fetched checkout, removed with all it
// holds when this goes out of scope, whatever way the installation ends.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::string pattern = (std::filesystem::path(base::TempDir()) / "velmor-skill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", pattern, errno));
    return ScratchDir(std::move(pattern));
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::filesystem::path p(path_);
    auto parent = base::OpenNoFollow(p.parent_path().string(), O_RDONLY | O_DIRECTORY);
    // Nothing to report to: the installation's own result stands, and a
    // leftover in the scratch directory harms no one.
    if (parent) (void)base::RemoveTreeAt(parent->get(), p.filename().string());
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// git with none of the caller's GIT_* variables: an exported GIT_DIR
// would otherwise make init, fetch and checkout act on the user's own
// repository. It never asks for credentials on the terminal.
git::Call pinnedGit(std::string checkout, std::vector<std::string> args, bool hooks_off) {
  git::Call call;
  call.checkout = std::move(checkout);
  if (hooks_off) call.config = {std::string(git::kHooksOff)};
  call.args = std::move(args);
  call.env = {"GIT_TERMINAL_PROMPT=0"};
  call.output_limit = 0;
  call.overflow = base::OutputOverflow::kTruncate;
  call.discard_stderr = true;
  return call;
}

base::Status fetchStep(const base::Context& ctx, const base::Environment& env, git::Call call) {
  base::Command cmd = git::Command(env, call);
  cmd.timeout = kGitStepLimit;
  VELMOR_TRY(base::Run(ctx, cmd));
  return base::Ok();
}

base::Status fetchPinned(const base::Context& ctx, const base::Environment& env, const std::string& checkout,
                         std::string_view revision, const SkillOptions& opts) {
  std::string url = opts.repository_url.empty() ? DefaultSkillsRepositoryURL() : opts.repository_url;
  const std::vector<git::Call> steps = {
      pinnedGit({}, {"init", "--quiet", checkout}, true),
      pinnedGit(checkout, {"fetch", "--quiet", "--depth=1", url, std::string(revision)}, true),
      pinnedGit(checkout, {"checkout", "--quiet", "--detach", "FETCH_HEAD"}, true),
  };
  for (const git::Call& step : steps) {
    if (auto ran = fetchStep(ctx, env, step); !ran) return base::Wrapped(ran.error(), "fetch pinned Velmor skill");
  }
  git::Call head = pinnedGit(checkout, {"rev-parse", "HEAD"}, false);
  head.output_limit = 4096;
  head.overflow = base::OutputOverflow::kFail;
  VELMOR_ASSIGN(base::RunResult got, git::Run(ctx, env, head));
  if (base::TrimSpace(got.stdout_data) != revision) {
    return base::Fail("downloaded skill does not match the pinned revision");
  }
  return base::Ok();
}

}  // namespace skill_install

const char* DefaultSkillsRepositoryURL() { return skill_values::kSkillsRepositoryURL; }
const char* DefaultSkillsPackage() { return skill_values::kSkillsPackage; }

base::Status installNPMSkill(const base::Context& ctx, const base::Environment& env,
                             const std::vector<std::string>& agents, const SkillOptions& opts) {
  if (!opts.skill_source.empty()) return execNPMSkill(ctx, env, agents, opts.skill_source, opts);
  if (opts.default_skill_source.starts_with('/')) {
    return execNPMSkill(ctx, env, agents, opts.default_skill_source, opts);
  }
  std::string_view revision = skill_install::pinnedRevision(opts.default_skill_source);
  if (revision.empty()) return base::Fail("invalid pinned Velmor skill revision");
  VELMOR_ASSIGN(skill_install::ScratchDir scratch, skill_install::ScratchDir::Make());
  std::string checkout = scratch.path() + "/checkout";
  VELMOR_TRY(skill_install::fetchPinned(ctx, env, checkout, revision, opts));
  return execNPMSkill(ctx, env, agents, checkout, opts);
}

base::Status execNPMSkill(const base::Context& ctx, const base::Environment& env,
                          const std::vector<std::string>& agents, const std::string& source,
                          const SkillOptions& opts) {
  VELMOR_ASSIGN(std::string option, skill_install::npmOption(opts));
  std::vector<std::string> args = {"exec", "--yes", option, "--", "skills", "add", source,
                                   "--skill", "velmor", "--global", "--yes", "--agent"};
  for (const std::string& agent : agents) args.push_back(agent == "claude" ? "claude-code" : agent);
  if (agents.empty()) args.emplace_back("codex");

  base::Command cmd;
  if (opts.npm.starts_with('/') && opts.node.starts_with('/') && skill_install::scriptExtension(opts.npm)) {
    cmd.argv = {opts.node, opts.npm};
  } else {
    cmd.argv = {"npm"};
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env.Entries();
  cmd.stdout_limit = 0;
  cmd.overflow = base::OutputOverflow::kTruncate;
  cmd.discard_stderr = true;
  cmd.timeout = skill_install::kInstallerLimit;
  if (auto ran = base::Run(ctx, cmd); !ran) return base::Wrapped(ran.error(), "install the Velmor skill");
  return base::Ok();
}

bool npmSkillExists(const std::string& path) {
  auto read = base::ReadUserFile(path, skill_install::kMaxSkillBytes);
  if (!read || !read->exists) return false;
  std::string_view text = read->data;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "name") continue;
    if (base::TrimSpace(line.substr(colon + 1)) == "velmor") return true;
  }
  return false;
}

}  // namespace velmor::installer
