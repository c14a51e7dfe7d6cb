#include "agentfiles/toml_scan.h"

namespace velmor::agentfiles {

base::Status ScanToml(std::string_view, const std::function<bool(const TomlExpr&)>&) {
  return base::Fail("toml scanner not built yet");
}

base::Result<std::vector<TomlExpr>> ScanTomlAll(std::string_view text) {
  std::vector<TomlExpr> out;
  auto st = ScanToml(text, [&](const TomlExpr& e) {
    out.push_back(e);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

std::string JoinTomlKey(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace velmor::agentfiles
