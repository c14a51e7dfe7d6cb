// The JSON form in which the watch state stores a Capture (keys as the
// records' own names; Bytes in standard base64).
#pragma once

#include "base/error.h"
#include "base/json_record.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sourcesnapshot {

template <class V, base::RecordOf<GitIdentity> R>
void JSONFields(V& v, R& id) {
  v("name", id.Name, base::kOmitEmpty);
  v("email", id.Email, base::kOmitEmpty);
  v("source", id.Source);
}

template <class V, base::RecordOf<SourceMetadata> R>
void JSONFields(V& v, R& s) {
  v("repository", s.Repository, base::kOmitEmpty);
  v("branch", s.Branch, base::kOmitEmpty);
  v("headSha", s.HeadSHA);
  v("dirty", s.Dirty);
}

// Bytes are listed as they stand in memory; the hooks turn them into
// base64 and back.
template <class V, base::RecordOf<Capture> R>
void JSONFields(V& v, R& c) {
  v("Skipped", c.Skipped, base::kOmitEmpty);
  v("GitIdentity", c.GitIdentity);
  v("Bytes", c.Bytes);
  v("Digest", c.Digest);
  v("BaseTreeHash", c.BaseTreeHash);
  v("TargetTreeHash", c.TargetTreeHash);
  v("Source", c.Source);
}

base::JSON ToJSON(const Capture& c);
base::Status DecodeJSON(base::ObjectReader& r, Capture& c);

}  // namespace velmor::sourcesnapshot
