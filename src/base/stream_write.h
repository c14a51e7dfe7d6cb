// Writing a command's text to its output stream, with the failure as a
// value: a closed pipe or a full disk must end the command with an error,
// not pass silently.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"

namespace velmor::base {

// Write text and flush. A failed stream gives "write: <errno text>" (EIO
// when the stream leaves errno unset) and is cleared, so that a later
// message still gets its try.
Status WriteAll(std::ostream& out, std::string_view text);

// Flush what was streamed into out: "write output: output failed" when any
// of it did not reach the stream's target.
Status FlushOutput(std::ostream& out);

}  // namespace velmor::base
