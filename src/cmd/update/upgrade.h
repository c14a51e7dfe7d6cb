// `upgrade` updates only the program's executable, through whatever
// installed it; `status` tells which installation the running executable
// belongs to. Neither reads settings or shows service notices.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cmd/update/installation_kind.h"
#include "cmd/update/update.h"
#include "managed/catalog.h"
#include "selfupdate/installation.h"

namespace velmor::cmd {

// What `upgrade` and `status` reach outside the process, replaceable so
// that tests run every installation kind without its manager.
struct upgradeDeps {
  // The running executable as started (links unresolved).
  std::function<base::Result<std::string>()> executable;
  // Runs argv (never empty) with the command's standard streams; a
  // non-zero exit is an error.
  std::function<base::Status(const base::Context&, cli::Command&, const std::vector<std::string>&)> run;
  // The signed release catalog, verified.
  std::function<base::Result<managed::Catalog>(const base::Context&)> fetchCatalog;
  // Where the release download goes: base URL, client, platform (the
  // manifest digest is the catalog's, filled per release).
  selfupdate::Updater download;
  // The program's own version.
  std::string version;
};

// The dependencies of the program: the process's start path, the
// terminal's streams, the build's catalog and downloads endpoint and its
// version.
upgradeDeps defaultUpgradeDeps(const base::Environment& env);

std::unique_ptr<cli::Command> newUpgradeCommandWith(const base::Environment& env, upgradeDeps deps);
std::unique_ptr<cli::Command> newStatusCommandWith(const base::Environment& env, upgradeDeps deps);

// The installation of the running executable.
base::Result<cliInstallation> inspectCLIInstallation(const base::Environment& env, const upgradeDeps& deps);

// The newest release of the catalog that speaks the managed protocol 2 and
// is not withdrawn (the earlier entry of two equal versions); nullptr when
// there is none.
const managed::Release* latestSupportedRelease(const managed::Catalog& catalog);

}  // namespace velmor::cmd
