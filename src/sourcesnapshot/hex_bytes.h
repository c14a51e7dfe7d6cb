#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::sourcesnapshot {

// Hex text of Git ids and content digests to raw bytes and back, a table
// look-up per digit: every file of a capture passes its ids through here.

// Decodes hex (even length) into out, which holds hex.size() / 2 bytes.
// Only lower-case digits unless upperToo; false for anything else, and out
// then holds no meaningful bytes.
bool DecodeHexInto(std::string_view hex, unsigned char* out, bool upperToo = false);

// Lower-case hex of n bytes.
std::string EncodeLowerHex(const unsigned char* bytes, std::size_t n);

}  // namespace velmor::sourcesnapshot
