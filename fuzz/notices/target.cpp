// Service notices as they arrive in a response header (base64 of the
// envelope, the input as it is) and as an envelope's JSON (the input
// decoded directly), then validated and rendered for a terminal, for
// Markdown and for an agent.
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "ferrowick/notice_render.h"
#include "ferrowick/notices.h"

using namespace velmor;

namespace {

void render(const ferrowick::NoticeEnvelope& env) {
  // A fixed clock, so that an input does the same every run.
  const base::Time now = base::Time::Unix(1'700'000'000);
  for (const auto& n : ferrowick::ValidNotices(env.NoticeSchema, env.Notices, now)) {
    (void)ferrowick::AdvisoryTerminal(n);
    (void)ferrowick::AdvisoryMarkdown(n);
    (void)ferrowick::FormatNoticeForAgent(n);
    (void)ferrowick::noticeDeliveryKey(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = ferrowick::DecodeNoticeHeader(text)) render(*env);
  if (auto env = ferrowick::DecodeNoticeEnvelope(text)) render(*env);
  return 0;
}
