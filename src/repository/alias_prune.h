// Removal of records from the alias indexes in batches, for a run that
// removes many records under the lifecycle lock: every index is read once
// for the whole run, and each batch rewrites only the indexes that list
// one of its records, with one flush of aliases/ for what it removed.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "repository/repository.h"

namespace velmor::repository {

class AliasPruner {
 public:
  // Reads every index of aliases/; any index that is not a current,
  // well-formed one fails here, as the removal from it would.
  static base::Result<AliasPruner> Load(const Repository& repo);
  // Drops the digests from every index that lists one: an index left
  // empty is removed, any other rewritten.
  base::Status Prune(const std::vector<std::string>& digests);

 private:
  explicit AliasPruner(const Repository& repo) : repo_(&repo) {}

  struct Index {
    std::string alias;
    std::vector<std::string> targets;
  };
  const Repository* repo_;
  std::map<std::string, Index> by_name_;  // index file name to what it holds
  std::unordered_map<std::string, std::vector<std::string>> names_by_digest_;
};

}  // namespace velmor::repository
