#include "installer/npm_file.h"

namespace velmor::installer {

base::Status writeNPMFile(const std::string&, std::string_view, mode_t) { return base::Fail("not yet"); }

}  // namespace velmor::installer
