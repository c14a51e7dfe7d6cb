// The pieces of one `npm-setup` run that stand on their own: its options,
// the agent selection, the native executable's activation and the commit
// into the installer state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "installer/npm_state.h"
#include "watch/agent_hook_state.h"

namespace velmor::cmd {

// The flags of one run, as given.
struct npmSetupOptions {
  std::string mode;  // "install", "onboard" or "update"
  std::string home;
  std::string executable;
  std::string version;
  std::string source;
  std::string digest;
  std::string packageVersion;
  std::string node;
  std::string npm;
  std::string defaultSkillSource;
  std::string skillsNPMOption;
  std::string skillSource;
  std::string agents;
  bool agentsGiven = false;  // --agent on the command line, even empty
  std::string claudeDecision;
  std::string codexDecision;
  std::string proposal;
  bool noHooks = false;
  bool approveUploads = false;
  bool interactive = false;
};

// How agents are picked when the run may ask: the menu over the
// preselection, or ErrSetupCanceled.
using npmAgentPicker = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& preselected)>;

// The agents of this run. interactive says the picker may be shown;
// onPath says whether an agent's command is found on the search path.
base::Result<std::vector<std::string>> setupAgents(const npmSetupOptions& o, const std::vector<std::string>& saved,
                                                   bool interactive, const std::function<bool(const std::string&)>& onPath,
                                                   const npmAgentPicker& pick);

// What identifies a file's content without reading it: replaced or
// written to, a file shows another inode, size or change time.
struct npmFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
  int64_t changedSec = 0;
  int64_t changedNsec = 0;
  bool operator==(const npmFileIdentity&) const = default;
};

// The native executables that activation reads, read ahead while the
// skills installer runs: each file's digest, its bytes when activation
// copies it, and its identity when it was read. Activation takes a file
// from here only while the file keeps that identity, and otherwise reads
// it again itself.
struct npmBinaryReadAhead {
  struct file {
    std::string path;
    std::string digest;  // lower-case hex SHA-256
    std::optional<std::string> bytes;
    npmFileIdentity identity;
  };
  std::vector<file> files;
};

// Reads what activateNPMBinary will read as things stand: the running
// executable (whole when it is to be copied) and an installed release of
// the same version. A file that cannot be read, or that changed while it
// was read, is left out; an ended ctx stops the reading.
npmBinaryReadAhead readNPMBinaryAhead(const base::Context& ctx, const std::string& running, const npmSetupOptions& o);

// Copies the running executable (which must hash to --release-sha256) to
// velmor-<version> beside --executable and points --executable at it; the
// activated path. ahead, when given, spares reading a file again that
// has not changed since it was read ahead.
base::Result<std::string> activateNPMBinary(const std::string& running, const npmSetupOptions& o,
                                            npmBinaryReadAhead* ahead = nullptr);

// What the commit takes besides the state map.
struct npmCommitContext {
  const npmSetupOptions* options = nullptr;
  watch::agentHookState view;  // of the state read at the run's start
  bool globalGrant = false;    // a global grant for the API URL existed
  bool skillInstalled = false;
  std::vector<std::string> skillDirs;
  std::string running;  // the running executable's path
  npmBinaryReadAhead* ahead = nullptr;  // the executables as read beside the skills installer
  // Writes the state after the commit's own keys: the hooks step, which
  // records its files and installs the handlers.
  std::function<base::Status(installer::npmSetupState&)> installHooks;
};

// Records the approval, agents, skill and native executable in state,
// writes it, removes the uninstall marker and installs the hooks.
base::Status commitNPMSetup(installer::npmSetupState& state, const std::vector<std::string>& agents,
                            const std::string& apiURL, const std::string& configDir, bool uploads,
                            const npmCommitContext& run);

}  // namespace velmor::cmd
