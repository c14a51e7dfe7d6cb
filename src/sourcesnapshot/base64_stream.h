// Standard padded base64 written straight into a caller's buffer, for
// encodings that are built piece by piece into one preallocated string.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor::sourcesnapshot {

// Length of the padded standard encoding of n bytes.
inline std::size_t base64Len(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of data at out (base64Len(data.size()) bytes) and
// returns the position after it. Same bytes as base::Base64Encode with the
// standard variant.
char* base64Write(char* out, std::string_view data);

}  // namespace velmor::sourcesnapshot
