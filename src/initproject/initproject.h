// `ziruvovod init`: a new project rendered from a template the program
// carries, staged beside the destination and moved into place by a rename
// that never replaces anything, so the destination is absent or complete.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::initproject {

inline constexpr std::string_view kDefaultSDK = "typescript";
inline constexpr std::string_view kStarterVersion = "0.0.1";

// The SDK keys, sorted.
std::vector<std::string> SupportedSDKs();

// The destination of `init <name> [--path parent]`.
base::Result<std::string> ResolveInitDestination(std::string_view name, std::string_view parent);

struct Created {
  std::string path;      // absolute
  std::string sdk_name;  // display name
};

// Renders the SDK's template into destination; its last element is the
// project name.
base::Result<Created> Create(std::string_view destination, std::string_view sdk);

// Every "{{key}}" of values replaced by its value.
std::string ApplyPlaceholders(std::string_view text, const std::map<std::string, std::string>& values);

// Renames staging to destination, failing when the destination exists.
base::Status PublishNoReplace(const std::string& staging, const std::string& destination);

// The text printed after a project was created; platform "windows" gets
// a PowerShell line to enter the project, every other a POSIX shell one.
std::string RenderSuccess(std::string_view project_path, std::string_view sdk_name, std::string_view platform);

}  // namespace velmor::initproject
