// `self-update`, the hidden command through which the review skill, after
// the user's approval, installs the exact release a checkout pins: as the
// global command, side by side, or as the checkout-aware launcher. It
// prints the installation's state as JSON.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cmd/update/update.h"
#include "managed/catalog.h"
#include "selfupdate/installation.h"
#include "watch/config.h"

namespace velmor::cmd {

// What self-update reaches outside the home directory, replaceable so
// that tests install from the stand-in and see which supervisors would
// start.
struct selfUpdateDeps {
  // Downloads (client, base URL, platform) and the runtime probe (always
  // set: self-update asks it itself too); which
  // installation, its home and the manifest digest are set per run.
  selfupdate::Updater updater;
  // The signed release catalog, verified: the only source of the
  // manifest digest a download is checked against.
  std::function<base::Result<managed::Catalog>(const base::Context&)> fetchCatalog;
  // Makes the profile's watcher supervisor run from executable with
  // version as its session (restarting one of another version).
  std::function<base::Status(const base::Context& ctx, const std::string& watchDir, const std::string& api,
                             const std::string& profile, const std::string& executable, const std::string& version)>
      superviseProfile;
};

// The program's: the build's catalog and downloads endpoint, the runtime
// probe run with env.
selfUpdateDeps defaultSelfUpdateDeps(const base::Environment& env);

std::unique_ptr<cli::Command> newSelfUpdateCommandWith(const base::Environment& env, selfUpdateDeps deps);

// Installs version for updater (global or side by side) as Apply does,
// downloading only with the manifest digest of the signed catalog: a
// ready target is left without a request, a target Apply refuses is
// refused without one, and a version the catalog lacks or withdrew is
// refused.
base::Status applyFromCatalog(const base::Context& ctx, const selfUpdateDeps& deps, selfupdate::Updater updater,
                              const std::string& version, bool adopt, selfupdate::Status& status);

// Moves the managed global launcher forward to the newest ready
// side-by-side release (at least version) when the migration rules allow;
// status is the global command's.
base::Status advanceManagedLauncher(const base::Context& ctx, const base::Environment& env, const selfUpdateDeps& deps,
                                    const selfupdate::Updater& updater, const std::string& version,
                                    selfupdate::Status& status);

// Every profile of the configuration root runs its supervisor from the
// installed executable; the profiles' failures are joined, one a line.
base::Status superviseInstalledProfiles(const base::Context& ctx, const base::Environment& env,
                                        const selfUpdateDeps& deps, const selfupdate::Status& installed);

// The global command may become the version-routing launcher only when
// every repository any profile approves pins a ready release that passes
// the runtime probe.
base::Status validateLauncherMigration(const base::Environment& env, const selfUpdateDeps& deps,
                                       const std::string& home);
base::Status compatibleRepositoryPins(const selfUpdateDeps& deps, const std::string& home, const watch::Config& cfg);

}  // namespace velmor::cmd
