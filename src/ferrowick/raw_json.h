// Slices of JSON text kept exactly as sent: a member's value and an
// array's elements, for answers whose parts are handed on byte for byte.
// The text must already have parsed as JSON.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velmor::ferrowick {

// The text of the member key of the object text (the last one when the key
// repeats, as decoding takes it), nullopt when absent or not an object.
std::optional<std::string_view> rawJSONMember(std::string_view object, std::string_view key);
// The texts of the elements of the array text; empty for anything else.
std::vector<std::string_view> rawJSONElements(std::string_view array);

}  // namespace velmor::ferrowick
