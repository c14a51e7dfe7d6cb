#include "agentfiles/toml_decode.h"

namespace velmor::agentfiles {

base::Status ValidateToml(std::string_view) { return base::Fail("toml decoder not built yet"); }
base::Result<TomlStringLookup> LookupTomlString(std::string_view, std::string_view, std::string_view) {
  return base::Fail("toml decoder not built yet");
}

}  // namespace velmor::agentfiles
