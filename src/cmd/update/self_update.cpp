/*
 * Implements the self-update command: it installs a release, brings the global launcher up to date
 * and then points each profile's supervisor at the result. A run first picks one of three paths:
 * launcher installation, a check that only prints the status, or an install through the catalog.
 * The install path looks at the local state first and fetches the catalog only when a download
 * would follow. The launcher may replace the global command only after the pins of the configured
 * repositories are validated. Supervisors come last because they need the path and version of what
 * was installed, and a failure there reports what already stands on disk.
 */
#include "cmd/update/self_update.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/dir_read.h"
#include "base/stream_write.h"
#include "cmd/update/release_catalog.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/config_json.h"
#include "watch/runtime_supervisor.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace self_update {

// Far more profiles than anyone keeps; the bound only stops a directory
// something else filled.
constexpr std::size_t kMaxProfiles = 10000;

// Whether Apply would download for this state, rather than answer without
// a request (ready) or refuse.
bool applyDownloads(const selfupdate::Updater& updater, const selfupdate::Status& st, bool adopt) {
  // A missing target downloads in both modes, so it is decided before the mode is looked at.
  if (st.state == selfupdate::kMissing) return true;
  // A side-by-side release that exists but is not ready is never downloaded over, even with adopt:
  // Apply refuses it.
  if (st.state == selfupdate::kReady || updater.side_by_side) return false;
  if (st.state == selfupdate::kNewerInstalled || st.state == selfupdate::kUnsupported) return false;
  // What remains is a global command in some other state. Unmanaged without adopt gives false, so
  // the refusal comes from Apply and no catalog is fetched.
  return st.managed || adopt;
}

// The release executable behind the verified descriptor answers the
// runtime probe; the probe may not be cut short by an interrupt of ours.
base::Status probe(const selfUpdateDeps& deps, const selfupdate::Verified& release) {
  return deps.updater.supports(base::Context::Background(), release);
}

// The profile directories of the configuration root's watch directory,
// in name order; none when it does not exist.
base::Result<std::vector<std::string>> profileDirs(const base::Environment& env) {
  VELMOR_ASSIGN(std::string root, watch::configRoot(env));
  const std::string dir = paths::Join({root, "watch"});
  auto names = base::ReadDirNames(dir, kMaxProfiles);
  if (!names) {
    // Only a missing directory counts as no profiles. Other errors are returned, or an unreadable
    // directory would pass migration as if it were empty.
    if (base::IsNotExist(names.error())) return std::vector<std::string>();
    return base::Fail(names.error());
  }
  std::vector<std::string> dirs;
  for (const std::string& name : *names) {
    const std::string path = paths::Join({dir, name});
    struct stat st {};
    // lstat does not follow links, so a symlink to a directory is left out, as are plain files and
    // entries that vanished since the listing.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(path);
  }
  return dirs;
}

// "/cfg/watch/p1" gives "p1". Without a slash, npos + 1 wraps to 0 and the whole string comes
// back.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

base::Status printStatus(cli::Command& cmd, const selfupdate::Status& st) {
  return base::WriteAll(cmd.OutOrStdout(), selfupdate::StatusJSON(st) + "\n");
}

// A failure after something was already installed: what stands on disk
// first, then why the rest did not happen.
base::Error after(std::string_view done, const base::Error& err) {
  return base::Error::Wrapf(err, fmt::format("{}: {}", done, err.message()));
}

}  // namespace self_update

selfUpdateDeps defaultSelfUpdateDeps(const base::Environment& env) {
  selfUpdateDeps deps;
  // What runs is the descriptor that was hashed, never the path again.
  deps.updater.supports = [env](const base::Context& ctx, const selfupdate::Verified& release) {
    return runtimeversion::SupportsOpened(ctx, env, release.executable.get(), release.status.path);
  };
  deps.fetchCatalog = fetchReleaseCatalog;
  deps.superviseProfile = [env](const base::Context& ctx, const std::string& watchDir, const std::string& api,
                                const std::string& profile, const std::string& executable, const std::string& version) {
    return watch::ensureWatchSupervisorBinary(ctx, env, watchDir, api, profile, executable, version);
  };
  return deps;
}

