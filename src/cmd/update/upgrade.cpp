/*
 * Implements the `upgrade` command and the installation lookup it shares with `status`. A run
 * identifies the executable, turns away the kinds that must not be changed, then either hands the
 * work to the owning manager or takes the direct path. The direct path fetches the catalog, picks
 * the newest supported release and, unless merely checking, replaces the binary. Outside effects
 * go through the dependencies passed in or through the updater they carry.
 */
#include "cmd/update/upgrade.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/process.h"
#include "base/stream_write.h"
#include "cmd/update/installation_kind.h"
#include "cmd/update/release_catalog.h"
#include "cmd/update/replace_cli.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace upgrade {


// The global command a self-update installed and still describes: its
// record is rewritten with the new release, under the installation lock,
// so that self-update keeps treating it as its own.
bool isManagedGlobalCommand(const base::Environment& env, const std::string& executable, const std::string& latest,
                            selfupdate::Updater& global) {
  auto home = paths::HomeDir(env);
  if (!home) return false;
  auto globalCommand = paths::ResolveLinks(paths::Join({*home, ".local", "bin", "velmor"}));
  // The resolved path of the global command is compared as text with the executable, so an
  // executable path that still contains a link would not match.
  if (!globalCommand || executable != *globalCommand) return false;
  // The home as self-update names it: the record's path must read the same.
  global.side_by_side = false;
  // This changes the caller's updater, and the change stays even when the answer is false; the
  // download that follows then uses the same updater.
  global.home = *home;
  auto status = global.Check(latest);
  // A failed check counts as not managed, so the binary is then replaced without going through the
  // self-update record.
  return status && status->managed;
}

// Downloads the latest release through the signed catalog's digest and
// puts it in place of the running executable.
base::Status replaceRunningCLI(const base::Context& ctx, const base::Environment& env, const upgradeDeps& deps,
                               const std::string& executable, const managed::Release& latest) {
  // Work on a copy: the dependencies are const here, and the digest belongs to this one release.
  selfupdate::Updater updater = deps.download;
  updater.manifest_sha256 = latest.manifest_sha256;

  struct stat old {};
  // Taken before the download, so that replaceCLI can compare it with what is at the path
  // afterwards and refuse if another process replaced the file in between.
  if (::lstat(executable.c_str(), &old) != 0) return base::Fail(base::Error::Errno("lstat", executable, errno));
  // The file type is tested first, so a symlink never reaches the managed check; it goes on to
  // replaceCLI, which rejects anything but a regular file.
  if (S_ISREG(old.st_mode) && isManagedGlobalCommand(env, executable, latest.version, updater)) {
    selfupdate::Status status;
    return updater.Apply(ctx, latest.version, false, status);
  }
  VELMOR_ASSIGN(std::string bytes, updater.DownloadVerified(ctx, latest.version));
  return replaceCLI(executable, bytes, old);
}

// Homebrew and the Node installer upgrade through their own command.
base::Status runManager(const base::Context& ctx, cli::Command& cmd, const upgradeDeps& deps,
                        const cliInstallation& inst, bool check, bool json) {
  std::vector<std::string> argv = inst.command;
  if (inst.manager == kManagerHomebrew) {
    // Homebrew has a separate command for checking, so the whole argv is swapped. A plain `--json`
    // adds nothing to `brew upgrade velmor`; the flag counts only together with `--check`.
    if (check) {
      argv = {"brew", "outdated", "velmor"};
      if (json) argv.push_back("--json=v2");
    }
  } else {
    // A refusal found during identification ends the command here, before the manager is started,
    // and its text is the error the user sees.
    if (!inst.refusal.empty()) return base::Fail(inst.refusal);
    if (check) argv.push_back("--check");
    if (json) argv.push_back("--json");
  }
  // The manager writes to the same streams from its own process. Anything still buffered here
  // would otherwise appear after its output.
  cmd.OutOrStdout().flush();
  cmd.ErrOrStderr().flush();
  return deps.run(ctx, cmd, argv);
}

