/*
 * Serves the enrolment route from one answer that a test sets ahead of time. SetMDMEnrollment and
 * the handler meet in the mdmState kept by the StandIn, under its mutex. The handler checks the
 * bearer first, then the body, and only then picks the reply, so a bad body sent with a wrong key
 * still gets 403.
 */
#include "standin/mdm.h"

#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "standin/families.h"
#include "standin/replies.h"

namespace velmor::standin {
namespace mdm_family {
namespace {

struct mdmState {
  std::mutex mu;
  bool set = false;
  MDMEnrollment enrollment;
};

Reply enroll(StandIn& s, const RecordedRequest& req) {
  auto st = s.State<mdmState>();
  // Held until return, because e refers into the guarded state.
  std::lock_guard lk(st->mu);
  const MDMEnrollment& e = st->enrollment;
  if (!st->set || req.BearerToken() != e.Key || e.Answer == MDMEnrollment::Outcome::kDeny)
    return ErrorReply(403, "enrollment_denied");
  Reply fail;
  auto body = CheckedBody(req,
                          {{"agents", Kind::kList, true},
                           {"email", Kind::kText, true},
                           {"installation_id", Kind::kText, true}},
                          &fail);
  if (!body) return fail;
  switch (e.Answer) {
    case MDMEnrollment::Outcome::kRedirect: return Reply::Redirect(s.BaseURL() + "/v1/auth/mdm/elsewhere");
    case MDMEnrollment::Outcome::kMalformed: return Reply::JSON(200, R"({"token":)");
    default: break;
  }
  // For kExpired the offset is minus 3600 seconds, so at 12:00 expires_at reads 11:00; token and
  // client id are filled as usual.
  auto lifetime = e.Answer == MDMEnrollment::Outcome::kExpired ? -std::chrono::seconds(3600) : e.Lifetime;
  base::JSON answer = base::JSON::object();
  answer["token"] = e.Token;
  answer["client_id"] = e.ClientID;
  answer["expires_at"] = base::FormatRFC3339(base::Time::FromSys(std::chrono::system_clock::now()).Add(lifetime).UTC());
  return JSONReply(200, answer);
}

}  // namespace
}  // namespace mdm_family

void SetMDMEnrollment(StandIn& s, MDMEnrollment e) {
  auto st = s.State<mdm_family::mdmState>();
  std::lock_guard lk(st->mu);
  st->enrollment = std::move(e);
  st->set = true;
}

void RegisterMDMRoutes(StandIn& s) {
  s.Handle("POST", "/v1/auth/mdm/enroll", [&s](const RecordedRequest& req) { return mdm_family::enroll(s, req); });
}

}  // namespace velmor::standin
