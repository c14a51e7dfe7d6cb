#include "agentfiles/toml_string.h"

namespace velmor::agentfiles {

std::string RenderTomlString(std::string_view text) { return "'" + std::string(text) + "'"; }
std::string RenderTomlKey(std::string_view key) { return std::string(key); }

}  // namespace velmor::agentfiles
