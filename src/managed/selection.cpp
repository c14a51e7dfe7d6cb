/*
 * Loads and stores a wrapper's release selection as one JSON record, in a file named from the
 * wrapper's path.
 */
#include "managed/selection.h"

#include "watch/store_json.h"

namespace velmor::managed {

std::string SelectionPath(std::string_view root, std::string_view wrapper_path) {
  return watch::RecordPath(root, "selections", wrapper_path);
}

base::Result<Selection> ReadSelection(std::string_view root, std::string_view wrapper_path) {
  Selection s;
  if (auto st = watch::Read(SelectionPath(root, wrapper_path), s); !st) {
    // Other errors are passed on, so an unreadable record is not mistaken for no selection.
    if (base::IsNotExist(st.error())) return Selection{};
    return base::Fail(st.error());
  }
  return s;
}

base::Status WriteSelection(std::string_view root, std::string_view wrapper_path, const Selection& s) {
  return watch::Write(SelectionPath(root, wrapper_path), s);
}

}  // namespace velmor::managed
