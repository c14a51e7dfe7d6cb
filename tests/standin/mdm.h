// Device-management enrolment, POST /v1/auth/mdm/enroll: an enrolment key
// as the bearer buys a CLI credential for the address and installation in
// the body. Until a test sets the answer, every key is refused with 403.
#pragma once

#include <chrono>
#include <string>

#include "standin/server.h"

namespace velmor::standin {

// What the enrolment answers.
struct MDMEnrollment {
  enum class Outcome {
    kIssue,      // 200 with the credential below
    kDeny,       // 403 whatever the key
    kRedirect,   // 302 to another path of the API
    kMalformed,  // 200 with a body that is not JSON
    kExpired,    // 200 with a credential that ended an hour ago
  };
  // The only bearer accepted; another gets 403.
  std::string Key;
  Outcome Answer = Outcome::kIssue;
  // The token and client id issued; expires_at is now plus Lifetime.
  std::string Token;
  std::string ClientID = "0b5e2c9a-4f1d-4c3e-9a7b-2d8f6e1a3c5b";
  std::chrono::seconds Lifetime{3600};
};
void SetMDMEnrollment(StandIn& s, MDMEnrollment e);

void RegisterMDMRoutes(StandIn& s);

}  // namespace velmor::standin
