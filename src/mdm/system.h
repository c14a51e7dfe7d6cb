// The updater's reach into the system, each an operation the updater is
// handed so that tests replace it: the path check, the command runner and
// the device's channel. On Linux the managed preferences are a JSON file
// under the system root and the bootstrap's presence is its runtime in the
// runtime directory; there is no system enrolment beyond the preferences
// directory the deployment puts in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::mdm {

// A transient failure: the scheduled loop retries it after its back-off.
// The error reads as the wrapped one and unwraps to it.
base::Error Retry(base::Error cause);
base::Error Retry(std::string text);
// Whether a transient failure stands anywhere in err's chain.
bool IsRetry(const base::Error& err);

// Where a deployment keeps its files; tests point both at scratch
// directories.
struct SystemLayer {
  std::string runtime_dir = "/Library/VelmorMDM";
  // Prefix of the machine's own /etc.
  std::string system_root = "/";

  std::string PreferencesDir() const;
  std::string PreferencesPath() const;
  std::string RuntimePath(std::string_view name) const;
};

// Checks path (directory or regular file wanted) without following a
// final link: owned by root and writable by nobody else.
using PathCheck = std::function<base::Status(const std::string& path, bool directory)>;
// Runs a tool by its absolute path and gives its standard output.
using CommandRunner = std::function<base::Result<std::string>(const base::Context&, const std::string& tool,
                                                              const std::vector<std::string>& args)>;
// The device's release channel.
using ChannelSource = std::function<base::Result<std::string>(const base::Context&)>;

// "unsafe managed Velmor path: <path>" for a path not owned by uid 0,
// writable by group or others, or of the wrong kind; an inspection error
// (a missing path among them) as it is.
base::Status CheckSystemPath(const std::string& path, bool directory);

// Runs tool from "/" with only PATH, HOME and LC_ALL set, stopped after
// 30 s, and gives its standard output (at most 1 MiB).
base::Result<std::string> RunSystemCommand(const base::Context& ctx, const std::string& tool,
                                           const std::vector<std::string>& args);

// The step at which reading the preferences stopped.
enum class PreferencesStep { kDirectory, kFile, kRead };

// The preferences' text: their directory and the file pass check, and the
// file is read whole (more than 16 KiB is base::ErrTooLarge). An error
// reads as that of the failed step and carries the PreferencesStep, so
// that each caller words it its own way.
base::Result<std::string> ReadPreferences(const PathCheck& check, const SystemLayer& layer);

// UpdateChannel of the preferences' JSON: "beta" when absent or empty;
// more than 16 KiB or undecodable is "invalid device-scoped Velmor MDM
// profile".
base::Result<std::string> ProfileChannel(std::string_view json);

// The device's channel: the bootstrap runtime installed, the preferences
// directory and file safe, their UpdateChannel.
base::Result<std::string> DeviceChannel(const base::Context& ctx, const PathCheck& check, const SystemLayer& layer);

}  // namespace velmor::mdm
