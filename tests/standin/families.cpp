/*
 * Hands the one StandIn to each family's registration function in turn; a family missing from this
 * list gets no routes through RegisterFamilies.
 */
#include "standin/families.h"

#include "standin/server.h"

namespace velmor::standin {

void RegisterFamilies(StandIn& s) {
  // --- one call per family ---
  RegisterAccountRoutes(s);
  RegisterSetupRoutes(s);
  RegisterFindingRoutes(s);
  RegisterRepositoryRoutes(s);
  RegisterWorkspaceReviewRoutes(s);
  RegisterSubmissionRoutes(s);
  RegisterRegistryAuthRoutes(s);
  RegisterHealthRoutes(s);
  RegisterDownloadRoutes(s);
  RegisterMDMRoutes(s);
}

}  // namespace velmor::standin
