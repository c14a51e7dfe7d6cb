/*
 * Assembles one JSON object from fixed protocol numbers, capability flags and the managed
 * instruction digest, and prints it through a hidden command that accepts no arguments.
 */
#include "cmd/runtime_info.h"

#include <ostream>
#include <string_view>

#include "base/json.h"
#include "managed/instructions.h"

namespace velmor::cmd {
namespace runtime_info {

// The protocols this build speaks: the runtime protocol the launcher
// routes by, the managed task protocol and its upgrade form, and the
// watch supervisor's.
constexpr int kRuntimeProtocol = 1;
constexpr int kManagedProtocol = 2;
constexpr int kManagedUpgrade = 1;
constexpr int kWatchSupervisor = 1;

}  // namespace runtime_info

std::string runtimeInfoDocument() {
  base::JSON caps = base::JSON::object();
  // Each capability is a key set to true. The test compares the printed text byte for byte, so a
  // name added here has to be added there.
  for (const char* cap : {"cliUpgrade", "hookNotices", "watchAdd", "watchAgentHook"}) caps[cap] = true;
  base::JSON doc = base::JSON::object();
  doc["capabilities"] = std::move(caps);
  doc["instruction_sha256"] = managed::managedInstructionDigest();
  doc["managed_protocol"] = runtime_info::kManagedProtocol;
  doc["managed_upgrade"] = runtime_info::kManagedUpgrade;
  doc["protocol"] = runtime_info::kRuntimeProtocol;
  doc["watch_supervisor"] = runtime_info::kWatchSupervisor;
  return base::Write(doc, {.escape_html = true, .sort_keys = true, .newline = true});
}

std::unique_ptr<cli::Command> newRuntimeInfoCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("runtime-info", "Print runtime protocol capabilities and the instruction digest as JSON");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  cmd->run = [](cli::Command& c, const cli::Args&) -> base::Status {
    std::ostream& out = c.OutOrStdout();
    out << runtimeInfoDocument();
    // The flush comes before the stream is tested: a write error still hidden by buffering would
    // otherwise go unnoticed and the command would report success.
    out.flush();
    if (!out) return base::Fail("write runtime info: output failed");
    return base::Ok();
  };
  return cmd;
}

}  // namespace velmor::cmd
