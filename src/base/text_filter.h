// Outside text on its way to a terminal or a log: every control (C0, DEL,
// C1) and format character (IsControlOrFormat) removed or blanked, so that
// nothing in it moves the cursor, clears the screen, forges a line, hides
// what follows or reorders what a reader sees. Each caller chooses what
// such a character becomes and what becomes of invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velmor::base {

struct ControlFilter {
  // A control or format character becomes a space; otherwise it goes.
  bool blank = false;
  // Newline and tab stay (multi-line text); otherwise they are controls
  // like any other.
  bool keep_newline_and_tab = false;
  // Each byte of invalid UTF-8 becomes U+FFFD; otherwise it stays as it
  // is.
  bool replace_invalid = true;
};

// s with its control and format characters handled as filter says;
// everything else is copied byte for byte.
std::string FilterControls(std::string_view s, ControlFilter filter);

// Whether s holds a control or format character.
bool HasControlOrFormat(std::string_view s);

}  // namespace velmor::base
