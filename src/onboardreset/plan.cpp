#include "onboardreset/plan.h"

#include <utility>

#include "agentfiles/guarded_file.h"

namespace velmor::onboardreset {

void Plan::Add(Entry entry) { entries.push_back(std::move(entry)); }

void Plan::Problem(std::string kind, std::string path, std::string error) {
  Add({std::move(kind), std::move(path), "", std::string(kStatusManual), std::move(error), {}});
}

void Plan::Edit(std::string kind, std::string path, std::string detail, std::string read, std::string replacement,
                mode_t perm) {
  Action apply = [path, read = std::move(read), replacement = std::move(replacement), perm](const base::Context&) {
    return agentfiles::ResetWriteFile(path, read, replacement, perm);
  };
  Add({std::move(kind), std::move(path), std::move(detail), std::string(kStatusFound), "", std::move(apply)});
}

void Plan::Remove(std::string kind, std::string path) {
  base::Result<agentfiles::ResetRead> read = agentfiles::ResetReadFile(path);
  if (!read) {
    if (base::IsNotExist(read.error())) return;
    Problem(std::move(kind), std::move(path), read.error().message());
    return;
  }
  // An edit since discovery keeps the file.
  Action apply = [path, bytes = std::move(read->bytes)](const base::Context&) {
    return agentfiles::ResetRemoveFile(path, bytes);
  };
  Add({std::move(kind), std::move(path), std::string(kDetailRemoveFile), std::string(kStatusFound), "",
       std::move(apply)});
}

bool Plan::HasEntryFor(std::string_view path) const {
  for (const Entry& e : entries) {
    if (e.path == path) return true;
  }
  return false;
}

}  // namespace velmor::onboardreset
