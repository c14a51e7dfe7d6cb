// Codex's config.toml as the reviewer policy reads and patches it. The
// input is the file, then after a NUL the value to write, then after
// another NUL the key of auto_review to write it to ("extra_policy" when
// absent). A file the reader accepts and the patch changes must read back
// the value written, and every byte of the file outside the replaced
// value token (or, when the key was absent, all of it) must stay as it
// was.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agentfiles/toml_decode.h"
#include "agentfiles/toml_scan.h"
#include "base/text.h"
#include "common/scratch.h"
#include "managed/codex_policy.h"

using namespace velmor;

namespace {

// The value token of auto_review.<key> where the patch would replace it,
// found the way Codex's tables nest: a [auto_review] header, or a dotted
// key below the root or another table.
std::optional<agentfiles::TomlSpan> valueToken(std::string_view config, std::string_view key) {
  auto exprs = agentfiles::ScanTomlAll(config);
  if (!exprs) return std::nullopt;
  const std::string wanted = "auto_review." + std::string(key);
  std::string table;
  for (const auto& e : *exprs) {
    if (e.kind != agentfiles::TomlExprKind::kKeyValue) {
      table = agentfiles::JoinTomlKey(e.key);
      continue;
    }
    const std::string name = agentfiles::JoinTomlKey(e.key);
    if ((table.empty() ? name : table + "." + name) == wanted) return e.value_span;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [config, rest] = fuzz::splitNUL(in);
  auto [value, key] = fuzz::splitNUL(rest);
  if (key.empty()) key = "extra_policy";

  (void)agentfiles::ScanTomlAll(config);
  (void)agentfiles::DecodeTomlJSON(config);
  const auto current = managed::CodexAutoReviewString(config, key);
  if (auto policy = managed::CodexExtraPolicy(config)) {
    (void)managed::RemoveCodexPolicyBlocks(*policy, [](const managed::CodexPolicyScope&, std::string_view) {
      return true;
    });
  }
  (void)managed::DecodeCodexScope(config);

  // The policy and template writers only ever write UTF-8 text.
  if (!base::ValidUTF8(value)) return 0;
  auto patched = managed::PatchCodexAutoReviewString(config, key, value);
  if (!patched || !current) return 0;
  auto back = managed::CodexAutoReviewString(*patched, key);
  if (!back || *back != value) std::abort();

  const std::string_view out = *patched;
  if (auto token = valueToken(config, key)) {
    if (!out.starts_with(config.substr(0, token->begin)) || !out.ends_with(config.substr(token->end))) std::abort();
  } else {
    // Nothing replaced: the file's bytes all come through, in order, with
    // the new line or table inserted at one place.
    std::size_t prefix = 0;
    while (prefix < config.size() && prefix < out.size() && config[prefix] == out[prefix]) ++prefix;
    if (!out.ends_with(config.substr(prefix))) std::abort();
  }
  return 0;
}