base::Status applyFromCatalog(const base::Context& ctx, const selfUpdateDeps& deps, selfupdate::Updater updater,
                              const std::string& version, bool adopt, selfupdate::Status& status) {
  // updater is a copy, so this clears any digest the caller left without changing the caller's
  // updater. From here on a digest can come only from the catalog.
  updater.manifest_sha256.clear();
  // Fills status from the local installation; the decision to download below depends on it.
  VELMOR_TRY(updater.Check(version, status));
  if (self_update::applyDownloads(updater, status, adopt)) {
    VELMOR_ASSIGN(managed::Catalog catalog, deps.fetchCatalog(ctx));
    const managed::Release* release = catalog.Find(version);
    if (release == nullptr) return base::Failf("release {} is not in the signed release catalog", version);
    // A withdrawn release is still listed in the catalog, so finding the entry is not enough.
    if (release->withdrawn) return base::Failf("release {} was withdrawn from the signed release catalog", version);
    updater.manifest_sha256 = release->manifest_sha256;
  }
  // Without a digest Apply answers only what needs no download.
  return updater.Apply(ctx, version, adopt, status);
}

base::Status compatibleRepositoryPins(const selfUpdateDeps& deps, const std::string& home, const watch::Config& cfg) {
  // Approval of all repositories names no directories, so there would be no pins to check.
  if (cfg.AllRepositories) {
    return base::Fail(
        "migrate legacy all-repository approval to explicit repositories before installing the versioned launcher");
  }
  selfupdate::Updater release = deps.updater;
  // Pinned releases are looked up in their versioned places, whatever mode the copied updater had.
  release.side_by_side = true;
  release.home = home;
  for (const std::string& dir : cfg.Directories) {
    VELMOR_ASSIGN(runtimeversion::RuntimePin pin, runtimeversion::Pin(dir));
    if (pin.version.empty()) {
      return base::Failf("{} has legacy setup without a CLI pin; update its skill before migrating the shared launcher",
                         dir);
    }
    auto verified = release.CheckVerified(pin.version);
    if (!verified || verified->status.state != selfupdate::kReady) {
      return base::Failf("install the pinned release {} for {} before migrating the shared launcher", pin.version, dir);
    }
    // Probes the release that was just verified, so being ready on disk is not enough: it must
    // also answer.
    VELMOR_TRY(self_update::probe(deps, *verified));
  }
  return base::Ok();
}

// Stops at the first profile that fails, since one incompatible checkout is enough to forbid the
// migration.
base::Status validateLauncherMigration(const base::Environment& env, const selfUpdateDeps& deps,
                                       const std::string& home) {
  VELMOR_ASSIGN(std::vector<std::string> profiles, self_update::profileDirs(env));
  for (const std::string& dir : profiles) {
    watch::Config cfg;
    if (base::Status read = watch::Read(paths::Join({dir, "config.json"}), cfg); !read) {
      // A profile directory without config.json approves nothing and is skipped. A file that
      // exists but cannot be read or parsed is an error, because its pins are unknown.
      if (base::IsNotExist(read.error())) continue;
      return read;
    }
    VELMOR_TRY(compatibleRepositoryPins(deps, home, cfg));
  }
  return base::Ok();
}

// Unlike the migration check, this goes on after a failure, so one broken profile does not keep
// the others on their old executable.
base::Status superviseInstalledProfiles(const base::Context& ctx, const base::Environment& env,
                                        const selfUpdateDeps& deps, const selfupdate::Status& installed) {
  VELMOR_ASSIGN(std::vector<std::string> profiles, self_update::profileDirs(env));
  std::vector<base::Error> failed;
  for (const std::string& dir : profiles) {
    watch::Config cfg;
    base::Status st = watch::Read(paths::Join({dir, "config.json"}), cfg);
    if (!st && base::IsNotExist(st.error())) continue;
    // Runs only if the configuration was read; otherwise st still holds the read error and is
    // recorded below.
    if (st) st = deps.superviseProfile(ctx, dir, cfg.API, cfg.Profile, installed.path, installed.version);
    if (!st) {
      failed.push_back(base::Error::Wrapf(
          st.error(), fmt::format("profile {}: {}", self_update::baseName(dir), st.error().message())));
    }
  }
  if (failed.empty()) return base::Ok();
  // Folds the errors from the left: messages A, B and C become "A\nB", then "A\nB\nC", and each
  // wrap keeps both of its causes.
  base::Error joined = failed.front();
  for (std::size_t i = 1; i < failed.size(); ++i) {
    joined = base::Error::Wrapf({joined, failed[i]}, joined.message() + "\n" + failed[i].message());
  }
  return base::Fail(joined);
}

