// A tool response searched for the responses envelope: agent output, so
// the search must end within its bounds, and a payload found must be one
// JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "hooks/lead_responses.h"
#include "hooks/tool_output_search.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > hooks::kMaxToolOutputBytes) return 0;
  auto doc = base::Parse(text);
  if (!doc) return 0;
  auto payload = hooks::responsePayload(*doc, 0);
  if (payload && !base::Parse(*payload)) std::abort();
  return 0;
}
