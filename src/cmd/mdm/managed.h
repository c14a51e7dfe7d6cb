// The per-user half of an organisation-managed installation: the managed
// preferences, the enrolment that turns them into a credential and an
// installer state in the user's manager home, the hook that renews it and
// feeds `watch agent`, and the agent settings the deployment installs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cmd/mdm/mdm.h"
#include "mdm/system.h"

namespace velmor::cmd {

// The validated managed preferences.
struct mdmProfile {
  std::string apiURL;
  std::string enrollmentKey;
  std::string workEmail;
  std::vector<std::string> agents;  // sorted, no duplicates
};

// "managed Velmor profile is incomplete" for anything but a complete,
// valid preferences document.
base::Result<mdmProfile> parseMDMProfile(std::string_view json);

// The preferences file of layer, after the path check of its directory and
// itself; the check's or the read's error as it is.
base::Result<std::string> readMDMPreferences(const mdm::PathCheck& check, const mdm::SystemLayer& layer);

// prefix followed by exactly 43 URL-safe base64 characters: the form of
// enrolment keys and of the service's CLI access tokens.
bool mdmCredentialForm(std::string_view text, std::string_view prefix);

// A random version-4 UUID in lower case.
base::Result<std::string> newMDMUUID();
// 8-4-4-4-12 hexadecimal digits, either case.
bool isMDMUUID(std::string_view text);

// What enrollMDM sends and where.
struct mdmEnrollment {
  std::string apiURL;
  std::string enrollmentKey;
  std::string workEmail;
  std::vector<std::string> agents;
};

// "managed Velmor enrollment denied": the service refused the key.
const base::Error& errMDMEnrollmentDenied();

// Renews the manager home's credential and state under its "enrollment"
// lock unless the stored pair still holds for more than ten minutes.
base::Status enrollMDM(const base::Context& ctx, const std::string& managerHome, const base::Time& now,
                       const mdmEnrollment& in);

// Brings the Codex reviewer policy of the manager home's state to
// configured through `watch codex-policy` of executable, under the home's
// "codex-policy" lock.
base::Status applyMDMCodexPolicy(const base::Context& ctx, const std::string& executable,
                                 const std::string& managerHome, const std::string& apiURL,
                                 const base::Environment& env);

// Prints the managed settings for agent, or merges them into the system
// Codex hook file (mergePath must name it; it is written below
// systemRoot, the machine's "/" outside tests).
base::Status writeMDMAgentConfig(std::ostream& out, std::string_view agent, std::string_view mergePath,
                                 std::string_view systemRoot = "/");

// env without the variables that would steer the children away from the
// manager home and the preferences' service.
base::Environment mdmCleanEnvironment(const base::Environment& env);

// What `mdm hook` and `mdm enroll` reach outside the process.
struct mdmManagedDeps {
  std::function<uid_t()> euid;
  std::function<base::Result<std::string>()> executable;
  mdm::SystemLayer layer;
  mdm::PathCheck check_path;
  // Runs /usr/bin/logger; its outcome is ignored.
  mdm::CommandRunner run;
  std::function<base::Time()> now;
};
// The machine's own, as the updater reaches it (euid, running executable,
// system layer, path check, command runner) and the system clock.
mdmManagedDeps mdmManagedDepsFrom(const mdmUpdateDeps& deps);
mdmManagedDeps defaultMDMManagedDeps();

// The per-user manager home: "Velmor MDM" in the configuration directory.
base::Result<std::string> mdmManagerHome(const base::Environment& env);

// The shared body of `mdm hook` (hook set, agent given) and `mdm enroll`.
base::Result<base::JSON> managedMDMOperation(const base::Context& ctx, std::istream& in, bool hook,
                                             const std::string& agent, const base::Environment& env,
                                             const mdmManagedDeps& deps);

// Runs the operation and prints its result; a failure is logged as one of
// two fixed messages, which enroll fails with and the hook swallows.
base::Status runMDM(cli::Command& cmd, const std::string& agent, bool hook, const base::Environment& env,
                    const mdmManagedDeps& deps);

std::unique_ptr<cli::Command> newMDMHookCommand(const base::Environment& env, mdmManagedDeps deps);
std::unique_ptr<cli::Command> newMDMEnrollCommand(const base::Environment& env, mdmManagedDeps deps);
std::unique_ptr<cli::Command> newMDMAgentConfigCommand(std::string systemRoot = "/");

}  // namespace velmor::cmd
