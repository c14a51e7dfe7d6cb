// The filters every text from the service passes before it reaches a
// terminal, so that an answer cannot move the cursor, retitle the window,
// change colours or hide text. JSON output is never filtered.
#pragma once

#include <string>
#include <string_view>

namespace velmor::cmd {

// s without its control characters (U+0000 to U+001F and U+007F to U+009F)
// other than newline and tab; each byte of invalid UTF-8 becomes U+FFFD.
std::string reviewText(std::string_view s);

// reviewText, then the words of the result joined by single spaces: for
// values shown on one line.
std::string reviewLine(std::string_view s);

}  // namespace velmor::cmd
