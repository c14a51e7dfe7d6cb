// The release selected for one skill wrapper, shared by every task of
// that wrapper: selections/<digest of the wrapper's path>.json.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "managed/catalog.h"
#include "managed/task.h"

namespace velmor::managed {

struct Selection {
  // The release selected and verified last; an empty version when none.
  Release release;
  // The policy the selection was made under.
  Policy policy;
  bool authorized = false;
  // The release before the current one: where a rollback goes.
  Release previous;
  // Versions rolled back from, never selected again.
  std::map<std::string, bool> rejected;
};

template <class V, base::RecordOf<Selection> R>
void JSONFields(V& v, R& s) {
  v("release", s.release);
  v("policy", s.policy);
  v("authorized", s.authorized);
  v("previous", s.previous);
  v("rejected", s.rejected, base::kOmitEmpty);
}

// The record's file in the store root for the wrapper at wrapper_path.
std::string SelectionPath(std::string_view root, std::string_view wrapper_path);

// The record of the wrapper; a missing file is an empty selection.
base::Result<Selection> ReadSelection(std::string_view root, std::string_view wrapper_path);
base::Status WriteSelection(std::string_view root, std::string_view wrapper_path, const Selection& s);

}  // namespace velmor::managed
