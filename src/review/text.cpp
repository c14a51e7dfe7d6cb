#include "review/text.h"

#include "base/text.h"

namespace velmor::review {

std::string reviewText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    bool control = base::IsControlOrFormat(r);
    if (!control || r == '\n' || r == '\t') {
      if (r == 0xFFFD && n == 1) {
        base::AppendRune(out, 0xFFFD);
      } else {
        out.append(s.substr(0, n));
      }
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string reviewLine(std::string_view s) { return base::Join(base::Fields(reviewText(s)), " "); }

}  // namespace velmor::review
