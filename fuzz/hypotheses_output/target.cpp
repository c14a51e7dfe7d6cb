// A tool response searched for the hypotheses envelope: agent output, so
// the search must end within its depth and length bounds whatever the
// nesting, and what it finds must carry a usable request id and read back
// as itself once written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "hooks/hypotheses.h"
#include "hooks/tool_output_search.h"
#include "watch/records_json.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > hooks::kMaxToolOutputBytes) return 0;
  auto doc = base::Parse(text);
  if (!doc) return 0;
  auto env = hooks::findHypothesesOutput(*doc, 0);
  if (!env) return 0;
  if (env->Request.size() < 16 || env->Request.size() > 128) std::abort();
  auto written = base::Parse(base::Write(base::EncodeValue(*env)));
  if (!written) std::abort();
  hooks::hypothesisEnvelope back;
  if (!base::Decode(*written, back, base::DecodeOptions{.fold_case = false}) || !(back == *env)) std::abort();
  return 0;
}
