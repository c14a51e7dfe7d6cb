#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "doctor/report_inputs.h"
#include "doctor/doctor.h"
#include "doctor/patterns.h"

namespace velmor::doctor {
namespace redact {

constexpr int kMaxDepth = 12;
constexpr std::size_t kMaxElements = 200;
constexpr std::size_t kMaxRunes = 2048;

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  if (at == 0) return;
  out.append(s, at);
  s = std::move(out);
}

// Every match of re in s replaced by what rewrite makes of it.
template <class Rewrite>
void replaceMatches(std::string& s, const RE2& re, Rewrite rewrite) {
  const re2::StringPiece whole(s.data(), s.size());
  std::string out;
  std::size_t at = 0;
  re2::StringPiece match;
  while (at < s.size() && re.Match(whole, at, s.size(), RE2::UNANCHORED, &match, 1) && !match.empty()) {
    std::size_t start = static_cast<std::size_t>(match.data() - s.data());
    out.append(s, at, start - at);
    out.append(rewrite(std::string_view(match.data(), match.size())));
    at = start + match.size();
  }
  if (out.empty() && at == 0) return;
  out.append(s, at);
  s = std::move(out);
}

// Scheme, host name and path: user information, port, query and fragment
// go.
std::string reducedURL(std::string_view raw) {
  auto parsed = base::ParseURL(raw);
  if (!parsed) return "[REDACTED URL]";
  return parsed->Scheme + "://" + parsed->Hostname() + parsed->EscapedPath();
}

std::string cutRunes(std::string s) {
  if (s.size() <= kMaxRunes) return s;
  std::size_t at = 0;
  for (std::size_t n = 0; n < kMaxRunes && at < s.size(); ++n) {
    at += base::DecodeRune(std::string_view(s).substr(at)).second;
  }
  s.resize(at);
  return s;
}

}  // namespace redact

std::string RedactText(std::string_view text, const std::string& root, const std::string& home) {
  const Patterns& p = patterns();
  std::string s(text);
  redact::replaceAll(s, root, "$REPO");
  redact::replaceAll(s, home, "$HOME");
  redact::replaceMatches(s, p.homeUser, [](std::string_view) { return std::string("/<home-user>"); });
  redact::replaceMatches(s, p.url, redact::reducedURL);
  redact::replaceMatches(s, p.token, [](std::string_view) { return std::string("[REDACTED]"); });
  return redact::cutRunes(std::move(s));
}

base::JSON clean(const base::JSON& value, int depth, const std::string& root, const std::string& home) {
  if (depth > redact::kMaxDepth) return nullptr;
  if (value.is_object()) {
    base::JSON out = base::JSON::object();
    for (const auto& [key, member] : value.items()) {
      out[RedactText(key, root, home)] = clean(member, depth + 1, root, home);
    }
    return out;
  }
  if (value.is_array()) {
    base::JSON out = base::JSON::array();
    std::size_t n = 0;
    for (const auto& element : value) {
      if (n++ == redact::kMaxElements) break;
      out.push_back(clean(element, depth + 1, root, home));
    }
    return out;
  }
  if (value.is_string()) return RedactText(value.get_ref<const std::string&>(), root, home);
  return value;
}

}  // namespace velmor::doctor
