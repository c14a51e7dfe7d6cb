/*
 * Turns the managed preferences' JSON text into an mdmProfile, or refuses it whole.
 * parseMDMProfile first reads the values with their types, then requires both authorizations, a
 * well-formed key and at least one agent, then normalises the address, e-mail and agents and
 * checks the result. Each refusal gives the same "incomplete" error, so callers cannot tell which
 * value was at fault. readMDMPreferences fetches the text and gives an oversized one that same
 * error.
 */
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/mdm/managed.h"
#include "cmd/mdm/mdm_build_values.h"
#include "ferrowick/client.h"

namespace velmor::cmd {
namespace mdm_profile {
namespace {

// In bytes and inclusive: 16384 pass, 16385 are refused before parsing.
constexpr std::size_t kMaxPreferences = 16384;

// True for empty text; the caller fixes the length.
bool urlSafeBase64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One or more of neither white space nor "@", an "@", and again.
bool emailForm(std::string_view text) {
  // "a@b" passes; "@b", "a@", "a@b@c" and "a b@c" do not.
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(), space);
}

}  // namespace
}  // namespace mdm_profile

// The length is compared first, so the substr below stays in range. Nothing is trimmed: a trailing
// newline makes the text one character too long.
bool mdmCredentialForm(std::string_view text, std::string_view prefix) {
  return text.size() == prefix.size() + 43 && text.starts_with(prefix) &&
         mdm_profile::urlSafeBase64(text.substr(prefix.size()));
}

base::Result<mdmProfile> parseMDMProfile(std::string_view json) {
  const auto incomplete = [] { return base::Fail("managed Velmor profile is incomplete"); };
  if (json.size() > mdm_profile::kMaxPreferences) return incomplete();
  auto doc = base::Parse(json);
  if (!doc || !doc->is_object()) return incomplete();
  // A key present with the wrong type is as bad as a missing one.
  const auto text = [&](const char* key, std::string& out) {
    auto it = doc->find(key);
    // Missing and null leave the default, an empty string or false, which the checks further down
    // refuse.
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto flag = [&](const char* key, bool& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  mdmProfile p;
  bool uploads = false, reviewers = false;
  if (!text("ApiURL", p.apiURL) || !text("EnrollmentKey", p.enrollmentKey) || !text("WorkEmail", p.workEmail) ||
      !flag("AuthorizeReviewUploads", uploads) || !flag("AuthorizeReviewerCommands", reviewers))
    return incomplete();
  if (auto it = doc->find("Agents"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return incomplete();
    for (const auto& agent : *it) {
      if (!agent.is_string()) return incomplete();
      p.agents.push_back(agent.get<std::string>());
    }
  }
  if (!uploads || !reviewers || !mdmCredentialForm(p.enrollmentKey, mdm_build::kEnrollmentKeyPrefix) ||
      p.agents.empty())
    return incomplete();
  p.workEmail = base::ToLower(base::TrimSpace(p.workEmail));
  // Trimmed before the slashes go, since a trailing space would hide them. A value of only slashes
  // ends up empty and is refused below.
  p.apiURL = base::TrimSpace(p.apiURL);
  while (p.apiURL.ends_with('/')) p.apiURL.pop_back();
  if (!mdm_profile::emailForm(p.workEmail) || p.apiURL.empty() || !ferrowick::ValidateAPIURL(p.apiURL))
    return incomplete();
  // Case matters, and one unknown name refuses the whole profile.
  for (const std::string& agent : p.agents) {
    if (agent != "codex" && agent != "claude") return incomplete();
  }
  // unique drops only neighbouring duplicates, so sorting comes first: codex, claude, codex
  // becomes claude, codex.
  std::sort(p.agents.begin(), p.agents.end());
  p.agents.erase(std::unique(p.agents.begin(), p.agents.end()), p.agents.end());
  return p;
}

base::Result<std::string> readMDMPreferences(const mdm::PathCheck& check, const mdm::SystemLayer& layer) {
  auto data = mdm::ReadPreferences(check, layer);
  // Too large is the profile's fault, not the system's.
  if (!data && data.error().Is(base::ErrTooLarge())) return base::Fail("managed Velmor profile is incomplete");
  return data;
}

}  // namespace velmor::cmd
