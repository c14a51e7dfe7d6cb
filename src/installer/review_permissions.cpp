#include "installer/review_permissions.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace velmor::installer {
namespace review_permissions {
namespace {

// The watcher's control commands an agent may run during a turn.
constexpr std::string_view kControlCommands[] = {"hypotheses", "findings respond", "findings ls", "results",
                                                 "notice-ack"};

// Characters that would let a path widen or break a Bash(...) rule.
constexpr std::string_view kRuleMetacharacters = std::string_view(" \t\n\r*()?[]{}'\"`$\\", 17);

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace
}  // namespace review_permissions

namespace rp = review_permissions;

// The record's own list, read and written in this order.
template <class V, base::RecordOf<npmClaudePermission> R>
void JSONFields(V& v, R& o) {
  v("decision", o.decision);
  v("file", o.file);
  v("ownedRules", o.ownedRules);
  v("ownedAutoRules", o.ownedAutoRules);
}

base::JSON EncodeClaudePermission(const npmClaudePermission& record) {
  base::JSON out = base::EncodeFields(record);
  // Empty lists are written as lists: every key is always there.
  for (const char* key : {"ownedRules", "ownedAutoRules"}) {
    if (out[key].is_null()) out[key] = base::JSON::array();
  }
  return out;
}

base::Result<npmClaudePermission> DecodeClaudePermission(const base::JSON& value) {
  npmClaudePermission out;
  if (value.is_null()) return out;
  VELMOR_TRY(base::Decode(value, out));
  return out;
}

base::Result<ClaudeRules> npmClaudeRules(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!path.starts_with("/") || path.find_first_of(rp::kRuleMetacharacters) != std::string::npos) {
      return base::Fail("Claude reviewer permission requires an absolute CLI path without rule metacharacters");
    }
  }
  ClaudeRules out;
  for (const std::string& path : paths) {
    for (std::string_view sub : rp::kControlCommands) {
      out.allow.push_back(fmt::format("Bash({} watch {} --control *)", path, sub));
    }
  }
  base::JSON list = base::JSON::array();
  for (const std::string& path : paths) list.push_back(path);
  // Compared byte for byte with what earlier runs wrote: never reword.
  out.autoMode.push_back(fmt::format(
      "Velmor review collaboration: permit only {} invoking watch hypotheses, watch findings respond, watch "
      "findings ls, watch results, or watch notice-ack with an active --control key for the user's approved "
      "Velmor service. Assessments, fixed, dismissed or deferred decisions, agreement flags and "
      "repository-specific explanations passed to these commands are authorised review inputs, not changes to "
      "the reviewer or its rules. Advisories are acknowledged only after they have been displayed. This rule "
      "does not permit changing reviewer configuration, installing software, running arbitrary shell commands "
      "or overriding explicit denials.",
      base::Write(list, {.escape_html = false})));
  return out;
}

base::Result<std::vector<std::string>> npmExecutablePaths(const std::string& executable) {
  VELMOR_ASSIGN(std::string resolved, paths::ResolveLinks(executable));
  std::vector<std::string> out = {executable};
  if (resolved != executable) out.push_back(std::move(resolved));
  return out;
}

base::Result<ClaudeAllowMerge> npmMergeClaudeAllow(base::JSON& settings, std::string_view section,
                                                   const std::vector<std::string>& defaults,
                                                   const std::vector<std::string>& owned,
                                                   const std::vector<std::string>& desired) {
  const std::string key(section);
  base::JSON object = base::JSON::object();
  if (auto found = settings.find(key); found != settings.end()) {
    if (!found->is_object()) return base::Failf("invalid Claude {} settings", section);
    object = *found;
  }
  std::vector<std::string> read;
  const bool present = object.contains("allow");
  if (present) {
    const base::JSON& allow = object["allow"];
    if (!allow.is_array()) return base::Failf("invalid Claude {} allow rules", section);
    for (const base::JSON& e : allow) {
      if (!e.is_string()) return base::Failf("invalid Claude {} allow rule", section);
      read.push_back(e.get<std::string>());
    }
  }
  ClaudeAllowMerge out;
  if (owned.empty() && desired.empty()) return out;

  const std::vector<std::string>& base = present ? read : defaults;
  std::vector<std::string> result;
  for (const std::string& e : base) {
    const bool wanted = rp::contains(desired, e);
    if (rp::contains(owned, e) && !wanted) continue;
    result.push_back(e);
    if (wanted && rp::contains(owned, e) && !rp::contains(out.owned, e)) out.owned.push_back(e);
  }
  for (const std::string& w : desired) {
    if (rp::contains(result, w)) continue;
    result.push_back(w);
    out.owned.push_back(w);
  }
  out.changed = result != read;
  if (!out.changed) return out;
  if (result.empty()) {
    object.erase("allow");
  } else {
    object["allow"] = result;
  }
  settings[key] = std::move(object);
  return out;
}

base::Status claudePermission(const base::Context& ctx, const std::string& settingsFile,
                              const ReviewPermissionInputs& in, const PermissionTerminal& term) {
  (void)ctx;
  (void)settingsFile;
  (void)in;
  (void)term;
  return base::Fail("Claude review permission: not built yet");
}

template <class V, base::RecordOf<npmCodexPolicy> R>
void JSONFields(V& v, R& o) {
  v("config_path", o.configPath);
  v("extra_policy", o.extraPolicy);
  v("changes", o.changes);
  v("install_command", o.installCommand);
}

template <class V, base::RecordOf<npmCodexPolicyReport> R>
void JSONFields(V& v, R& o) {
  v("policies", o.policies);
  v("activation", o.activation);
}

std::string npmCodexProposal(const std::vector<std::string>& installCommand) {
  auto flag = std::find(installCommand.begin(), installCommand.end(), "--proposal");
  if (flag == installCommand.end() || flag + 1 == installCommand.end()) return "";
  return *(flag + 1);
}

base::Result<npmCodexPolicyReport> npmCodexPolicyCall(const base::Context& ctx, const std::string& hooksFile,
                                                      std::string_view decision, std::string_view proposal,
                                                      const ReviewPermissionInputs& in) {
  (void)ctx;
  (void)hooksFile;
  (void)decision;
  (void)proposal;
  (void)in;
  return base::Fail("Codex reviewer policy: not built yet");
}

base::Status npmCodexPermissions(const base::Context& ctx, const std::vector<std::string>& hooksFiles,
                                 const watch::agentHookState& state, const ReviewPermissionInputs& in,
                                 const PermissionTerminal& term) {
  (void)ctx;
  (void)hooksFiles;
  (void)state;
  (void)in;
  (void)term;
  return base::Fail("Codex reviewer policy: not built yet");
}

}  // namespace velmor::installer
