/*
 * Turns the flags of `install` into one managed::InstallRequest and prints what managed::Install
 * returns, followed by a line feed. Flag parsing writes into a request that the run closure
 * shares; each run copies it, adds the delay and hands it on with the settled environment and the
 * steps built here. Those steps supply the catalog fetch and the check whether a release supports
 * this environment.
 */
#include "cmd/install/install.h"

#include <string>

#include "base/stream_write.h"
#include "cmd/settled.h"
#include "cmd/update/release_catalog.h"
#include "managed/install.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace install_command {
namespace {

managed::InstallSteps installSteps(const Settled& settled) {
  managed::InstallSteps steps;
  // Its client's whole-request limit is the 15 s the catalog is given.
  steps.fetch_catalog = fetchReleaseCatalog;
  // Copied so that the closure owns its environment and does not depend on how long `settled`
  // lives.
  const base::Environment env = settled.env;
  steps.updater.supports = [env](const base::Context& ctx, const selfupdate::Verified& release) {
    return runtimeversion::SupportsOpened(ctx, env, release.executable.get(), release.status.path);
  };
  return steps;
}

base::Status run(cli::Command& cmd, const managed::InstallRequest& request, int delayHours) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  managed::InstallRequest r = request;
  // The delay is parsed into an int of its own and joins only this copy; the shared request stays
  // as parsed.
  r.delay_hours = delayHours;
  VELMOR_ASSIGN(std::string out, managed::Install(cmd.Context(), settled->env, r, installSteps(*settled)));
  return base::WriteAll(cmd.OutOrStdout(), out + "\n");
}

}  // namespace
}  // namespace install_command

std::unique_ptr<cli::Command> newInstallCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("install", "Install stable Velmor bootstraps for Codex and Claude");
  // Shared with the closure below: the flags are parsed after this function has returned, so their
  // targets must outlive it.
  auto r = std::make_shared<managed::InstallRequest>();
  auto delayHours = std::make_shared<int>(0);
  auto& f = cmd->Flags();
  f.BoolVar(&r->runtime, "runtime", "", false, "install the signed runtime and shared launcher as well as bootstraps");
  f.BoolVar(&r->adopt, "adopt", "", false, "explicitly replace an unmanaged launcher, preserving a backup");
  f.BoolVar(&r->personal, "personal", "", false, "install in personal agent directories instead of this repository");
  f.StringVar(&r->repo, "repo", "", ".", "target repository");
  f.StringVar(&r->policy, "policy", "", "stable", "stable, delayed, pinned, or manual");
  f.StringVar(&r->version, "version", "", "", "exact version for pinned policy");
  f.IntVar(delayHours.get(), "delay-hours", "", 0, "minimum release age for delayed policy");
  cmd->args = cli::NoArgs;
  cmd->run = [r, delayHours](cli::Command& c, const cli::Args&) { return install_command::run(c, *r, *delayHours); };
  return cmd;
}

}  // namespace velmor::cmd
