// Hook events as agents send them: the event decoder, with its raw tool
// input and response, must read back what it writes, and the mutation
// test over the decoded event must end within its budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "hooks/handler.h"
#include "hooks/hook_input.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = hooks::decodeHookInput(text);
  if (!in) return 0;
  // Raw members are whole JSON values as written.
  for (const std::string* raw : {&in->Input, &in->ToolResponse}) {
    if (!raw->empty() && !base::Parse(*raw)) std::abort();
  }
  auto again = hooks::decodeHookInput(hooks::encodeHookInput(*in));
  if (!again || !(*again == *in)) std::abort();
  (void)hooks::mutates(base::Context::Background(), *in);
  (void)hooks::agentName({in->Tool});
  return 0;
}
