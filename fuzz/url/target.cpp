// URL parsing: absolute URLs, request targets, queries and escapes. What
// parses must write a form that parses to the same form again, and every
// escape must unescape to its input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = base::ParseURL(text)) {
    const std::string once = u->String();
    (void)u->EscapedPath();
    (void)u->Hostname();
    (void)u->Redacted();
    if (auto q = u->Query(); !q.empty()) (void)base::EncodeQuery(q);
    auto again = base::ParseURL(once);
    if (!again || again->String() != once) std::abort();
  }
  if (auto u = base::ParseRequestURI(text)) (void)u->String();
  if (auto q = base::ParseQuery(text)) {
    auto back = base::ParseQuery(base::EncodeQuery(*q));
    if (!back || *back != *q) std::abort();
  }
  (void)base::QueryUnescape(text);
  (void)base::PathUnescape(text);
  auto query = base::QueryUnescape(base::QueryEscape(text));
  auto path = base::PathUnescape(base::PathEscape(text));
  if (!query || *query != text || !path || *path != text) std::abort();
  return 0;
}
