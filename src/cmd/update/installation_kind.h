// Which installation the running executable belongs to: a device-managed
// runtime, a Homebrew keg, the Node installer's native CLI, a side-by-side
// release of the legacy skill, an executable whose owner cannot be told,
// or a binary installed directly. `upgrade` and `status` both start here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace velmor::cmd {

// The managers an installation is told apart by (the "manager" of
// `status --json`).
inline constexpr std::string_view kManagerMDM = "mdm";
inline constexpr std::string_view kManagerHomebrew = "homebrew";
inline constexpr std::string_view kManagerNode = "node";
inline constexpr std::string_view kManagerLegacy = "legacy";
inline constexpr std::string_view kManagerUnrecognized = "unrecognized";
inline constexpr std::string_view kManagerDirect = "direct";

struct cliInstallation {
  std::string manager;
  // The running executable with every link resolved, absolute.
  std::string executable;
  // The Node installer's manager home, for "node".
  std::string manager_home;
  // What `upgrade` runs, for "homebrew" and "node".
  std::vector<std::string> command;
  // What `upgrade` reports instead of running a command (some "node"
  // installations); never printed by `status`.
  std::string refusal;
};

// The installation of the executable at invoked (the path as the process
// was started by, links unresolved), with the Node installer's homes and
// the user's home taken from env.
base::Result<cliInstallation> identifyCLIInstallation(const base::Environment& env, const std::string& invoked);

// Whether candidate names the installation: the cleaned invoked path or
// the resolved path is candidate, or candidate's own links resolve to the
// resolved path.
bool sameInstallationPath(const std::string& invoked, const std::string& resolved, const std::string& candidate);

// A strict semantic version (major.minor.patch, optional pre-release and
// build parts), and whether it has a pre-release part.
bool isStrictSemver(std::string_view v, bool* prerelease = nullptr);

}  // namespace velmor::cmd
