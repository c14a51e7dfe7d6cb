// The fixed places of an organisation-managed installation that other
// subsystems compare the running executable with.
#pragma once

#include <string_view>

namespace velmor::mdm {

// The hook runtime the managed agent settings name.
inline constexpr std::string_view kHookRuntime = "/usr/local/libexec/velmor-mdm/velmor";
// The updater's runtime directory with its two runtimes.
inline constexpr std::string_view kRuntimeDirectory = "/Library/VelmorMDM";

// Whether path is one of the three managed runtimes: their notices are
// shown the managed way and the organisation updates them.
bool IsRuntimePath(std::string_view path);

}  // namespace velmor::mdm
