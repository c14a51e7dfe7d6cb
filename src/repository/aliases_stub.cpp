// Stand-in until the alias indexes land.
#include "repository/repository.h"

namespace velmor::repository {

base::Status Repository::rebuildAliases() const { return base::Ok(); }
base::Status Repository::updateAliasesFor(const std::vector<std::string>&) const { return base::Ok(); }

}  // namespace velmor::repository
