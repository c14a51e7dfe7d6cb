// The JSON grammar: the tokenizer token by token, the reader, and the
// re-indenting and compacting built on the tokenizer, which must agree
// with the reader on what is JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_tokens.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  base::JSONTokenizer tokens(text);
  for (;;) {
    auto t = tokens.Next();
    if (!t || t->kind == base::JSONTokenKind::End) break;
  }

  auto parsed = base::Parse(text);
  auto strict = base::Parse(text, {.reject_duplicate_keys = true});
  auto compact = base::Compact(text);
  auto indented = base::Indent(text, ">", "  ");
  // One grammar: what the reader accepts, the token rewriters accept (not
  // the converse: the reader also refuses numbers no double holds), and
  // the compact form reads back as the same value.
  if (strict && !parsed) std::abort();
  if (parsed) {
    if (!compact || !indented) std::abort();
    auto again = base::Parse(*compact);
    if (!again || *again != *parsed) std::abort();
    (void)base::Write(*parsed);
  }
  (void)base::Parse(text, {.allow_trailing_data = true});
  return 0;
}
