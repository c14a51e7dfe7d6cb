// The raw template of the current skill wrapper: the {{metadata}} and
// section placeholders, and {{guide_url}} and {{guide_sha256}}, which the
// build's values fill.
#pragma once

#include <string_view>

namespace velmor::managed::wrapper_text {

extern const std::string_view kCurrentTemplate;

}  // namespace velmor::managed::wrapper_text
