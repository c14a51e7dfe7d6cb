#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"

namespace velmor::cmd {

// At most limit bytes of in, read in small steps: a hook event is mostly a
// few hundred bytes, and a buffer of the whole limit would cost every hook
// its page faults. A read failure is an error.
base::Result<std::string> readBoundedInput(std::istream& in, std::size_t limit);

}  // namespace velmor::cmd
