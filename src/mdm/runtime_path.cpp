/*
 * Compares the whole path text with three fixed places, resolving no links.
 */
#include "mdm/runtime_path.h"

namespace velmor::mdm {

bool IsRuntimePath(std::string_view path) {
  return path == kHookRuntime || path == "/Library/VelmorMDM/velmor" || path == "/Library/VelmorMDM/bootstrap-velmor";
}

}  // namespace velmor::mdm
