/*
 * Decodes outside text one code point at a time, then copies, drops or replaces it, with the
 * filter's flags choosing which.
 */
#include "base/text_filter.h"

#include "base/text.h"

namespace velmor::base {

std::string FilterControls(std::string_view s, ControlFilter filter) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (IsControlOrFormat(r) && !(filter.keep_newline_and_tab && (r == '\n' || r == '\t'))) {
      if (filter.blank) out.push_back(' ');
    } else if (r == 0xFFFD && n == 1 && filter.replace_invalid) {
      // A length of 1 marks a broken byte; a U+FFFD really present in s takes three bytes.
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool HasControlOrFormat(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (IsControlOrFormat(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace velmor::base
