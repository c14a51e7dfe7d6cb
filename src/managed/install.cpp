#include "managed/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/userfile.h"
#include "base/json.h"
#include "git/root.h"
#include "managed/instructions.h"
#include "managed/runtime_home.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "managed/wrapper_inspect.h"
#include "paths/paths.h"

namespace velmor::managed {
namespace install {
namespace {

constexpr std::string_view kOpenAIMetadataPath = ".agents/skills/velmor-review/agents/openai.yaml";
constexpr std::string_view kOpenAIMetadataDefault = "policy:\n  allow_implicit_invocation: true\n";
constexpr std::string_view kInstallLockPrefix = "managed-bootstrap-install-";
// Wrappers are far smaller; instruction files and a user's metadata may
// be larger, and reading any of them must stay bounded.
constexpr std::size_t kMaxManagedFile = 4 << 20;

constexpr std::string_view kNext =
    "Run velmor prepare in the target checkout. After repository approval, configure the active agent hooks "
    "through its normal trust controls. For team installation, include every returned path in the initial setup "
    "PR. Repository instructions distribute onboarding; each developer configures only their active agent.";

// The clean relative path of path below root, split into its components.
base::Result<std::vector<std::string>> relativeParts(const std::string& root, const std::string& path) {
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!path.starts_with(prefix) || path.size() == prefix.size()) {
    return base::Failf("path {} is not below {}", path, root);
  }
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return base::Failf("path {} is not below {}", path, root);
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

base::Error parentError(std::string_view rel) {
  return base::Error::New(fmt::format("bootstrap parent is not a regular directory: {}", rel));
}
base::Error changedError() { return base::Error::New("bootstrap content changed during installation"); }

// The directory of parts[0..n-1] below top, made where missing; no
// component may be a link or anything but a directory.
base::Result<base::ConfinedRoot> openParent(const base::ConfinedRoot& top, const std::vector<std::string>& parts,
                                            std::size_t n) {
  VELMOR_ASSIGN(base::ConfinedRoot dir, top.OpenDir("."));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = parts[i];
    auto st = dir.Stat(name);
    if (!st && base::IsNotExist(st.error())) {
      if (auto made = dir.Mkdir(name, 0755); !made && !base::IsExist(made.error())) return base::Fail(made.error());
      st = dir.Stat(name);
    }
    if (!st) return base::Fail(st.error());
    if (!S_ISDIR(st->st_mode)) return base::Fail(parentError(joinParts(parts, i + 1)));
    // OpenDir refuses a final link, so a directory swapped for one since
    // the look above fails here instead of being followed.
    auto next = dir.OpenDir(name);
    if (!next) {
      if (next.error().Errno() == ELOOP || next.error().Errno() == ENOTDIR) {
        return base::Fail(parentError(joinParts(parts, i + 1)));
      }
      return base::Fail(next.error());
    }
    dir = std::move(*next);
  }
  return dir;
}

// A file below dir as it stands: absent, or regular with its bits and
// content, or something else (exists but not regular).
struct Present {
  bool exists = false;
  bool regular = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;
};

base::Result<Present> examine(const base::ConfinedRoot& dir, const std::string& name) {
  Present out;
  auto st = dir.Stat(name);
  if (!st) {
    if (base::IsNotExist(st.error())) return out;
    return base::Fail(st.error());
  }
  out.exists = true;
  if (!S_ISREG(st->st_mode)) return out;
  VELMOR_ASSIGN(base::UniqueFd fd, dir.OpenFile(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return base::Fail(base::Error::Errno("fstat", paths::Join({dir.path(), name}), errno));
  }
  if (!S_ISREG(opened.st_mode)) return out;
  out.regular = true;
  out.mode = opened.st_mode & 07777;
  out.uid = opened.st_uid;
  out.gid = opened.st_gid;
  VELMOR_ASSIGN(out.content, base::ReadAll(fd.get(), kMaxManagedFile));
  return out;
}

// How a file of the set replaces one that stands there: its mode and owner
// kept, a new one 0644; the staged file is named ".velmor-<random>".
base::Replacement replacing(const Present& before) {
  base::Replacement how;
  how.mode = before.exists ? before.mode : 0644;
  how.keep_owner = before.exists;
  how.uid = before.uid;
  how.gid = before.gid;
  how.temp_prefix = ".velmor-";
  return how;
}

// One path written, with what rollback needs to give it back.
struct Written {
  base::ConfinedRoot dir;
  std::string name;
  const std::string* desired = nullptr;
  bool created = false;
  Present previous;
};

void rollback(std::vector<Written>& written) {
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    auto now = examine(it->dir, it->name);
    // Something else wrote here since: its content is not ours to undo.
    if (!now || !now->regular || now->content != *it->desired) continue;
    if (it->created) {
      (void)it->dir.Unlink(it->name);  // rollback errors are ignored
      continue;
    }
    (void)base::ReplaceInDirectory(it->dir, it->name, it->previous.content, replacing(it->previous));  // best effort
  }
}

// Writes one path unless it already holds its desired content.
base::Status writeOne(const base::ConfinedRoot& top, const std::string& root, const std::string& path,
                      const ManagedFileSet& files, const ManagedWriteHooks& hooks, std::vector<Written>& written) {
  VELMOR_ASSIGN(std::vector<std::string> parts, relativeParts(root, path));
  VELMOR_ASSIGN(base::ConfinedRoot dir, openParent(top, parts, parts.size() - 1));
  const std::string& name = parts.back();
  const auto desired = files.desired.find(path);
  if (desired == files.desired.end()) return base::Failf("no content for {}", path);
  const auto expected = files.expected.find(path);

  VELMOR_ASSIGN(Present before, examine(dir, name));
  if (!before.exists) {
    if (expected != files.expected.end()) return base::Fail("bootstrap disappeared during upgrade");
  } else if (!before.regular) {
    return base::Fail("bootstrap destination changed");
  } else {
    if (before.content == desired->second) return base::Ok();
    if (expected == files.expected.end() || before.content != expected->second) return base::Fail(changedError());
  }

  base::Replacement how = replacing(before);
  if (!before.exists) how.rename_flags = RENAME_NOREPLACE;
  // What was checked above is looked at again just before the rename, so
  // an editor's change since shows as an error instead of being lost.
  how.last_check = [&]() -> base::Status {
    if (hooks.before_rename) hooks.before_rename(path);
    if (!before.exists) return base::Ok();
    VELMOR_ASSIGN(Present again, examine(dir, name));
    if (!again.exists) return base::Fail("bootstrap disappeared during upgrade");
    if (!again.regular) return base::Fail("bootstrap destination changed");
    if (again.content != before.content) return base::Fail(changedError());
    return base::Ok();
  };
  base::Status moved = base::ReplaceInDirectory(dir, name, desired->second, how);
  if (!moved && !before.exists && base::IsExist(moved.error())) moved = base::Fail(changedError());
  if (!moved) return moved;
  if (hooks.wrote) hooks.wrote(path);
  written.push_back(
      Written{.dir = std::move(dir), .name = name, .desired = &desired->second, .created = !before.exists,
              .previous = std::move(before)});
  return base::Ok();
}

// Reads a file of the set as `install` looks at it before writing:
// absent, or its content; anything but a regular file is refused with
// refusal.
base::Result<std::optional<std::string>> readExisting(const std::string& path, std::string_view refusal) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return std::optional<std::string>();
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Error::New(fmt::format("{}: {}", refusal, path)));
  auto content = base::ReadRegularFile(path, kMaxManagedFile);
  if (!content) {
    if (content.error().Is(base::ErrNotRegular())) {
      return base::Fail(base::Error::New(fmt::format("{}: {}", refusal, path)));
    }
    return base::Fail(content.error());
  }
  return std::optional<std::string>(std::move(*content));
}