// Upgrades a binary that no manager owns. The version test comes before the catalog fetch, so a
// development build is turned down without network access.
base::Status upgradeDirect(cli::Command& cmd, const base::Environment& env, const upgradeDeps& deps,
                           const cliInstallation& inst, bool check, bool json) {
  if (!runtimeversion::IsStableVersion(deps.version)) {
    return base::Fail("this is a development build; rebuild it yourself or install a released CLI");
  }
  const base::Context& ctx = cmd.Context();
  VELMOR_ASSIGN(managed::Catalog catalog, deps.fetchCatalog(ctx));
  const managed::Release* latest = latestSupportedRelease(catalog);
  if (latest == nullptr) return base::Fail("no supported stable CLI release is available");

  // An equal version, or one ahead of the catalog, is not newer: the binary stays as it is and the
  // state is `current`, so this path does not downgrade.
  const bool newer = managed::VersionLess(deps.version, latest->version);
  // A failure returns from here, so `updated` below is printed only after the replacement
  // succeeded.
  if (newer && !check) VELMOR_TRY(replaceRunningCLI(ctx, env, deps, inst.executable, *latest));

  // Running 2026.11.20.1 with 2026.11.20.2 as latest gives `update_available` with `--check` and
  // `updated` without it; running 2026.11.20.2 gives `current` either way.
  const char* state = !newer ? "current" : check ? "update_available" : "updated";
  std::string text;
  if (json) {
    base::JSON doc = base::JSON::object();
    doc["current_version"] = deps.version;
    doc["latest_version"] = latest->version;
    doc["manager"] = std::string(kManagerDirect);
    doc["state"] = state;
    text = base::Write(doc, {.newline = true});
  } else {
    text = fmt::format("Velmor {}: {} \u2192 {}\n", state, deps.version, latest->version);
  }
  return base::WriteAll(cmd.OutOrStdout(), text);
}

}  // namespace upgrade

base::Result<cliInstallation> inspectCLIInstallation(const base::Environment& env, const upgradeDeps& deps) {
  VELMOR_ASSIGN(std::string invoked, deps.executable());
  return identifyCLIInstallation(env, invoked);
}

const managed::Release* latestSupportedRelease(const managed::Catalog& catalog) {
  const managed::Release* latest = nullptr;
  for (const managed::Release& r : catalog.releases) {
    if (r.protocol != 2 || r.withdrawn) continue;
    // The strict comparison keeps the first of two equal versions. The result points into the
    // catalog's own list, so the caller must keep the catalog alive and unchanged while using it.
    if (latest == nullptr || managed::VersionLess(latest->version, r.version)) latest = &r;
  }
  return latest;
}

upgradeDeps defaultUpgradeDeps(const base::Environment& env) {
  upgradeDeps deps;
  // The closures hold their own copy of the environment, because they run after this function's
  // reference argument may be gone.
  deps.executable = [env] { return runtimeversion::executablePath(env); };
  deps.run = [env](const base::Context& ctx, cli::Command&, const std::vector<std::string>& argv) {
    return base::RunInherited(ctx, argv, env.Entries());
  };
  deps.fetchCatalog = fetchReleaseCatalog;
  deps.version = std::string(build::kVersion);
  return deps;
}

std::unique_ptr<cli::Command> newUpgradeCommandWith(const base::Environment& env, upgradeDeps deps) {
  auto cmd = std::make_unique<cli::Command>("upgrade", "Update only the CLI through its installation manager");
  cmd->long_ =
      "Update the CLI without installing skills or changing hooks. Homebrew installations use brew upgrade velmor; "
      "Node-managed installations use the installed manager's CLI-only upgrade. Direct stable binaries use the "
      "signed release catalog. Development and legacy pinned runtimes are not replaced.";
  cmd->args = cli::NoArgs;
  bool* check = cmd->Flags().Bool("check", "", false, "check for updates without installing");
  bool* json = cmd->Flags().Bool("json", "", false, "print structured update status");
  cmd->run = [env, deps = std::move(deps), check, json](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(cliInstallation inst, inspectCLIInstallation(env, deps));
    // The kinds that must not be upgraded return first, before any manager is run or any catalog
    // fetched.
    if (inst.manager == kManagerMDM)
      return base::Fail("Velmor is managed by your organization; contact IT for updates");
    if (inst.manager == kManagerUnrecognized) {
      return base::Fail(
          "cannot determine this versioned or symlinked CLI installation owner; upgrade it with its original "
          "installer");
    }
    if (inst.manager == kManagerLegacy) {
      return base::Fail("this runtime is pinned by the legacy skill; update that installation instead");
    }
    if (inst.manager == kManagerNode || inst.manager == kManagerHomebrew) {
      return upgrade::runManager(c.Context(), c, deps, inst, *check, *json);
    }
    // Every kind not handled above is treated as a direct binary and may be overwritten. A new
    // kind of installation therefore needs its own branch before this line.
    return upgrade::upgradeDirect(c, env, deps, inst, *check, *json);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newUpgradeCommand(const base::Environment& env) {
  return newUpgradeCommandWith(env, defaultUpgradeDeps(env));
}

}  // namespace velmor::cmd
