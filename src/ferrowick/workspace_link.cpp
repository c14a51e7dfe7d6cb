/*
 * Passes a link on only when its path has one of two page shapes and its origin is acceptable;
 * otherwise the result is an empty string. Both URLs are parsed first, then the path is matched
 * and its decoded segments checked, then scheme and host are compared.
 */
#include "ferrowick/workspace_link.h"

#include <re2/re2.h>

#include "base/text.h"
#include "base/url.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

namespace {

const RE2& quickReviewPathPattern() {
  static const RE2 re("^/scrutin/[a-z0-9][a-z0-9_.~-]*/[a-z0-9][a-z0-9_.~-]*/[a-f0-9]{64}$");
  return re;
}

const RE2& reviewPathPattern() {
  // A number may not start with zero: 12 matches, 0 and 012 do not.
  static const RE2 re("^/review/[^/]+/[^/]+/[^/]+/([1-9][0-9]*|(branch|commit|snapshot)/[^/]+)$");
  return re;
}

// Segments are checked decoded, so an escaped "." or line break is seen
// for what it is.
bool safeSegments(std::string_view path) {
  size_t start = 0;
  // With <= the empty segment after a final slash is visited too; start then passes the size and
  // ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.find_first_of("\\\r\n") != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Only the exact name "localhost" counts here, or a loopback address.
bool localDevelopmentHost(const base::URL& u) {
  std::string host = u.Hostname();
  if (host == "localhost") return true;
  // Other spellings such as LOCALHOST are turned away before the loopback check can accept them.
  return !base::EqualFold(host, "localhost") && isLoopbackHost(host);
}

}  // namespace

std::string WorkspaceLink(std::string_view apiBaseURL, std::string_view reviewURL) {
  auto review = base::ParseURL(reviewURL);
  auto app = base::ParseURL(appBaseURL(apiBaseURL));
  if (!review || !app || review->User.has_value()) return "";

  // The second pattern sees the escaped path, where an escaped slash cannot split a segment.
  bool pageMatch = RE2::FullMatch(review->Path, quickReviewPathPattern()) ||
                   RE2::FullMatch(review->EscapedPath(), reviewPathPattern());
  if (!pageMatch || !safeSegments(review->Path)) return "";

  bool sameOrigin = review->Scheme == app->Scheme && review->Host == app->Host;
  // Here the host is free, but the path checks above still hold.
  bool devLink = localDevelopmentHost(*app) && review->Scheme == "https" && !review->Host.empty();
  if (!sameOrigin && !devLink) return "";
  return review->String();
}

}  // namespace velmor::ferrowick