// Whether the personal wrapper below home belongs to the external skills
// installer with exactly policy; with another policy it is not ours to
// change.
base::Result<bool> ManagedBySkillsInstaller(const base::Environment& env, const std::string& home,
                                            const Policy& policy) {
  const std::string path = paths::Join({home, kAgentsBootstrapPath});
  BootstrapUpdate inspected;
  if (auto st = InspectManagedBootstrap(path, kPersonalScope, "", home, env, inspected); !st) {
    if (base::IsNotExist(st.error())) return false;
    return base::Fail(st.error());
  }
  if (inspected.update_manager != kSkillsUpdateManager) return false;
  Bootstrap installed;
  VELMOR_TRY(ReadBootstrap(path, kPersonalScope, installed));
  if (!(installed.policy == policy)) return base::Fail("npx-managed skill policy differs from the requested installation policy");
  return true;
}

// The release policy selects, installed side by side under the runtime
// home and made the shared launcher's.
base::Status InstallRuntime(const base::Context& ctx, const base::Environment& env, const Policy& policy, bool adopt,
                            const InstallSteps& steps) {
  VELMOR_ASSIGN(Catalog catalog, steps.fetch_catalog(ctx));
  const base::Time now = steps.now ? steps.now() : base::Time::FromSys(std::chrono::system_clock::now());
  VELMOR_ASSIGN(Release release, SelectRelease(policy, now, catalog));
  VELMOR_ASSIGN(std::string runtimeHome, ManagedRuntimeHome(env));
  selfupdate::Updater side = steps.updater;
  side.side_by_side = true;
  side.manifest_sha256 = release.manifest_sha256;
  side.home = runtimeHome;
  selfupdate::Status status;
  VELMOR_TRY(side.Apply(ctx, release.version, adopt, status));
  selfupdate::Updater global = side;
  global.side_by_side = false;
  VELMOR_ASSIGN(selfupdate::Status launcher, global.Check(release.version));
  return global.InstallLauncher(ctx, release.version, adopt, launcher);
}

}  // namespace
}  // namespace install

