// One word of a POSIX shell command line, for lines that people or agents
// paste into a shell and hook settings that a shell runs.
#pragma once

#include <string>
#include <string_view>

namespace velmor::base {

// s in single quotes, each single quote inside closed, written as a
// double-quoted one and reopened ('"'"'): the shell reads back exactly s,
// whatever bytes it holds.
std::string ShellWord(std::string_view s);

}  // namespace velmor::base
