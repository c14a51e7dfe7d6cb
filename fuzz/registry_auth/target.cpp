// The registry's side of bearer authentication: the challenge of a
// WWW-Authenticate value (the input's first line) with the token request
// it leads to, and the token answer (the rest of the input).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "oci/auth.h"
#include "oci/token_cache.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view header = text.substr(0, nl);
  std::string_view answer = nl == text.npos ? std::string_view() : text.substr(nl + 1);

  (void)oci::parseAuthParams(header);
  if (auto ch = oci::parseBearerChallenge(header)) {
    (void)oci::tokenRequestURL(ch->Realm, ch->Service, ch->Scope, "repository:a/b:pull", true);
    (void)oci::tokenRequestURL(ch->Realm, ch->Service, ch->Scope, "", false);
  }
  // A fixed clock, so that an input does the same every run.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  if (auto token = oci::decodeTokenAnswer(answer, now)) {
    (void)oci::usableBearerToken(token->Value, token->ExpiresAt, now);
  }
  return 0;
}
