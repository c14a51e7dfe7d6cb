/*
 * Fetches the current notices, filters them with ValidNotices against the present time, and gives
 * the same filtered list to ReceiveNotices and to the caller. Each earlier failure returns at
 * once, so ReceiveNotices runs only after a complete decode.
 */
#include "ferrowick/notice_check.h"

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "ferrowick/notices_json.h"
#include "ferrowick/response_error.h"

namespace velmor::ferrowick {

base::Result<NoticeEnvelope> CheckNotices(const Client& c, const base::Context& ctx) {
  VELMOR_TRY(validateBaseURL(c.BaseURL));
  // Notices are the same for everyone: the login stays out of this call.
  VELMOR_ASSIGN(Response resp, c.Do(ctx, c.newRequest("GET", "/v1/cli/notices", "")));
  // A 204 is an error as well, since only a 200 goes on to decoding.
  if (resp.StatusCode != 200) return base::Fail(responseError(resp, ""));
  VELMOR_ASSIGN(JSONValue answer, decodeLimited(resp));
  NoticeEnvelope env;
  VELMOR_TRY(base::Decode(answer, env));
  env.Notices = ValidNotices(env.NoticeSchema, env.Notices, base::Time::FromSys(std::chrono::system_clock::now()));
  ReceiveNotices(ctx, env.NoticeSchema, env.Notices, "");
  return env;
}

}  // namespace velmor::ferrowick
