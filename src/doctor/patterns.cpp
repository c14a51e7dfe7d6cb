#include "doctor/patterns.h"

#include <string>

#include "base/build_config.h"

namespace velmor::doctor {
namespace patterns_detail {

// The anonymous review token with or without the product word in front
// of its prefix ("velmor_anon_" and "anon_").
std::string anonymousForm() {
  std::string prefix = build::kAnonymousTokenPrefix;
  std::string product;
  if (auto cut = prefix.find('_'); cut != std::string::npos && cut + 1 < prefix.size()) {
    product = prefix.substr(0, cut + 1);
    prefix = prefix.substr(cut + 1);
  }
  std::string form = "(?:" + RE2::QuoteMeta(product) + ")?" + RE2::QuoteMeta(prefix);
  return form + "[A-Za-z0-9_-]{16,}";
}

std::string tokenPattern() {
  return "(?i)\\b(?:"
         "(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]+"
         "|github_pat_[A-Za-z0-9_]+"
         "|velmor_(?:cli|svc)_[A-Za-z0-9_-]+"
         "|" + anonymousForm() +
         "|bearer\\s+\\S+"
         "|eyJ[A-Za-z0-9_.-]{20,}"
         ")";
}

}  // namespace patterns_detail

const Patterns& patterns() {
  static const Patterns compiled{
      .homeUser = RE2("/(?:Users|home)/[^/\\s\"']+"),
      .url = RE2("(?i)https?://[^\\s<>\"']+"),
      .token = RE2(patterns_detail::tokenPattern()),
      .agentCodex = RE2("--agent[\\\\\\s\"']+codex"),
      .agentClaude = RE2("--agent[\\\\\\s\"']+claude"),
  };
  return compiled;
}

}  // namespace velmor::doctor