base::Status advanceManagedLauncher(const base::Context& ctx, const base::Environment& env, const selfUpdateDeps& deps,
                                    const selfupdate::Updater& updater, const std::string& version,
                                    selfupdate::Status& status) {
  status = {};
  // The target can be newer than version: with .2 requested and .3 ready beside it, the launcher
  // goes to .3 and does not step back.
  VELMOR_ASSIGN(std::string target, updater.NewestInstalled(version));
  selfupdate::Updater global = updater;
  global.side_by_side = false;
  VELMOR_ASSIGN(selfupdate::Verified verified, global.CheckVerified(target));
  status = verified.status;
  // Nothing to move. status already describes the global command, which the caller needs for the
  // supervisors.
  if (status.state == selfupdate::kReady || status.state == selfupdate::kNewerInstalled) return base::Ok();
  if (!status.managed && status.state != selfupdate::kMissing) {
    return base::Fail("global command is unmanaged; use self-update --install-launcher with explicit adoption");
  }
  // A global command that answers the probe moves on without the migration check. A missing one is
  // not probed, because the first condition already decides.
  if (status.state == selfupdate::kMissing || !self_update::probe(deps, verified)) {
    VELMOR_TRY(validateLauncherMigration(env, deps, global.home));
  }
  // Adoption is off here, so an automatic advance never takes over a file the user has not
  // approved.
  return global.InstallLauncher(ctx, target, false, status);
}

std::unique_ptr<cli::Command> newSelfUpdateCommandWith(const base::Environment& env, selfUpdateDeps deps) {
  auto cmd = std::make_unique<cli::Command>("self-update", "Check or update the private CLI managed by velmor-review");
  cmd->args = cli::NoArgs;
  std::string* version = cmd->Flags().String("version", "", "", "exact stable release pinned by the skill");
  bool* check = cmd->Flags().Bool("check", "", false, "inspect ownership and version without downloads or writes");
  bool* adopt = cmd->Flags().Bool("adopt", "", false,
                                  "replace an unmanaged file or symlink after explicit approval, keeping a backup");
  bool* sideBySide = cmd->Flags().Bool("side-by-side", "", false,
                                       "install or verify an immutable release without replacing other versions");
  bool* installLauncher = cmd->Flags().Bool("install-launcher", "", false,
                                            "install the verified release as the checkout-aware command launcher");
  cmd->MarkFlagsMutuallyExclusive({"check", "adopt"});
  cmd->MarkFlagsMutuallyExclusive({"check", "install-launcher"});
  // The flag values are captured as pointers because parsing fills them only after this function
  // has returned. env and deps are held by value for the same reason.
  cmd->run = [env, deps = std::move(deps), version, check, adopt, sideBySide, installLauncher](
                 cli::Command& c, const cli::Args&) -> base::Status {
    if (version->empty()) return base::Fail("--version must be the stable version pinned by the skill");
    VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
    const base::Context& ctx = c.Context();
    selfupdate::Updater updater = deps.updater;
    updater.side_by_side = *sideBySide;
    updater.home = home;

    selfupdate::Status status;
    if (*installLauncher) {
      // Validation comes before the install, so a refused migration leaves the global command as
      // it was.
      VELMOR_TRY(validateLauncherMigration(env, deps, home));
      VELMOR_TRY(updater.InstallLauncher(ctx, *version, *adopt, status));
      if (auto st = superviseInstalledProfiles(ctx, env, deps, status); !st) {
        return base::Fail(self_update::after("launcher installed; watcher reconciliation failed", st.error()));
      }
      return self_update::printStatus(c, status);
    }
    if (*check) {
      VELMOR_TRY(updater.Check(*version, status));
      return self_update::printStatus(c, status);
    }
    VELMOR_TRY(applyFromCatalog(ctx, deps, updater, *version, *adopt, status));
    if (*sideBySide) {
      // Kept apart from status: the printed state describes the requested release, while the
      // supervisors run from the global launcher.
      selfupdate::Status launcher;
      if (auto st = advanceManagedLauncher(ctx, env, deps, updater, *version, launcher); !st) {
        return base::Fail(self_update::after("release installed; launcher update failed", st.error()));
      }
      if (auto st = superviseInstalledProfiles(ctx, env, deps, launcher); !st) {
        return base::Fail(
            self_update::after("release and launcher installed; watcher reconciliation failed", st.error()));
      }
      // Only the launcher's version is added to the release's own status; it may be newer than the
      // release.
      status.launcher_version = launcher.version;
    } else if (auto st = superviseInstalledProfiles(ctx, env, deps, status); !st) {
      return base::Fail(self_update::after("launcher installed; watcher reconciliation failed", st.error()));
    }
    return self_update::printStatus(c, status);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newSelfUpdateCommand(const base::Environment& env) {
  return newSelfUpdateCommandWith(env, defaultSelfUpdateDeps(env));
}

}  // namespace velmor::cmd
