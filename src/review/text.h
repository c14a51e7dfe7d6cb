// Filters for text that comes from the service before it reaches a
// terminal: nothing in it may move the cursor, clear the screen, hide
// what follows or reorder what a reader sees.
#pragma once

#include <string>
#include <string_view>

namespace velmor::review {

// Drops every control character (U+0000-U+001F, U+007F-U+009F) but newline
// and tab, and every format character (bidi controls, zero-width
// characters); each byte of invalid UTF-8 becomes U+FFFD.
std::string reviewText(std::string_view s);

// reviewText, then the words joined by single spaces (one line).
std::string reviewLine(std::string_view s);

}  // namespace velmor::review
