// Rendering of TOML strings and keys on one line, as a value written into
// a foreign configuration file.
#pragma once

#include <string>
#include <string_view>

namespace velmor::agentfiles {

// A literal string in single quotes when the text has no apostrophe, no
// carriage return, no line break and no other control character;
// otherwise a basic string in double quotes with escapes (\b \t \n \f \r
// \" \\ and \uXXXX for the other controls and DEL). Either way one line.
std::string RenderTomlString(std::string_view text);

// A key as written before "=": bare when it is made only of ASCII letters,
// digits, "-" and "_", else a basic string.
std::string RenderTomlKey(std::string_view key);

}  // namespace velmor::agentfiles
