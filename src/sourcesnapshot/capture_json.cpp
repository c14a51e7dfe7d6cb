#include "sourcesnapshot/capture_json.h"

#include "base/crypto.h"

namespace velmor::sourcesnapshot {

base::JSON ToJSON(const GitIdentity& id) {
  base::JSON j = base::JSON::object();
  if (!id.Name.empty()) j["name"] = id.Name;
  if (!id.Email.empty()) j["email"] = id.Email;
  j["source"] = id.Source;
  return j;
}

base::JSON ToJSON(const SourceMetadata& s) {
  base::JSON j = base::JSON::object();
  if (!s.Repository.empty()) j["repository"] = s.Repository;
  if (!s.Branch.empty()) j["branch"] = s.Branch;
  j["headSha"] = s.HeadSHA;
  j["dirty"] = s.Dirty;
  return j;
}

base::JSON ToJSON(const Capture& c) {
  base::JSON j = base::JSON::object();
  if (!c.Skipped.empty()) j["Skipped"] = base::SortedObject(c.Skipped);
  j["GitIdentity"] = c.GitIdentity ? ToJSON(*c.GitIdentity) : base::JSON(nullptr);
  j["Bytes"] = base::Base64Encode(c.Bytes, base::Base64Variant::kStd);
  j["Digest"] = c.Digest;
  j["BaseTreeHash"] = c.BaseTreeHash;
  j["TargetTreeHash"] = c.TargetTreeHash;
  j["Source"] = ToJSON(c.Source);
  return j;
}

base::Status DecodeJSON(base::ObjectReader& r, GitIdentity& id) {
  r.Field("name", id.Name);
  r.Field("email", id.Email);
  r.Field("source", id.Source);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, SourceMetadata& s) {
  r.Field("repository", s.Repository);
  r.Field("branch", s.Branch);
  r.Field("headSha", s.HeadSHA);
  r.Field("dirty", s.Dirty);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Capture& c) {
  r.Field("Skipped", c.Skipped);
  r.Field("GitIdentity", c.GitIdentity);
  std::string bytes;
  r.Field("Bytes", bytes);
  r.Field("Digest", c.Digest);
  r.Field("BaseTreeHash", c.BaseTreeHash);
  r.Field("TargetTreeHash", c.TargetTreeHash);
  r.Field("Source", c.Source);
  VELMOR_TRY(r.Finish());
  VELMOR_ASSIGN(c.Bytes, base::Base64Decode(bytes, base::Base64Variant::kStd));
  return base::Ok();
}

}  // namespace velmor::sourcesnapshot
