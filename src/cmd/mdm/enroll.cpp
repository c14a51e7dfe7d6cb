/*
 * Enrols a manager home with the managed service and keeps the resulting credential on disk. Under
 * one lock, enrollMDM first ties the home to a service and an address, returns early if the stored
 * credential still holds, and otherwise makes a single POST with the enrollment key. The answer is
 * split over two files that share a client id: credentials/config.json holds the token, state.json
 * what it was granted for. The next run compares them with each other and with the preferences to
 * decide whether to ask again.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "cmd/mdm/managed.h"
#include "cmd/mdm/mdm_build_values.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "http/http.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::cmd {
namespace mdm_enroll {
namespace {

using namespace std::chrono_literals;

// 16 KiB, set as the limit for the answer's body.
constexpr std::size_t kMaxAnswerBytes = 16384;
constexpr auto kExchangeLimit = 12s;
// A credential closer to its end than this is renewed.
constexpr auto kRenewBefore = 10min;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The members of a JSON object read as text; anything else is "".
std::string textOf(const base::JSON& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing file is IsNotExist; anything but an object is an error.
base::Result<base::JSON> readObject(const std::string& path) {
  base::JSON doc;
  // The error is passed on unchanged, so that checkAssignment can tell a missing file from a
  // damaged one.
  VELMOR_TRY(watch::Read(path, doc));
  if (!doc.is_object()) return base::Failf("{}: not a JSON object", path);
  return doc;
}

// The expiry stays the text the service sent; it is parsed where it is compared and stored as it
// came.
struct credential {
  std::string token;
  std::string clientID;
  std::string expiresAt;
};

// Strictly more than ten minutes must be left: at 12:00 a credential that ends at 12:10 is
// renewed, one that ends at 12:11 is kept. A text that does not parse falls back to a default time
// instead of an error.
bool stillValid(const credential& c, const base::Time& start) {
  auto expires = base::ParseRFC3339(c.expiresAt);
  base::Time at = expires ? *expires : base::Time();
  return at > start.Add(kRenewBefore);
}

// Whether the stored state and credential still stand for these
// preferences long enough that nothing needs to be asked.
bool fastPath(const std::string& home, const base::Time& start, const mdmEnrollment& in) {
  // Nothing here is an error: a missing or damaged file only means that a new credential is
  // requested.
  auto state = readObject(paths::Join({home, "state.json"}));
  auto config = readObject(paths::Join({home, "credentials", "config.json"}));
  if (!state || !config) return false;
  const auto auths = config->find("auths");
  if (auths == config->end() || !auths->is_object()) return false;
  const auto stored = auths->find(ferrowick::AuthKey(in.apiURL, "default"));
  if (stored == auths->end()) return false;
  credential c{textOf(*stored, "token"), textOf(*stored, "client_id"), textOf(*stored, "expires_at")};
  const auto managed = state->find("managed");
  if (managed == state->end() || !managed->is_object()) return false;
  std::vector<std::string> agents;
  if (auto a = managed->find("agents"); a != managed->end() && a->is_array()) {
    // A member that is not text becomes a marker instead of being skipped. Skipping it could make
    // a damaged list equal to the wanted one.
    for (const auto& v : *a) agents.push_back(v.is_string() ? v.get<std::string>() : std::string("\x01"));
  }
  const std::string clientID = textOf(*managed, "client_id");
  // The lists must match in order too, so reordered agents cause a new request. The client id has
  // to be the same in both files: this finds a credential that was written without its state.
  return textOf(*managed, "api") == in.apiURL && textOf(*managed, "email") == in.workEmail && agents == in.agents &&
         isMDMUUID(clientID) && clientID == c.clientID &&
         mdmCredentialForm(c.token, mdm_build::kAccessTokenPrefix) && stillValid(c, start);
}

// The record tying the home to one service and one address.
base::Status checkAssignment(const std::string& home, const mdmEnrollment& in) {
  const std::string path = paths::Join({home, "installation.json"});
  auto record = readObject(path);
  if (!record) {
    // Only a missing record is created. Any other failure stops, since a new record would give the
    // home a new installation id.
    if (!base::IsNotExist(record.error())) return base::Fail(record.error());
    VELMOR_ASSIGN(std::string id, newMDMUUID());
    base::JSON fresh = base::JSON::object();
    fresh["id"] = id;
    fresh["api"] = in.apiURL;
    fresh["email"] = in.workEmail;
    VELMOR_TRY(watch::Write(path, fresh));
    // The fresh record passes the same check as a stored one. A mismatch is refused and the record
    // is left as it is, so a home never moves to another service or address by itself.
    record = std::move(fresh);
  }
  if (!isMDMUUID(textOf(*record, "id")) || textOf(*record, "api") != in.apiURL ||
      textOf(*record, "email") != in.workEmail)
    return base::Fail("managed assignment changed");
  return base::Ok();
}

// Sends the enrollment key once and returns the credential only after its form and expiry were
// checked; storing it is left to enrollMDM.
base::Result<credential> requestCredential(const base::Context& ctx, const base::Time& start,
                                           const std::string& installationID, const mdmEnrollment& in) {
  // The service headers as every API call carries them; no retry (the
  // request is not repeatable) and no redirect: a redirect is the answer.
  auto transport = std::make_shared<ferrowick::noticeTransport>(http::NewNetworkTransport({}), in.apiURL);
  http::Client client(transport, {.Timeout = kExchangeLimit});
  base::JSON body = base::JSON::object();
  body["agents"] = in.agents;
  body["email"] = in.workEmail;
  body["installation_id"] = installationID;
  http::Request req;
  req.Method = "POST";
  req.URL = in.apiURL + "/v1/auth/mdm/enroll";
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Authorization", "Bearer " + in.enrollmentKey);
  req.Body = base::Write(body);
  req.MaxBodyBytes = kMaxAnswerBytes;
  VELMOR_ASSIGN(http::Response resp, client.Do(ctx, std::move(req)));
  // Taken out before the general check because runMDM recognizes this error and reports a denial
  // with its own message.
  if (resp.StatusCode == 403) return base::Fail(errMDMEnrollmentDenied());
  // As redirects are not followed, a 302 ends here as a failure too.
  if (resp.StatusCode < 200 || resp.StatusCode > 299)
    return base::Failf("managed enrollment service returned HTTP {}", resp.StatusCode);
  VELMOR_ASSIGN(base::JSON answer, base::Parse(resp.Body));
  if (!answer.is_object()) return base::Fail("invalid managed enrollment credential");
  credential c{textOf(answer, "token"), textOf(answer, "client_id"), textOf(answer, "expires_at")};
  auto expires = base::ParseRFC3339(c.expiresAt);
  // Members that were missing or not text arrive as "" and are refused here. The expiry only has
  // to lie after the start: a credential with five minutes left is accepted now and renewed on the
  // next run.
  if (!mdmCredentialForm(c.token, mdm_build::kAccessTokenPrefix) || !isMDMUUID(c.clientID) || !expires ||
      !(*expires > start))
    return base::Fail("invalid managed enrollment credential");
  return c;
}

}  // namespace
}  // namespace mdm_enroll

// One shared object, so that callers can recognize the denial with Is instead of comparing texts.
const base::Error& errMDMEnrollmentDenied() {
  static const base::Error e = base::Error::Sentinel("managed Velmor enrollment denied");
  return e;
}

// Checks the form only: 32 hex digits in either case and 4 dashes, 36 characters. The version and
// variant digits are not looked at.
bool isMDMUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !mdm_enroll::hex(text[i])) return false;
  }
  return true;
}

// Sixteen random bytes with the version 4 marks set: in byte 6 the high half becomes 4 (0xAB turns
// into 0x4B), in byte 8 the top two bits become 10 (0xFF turns into 0xBF). The 32 hex digits are
// then cut 8-4-4-4-12.
base::Result<std::string> newMDMUUID() {
  VELMOR_ASSIGN(std::string b, base::RandomBytes(16));
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = base::HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// `now` serves as the start for both expiry checks and as the approval time, so one run judges
// everything by the same moment.
base::Status enrollMDM(const base::Context& ctx, const std::string& managerHome, const base::Time& now,
                       const mdmEnrollment& in) {
  namespace me = mdm_enroll;
  VELMOR_TRY(base::MkdirAll(managerHome, 0700));
  // Waiting, but only as long as the command lives: a hook the agent
  // stopped leaves no waiter behind.
  VELMOR_ASSIGN(publock::Lock lock, publock::Acquire(ctx, managerHome, "enrollment"));
  // Before the fast path and any request: with a changed address the fast path would just say no,
  // and the home would be enrolled again instead of refused.
  VELMOR_TRY(me::checkAssignment(managerHome, in));
  if (me::fastPath(managerHome, now, in)) return lock.Close();
  // Exists by now, since checkAssignment wrote it if it was missing; its id tells the service
  // which installation asks.
  auto record = me::readObject(paths::Join({managerHome, "installation.json"}));
  if (!record) return base::Fail(record.error());
  VELMOR_ASSIGN(me::credential c, me::requestCredential(ctx, now, me::textOf(*record, "id"), in));

  const std::string credentialDir = paths::Join({managerHome, "credentials"});
  base::JSON entry = base::JSON::object();
  entry["token"] = c.token;
  entry["client_id"] = c.clientID;
  entry["expires_at"] = c.expiresAt;
  base::JSON auths = base::JSON::object();
  auths[ferrowick::AuthKey(in.apiURL, "default")] = std::move(entry);
  base::JSON config = base::JSON::object();
  config["auths"] = std::move(auths);
  // The credential first: a failure before the state leaves a new
  // credential beside the old state, which the next prompt checks again.
  VELMOR_TRY(watch::Write(paths::Join({credentialDir, "config.json"}), config));

  base::JSON grant = base::JSON::object();
  grant["scope"] = "global";
  grant["api"] = in.apiURL;
  grant["approvedAt"] = base::FormatRFC3339Nano(now.UTC());
  base::JSON managed = base::JSON::object();
  // These four members are the ones fastPath compares; changing one here without changing it there
  // would cause a request on every run.
  managed["client_id"] = c.clientID;
  managed["api"] = in.apiURL;
  managed["email"] = in.workEmail;
  managed["agents"] = in.agents;
  base::JSON state = base::JSON::object();
  state["api"] = in.apiURL;
  state["credentialDirs"] = base::JSON::object({{in.apiURL, credentialDir}});
  state["grants"] = base::JSON::array({grant});
  state["managed"] = std::move(managed);
  state["version"] = 1;
  // Written last, because managedMDMOperation takes this file's presence as the sign that the home
  // is enrolled.
  VELMOR_TRY(watch::Write(paths::Join({managerHome, "state.json"}), state));
  return lock.Close();
}

}  // namespace velmor::cmd
