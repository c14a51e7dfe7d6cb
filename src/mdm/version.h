// Release versions of managed packages: year.month.day with an optional
// build number and an optional "-beta.N" suffix; a release sorts after all
// of its betas.
#pragma once

#include <string_view>

namespace velmor::mdm {

// "20YY.M.D", optionally ".BUILD" (no leading zero), optionally "-beta.N".
bool IsReleaseVersion(std::string_view v);
// Whether a precedes b; both must be release versions (others compare as
// all zeros).
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace velmor::mdm
