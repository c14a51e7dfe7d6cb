// Checks the components of a relative path taken from an archive before
// anything is created under that name: no component may climb out of the
// extraction directory or bear a name that is unusable on other systems.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::safepath {

// The components joined with "/", or the error of the first component
// that is refused.
base::Result<std::string> Relative(const std::vector<std::string>& components);

// Refuses empty, "." and "..", separators, colons and NUL bytes, names
// ending in "." or a space, and reserved device names.
base::Status ValidateComponent(std::string_view component);

}  // namespace velmor::safepath
