/*
 * Rebuilds text rune by rune, advancing by the decoded length; reviewLine filters first and then
 * splits on whitespace, so "a\tb\n c" becomes "a b c".
 */
#include "cmd/review_text.h"

#include "base/text.h"

namespace velmor::cmd {

std::string reviewText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    const bool control = r <= 0x1F || (r >= 0x7F && r <= 0x9F);
    if (!control || r == '\n' || r == '\t') base::AppendRune(out, r);
    s.remove_prefix(n);
  }
  return out;
}

std::string reviewLine(std::string_view s) { return base::Join(base::Fields(reviewText(s)), " "); }

}  // namespace velmor::cmd
