// The wire forms of the login and account records. Answers ignore members
// they do not define; a member of the wrong JSON type fails the decoding.
#pragma once

#include "base/json_record.h"
#include "ferrowick/accounts.h"

namespace velmor::ferrowick {

// Without kOmitEmpty a member is written even when false or empty, so default options encode as
// {"review_uploads":false}.
template <class V, base::RecordOf<LoginOptions> R>
void JSONFields(V& v, R& o) {
  v("review_uploads", o.ReviewUploads);
  v("name", o.Name, base::kOmitEmpty);
  v("ci", o.CI, base::kOmitEmpty);
  v("team", o.Team, base::kOmitEmpty);
}

// The order of these lines is the order of members in the encoded body, which the tests compare as
// text.
template <class V, base::RecordOf<PasswordLoginOptions> R>
void JSONFields(V& v, R& o) {
  v("email_address", o.EmailAddress);
  v("email", o.Email, base::kOmitEmpty);
  v("password", o.Password);
  v("name", o.Name, base::kOmitEmpty);
  v("ci", o.CI, base::kOmitEmpty);
  v("team", o.Team, base::kOmitEmpty);
}

// An interval missing from the answer leaves 0, for which PollInterval gives its default.
template <class V, base::RecordOf<DeviceLogin> R>
void JSONFields(V& v, R& d) {
  v("device_code", d.DeviceCode);
  v("user_code", d.UserCode);
  v("verification_uri", d.VerificationURI);
  v("verification_uri_complete", d.VerificationURIComplete);
  v("expires_in", d.ExpiresIn);
  v("interval", d.Interval);
}

// No member is enforced here: {} decodes to an empty Token, and tokenAnswer is what refuses it.
template <class V, base::RecordOf<TokenResponse> R>
void JSONFields(V& v, R& t) {
  v("scope", t.Scope);
  v("token", t.Token);
  v("client_id", t.ClientID);
  v("expires_at", t.ExpiresAt);
  v("registry_namespace", t.RegistryNamespace);
  v("namespace", t.Namespace);
  v("team", t.Team);
}

// Serves the team, the entries of teams and the organization of WhoamiResponse.
template <class V, base::RecordOf<Team> R>
void JSONFields(V& v, R& t) {
  v("id", t.ID);
  v("name", t.Name);
  v("slug", t.Slug);
}

template <class V, base::RecordOf<Subscription> R>
void JSONFields(V& v, R& s) {
  v("name", s.Name);
  v("plan", s.Plan);
  v("status", s.Status);
}

// Nested records decode through their own JSONFields, so {"team":"core"}, a string in place of an
// object, fails the whole answer.
template <class V, base::RecordOf<WhoamiResponse> R>
void JSONFields(V& v, R& w) {
  v("type", w.Type);
  v("is_ci", w.IsCI);
  v("scopes", w.Scopes);
  v("id", w.ID);
  v("name", w.Name);
  v("email", w.Email);
  v("email_address", w.EmailAddress);
  v("registry_namespace", w.RegistryNamespace);
  v("namespace", w.Namespace);
  v("team", w.Team);
  v("teams", w.Teams);
  v("organization", w.Organization);
  v("subscription", w.Subscription);
}

}  // namespace velmor::ferrowick
