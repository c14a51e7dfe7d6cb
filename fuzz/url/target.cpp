// URL parsing: absolute URLs, request targets, queries and escapes.
#include <cstdint>
#include <string_view>

#include "base/url.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = base::ParseURL(text)) {
    (void)u->String();
    (void)u->EscapedPath();
    (void)u->Hostname();
    if (auto q = u->Query(); !q.empty()) (void)base::EncodeQuery(q);
  }
  if (auto u = base::ParseRequestURI(text)) (void)u->String();
  if (auto q = base::ParseQuery(text)) (void)base::EncodeQuery(*q);
  (void)base::QueryUnescape(text);
  (void)base::PathUnescape(text);
  (void)base::QueryEscape(text);
  (void)base::PathEscape(text);
  return 0;
}