base::Result<ManagedFileSet> managedBootstrapFiles(const base::Environment& env, const std::string& root,
                                                   const Policy& policy, std::string_view scope) {
  ManagedFileSet set;
  if (scope == kPersonalScope) {
    VELMOR_ASSIGN(bool external, install::ManagedBySkillsInstaller(env, root, policy));
    if (external) return set;
  }
  VELMOR_ASSIGN(std::string text, BootstrapTextForScope(policy, scope));
  for (std::string_view rel : {kAgentsBootstrapPath, kClaudeBootstrapPath}) {
    std::string path = paths::Join({root, rel});
    set.desired[path] = text;
    set.paths.push_back(std::move(path));
  }
  if (scope == kPersonalScope) {
    std::string path = paths::Join({root, install::kOpenAIMetadataPath});
    VELMOR_ASSIGN(std::optional<std::string> present,
                  install::readExisting(path, "skill configuration is not a regular file"));
    if (present) {
      set.desired[path] = *present;
      set.expected[path] = *present;
    } else {
      set.desired[path] = std::string(install::kOpenAIMetadataDefault);
    }
    set.paths.push_back(std::move(path));
  }
  return set;
}

base::Status writeManagedFiles(const base::Environment& env, const std::string& target, const ManagedFileSet& files,
                               const ManagedWriteHooks& hooks) {
  // One spelling of the root, so that every writer of it takes one lock.
  const std::string root = paths::Clean(target);
  VELMOR_ASSIGN(std::string store, OpenStore(env));
  VELMOR_ASSIGN(publock::Lock lock, TryLock(store, std::string(install::kInstallLockPrefix) + base::Sha256Hex(root)));
  VELMOR_ASSIGN(base::ConfinedRoot top, base::ConfinedRoot::Open(root));
  std::vector<install::Written> written;
  for (const std::string& path : files.paths) {
    if (auto st = install::writeOne(top, root, path, files, hooks, written); !st) {
      install::rollback(written);
      return st;
    }
  }
  return base::Ok();
}

base::Result<std::string> Install(const base::Context& ctx, const base::Environment& env, const InstallRequest& request,
                                  const InstallSteps& steps) {
  const Policy policy{.bootstrap_protocol = kBootstrapProtocol,
                      .update_policy = request.policy,
                      .version = request.version,
                      .delay_hours = request.delay_hours};
  VELMOR_TRY(ValidatePolicy(policy));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  std::string root = paths::Clean(home);
  std::string_view scope = kPersonalScope;
  if (!request.personal) {
    VELMOR_ASSIGN(root, git::Root(ctx, env, request.repo));
    scope = kProjectScope;
  }
  VELMOR_ASSIGN(ManagedFileSet files, managedBootstrapFiles(env, root, policy, scope));
  for (const std::string& path : files.paths) {
    VELMOR_ASSIGN(std::optional<std::string> present,
                  install::readExisting(path, "bootstrap destination is not a regular file"));
    if (present && *present != files.desired[path]) {
      return base::Failf(
          "existing bootstrap differs at {}; inspect it with velmor bootstrap status before offering an upgrade",
          path);
    }
  }
  if (request.runtime) VELMOR_TRY(install::InstallRuntime(ctx, env, policy, request.adopt, steps));
  if (scope == kProjectScope) {
    for (std::string_view name : {"AGENTS.md", "CLAUDE.md"}) {
      VELMOR_ASSIGN(InstructionFileEdit edit, RepositoryDiscoveryInstructions(root, name));
      std::string path = paths::Join({root, name});
      files.desired[path] = std::move(edit.new_content);
      if (edit.old_content) files.expected[path] = std::move(*edit.old_content);
      files.paths.push_back(std::move(path));
    }
  }
  VELMOR_TRY(writeManagedFiles(env, root, files, steps.hooks));
  base::JSON out = base::JSON::object();
  out["next"] = std::string(install::kNext);
  out["paths"] = files.paths;
  out["state"] = "bootstrap_installed";
  return base::Write(out);
}

}  // namespace velmor::managed
