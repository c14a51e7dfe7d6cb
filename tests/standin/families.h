// Endpoint families of the stand-in service, one file each. Add the
// family's registration function here and call it from
// RegisterFamilies in families.cpp.
#pragma once

namespace velmor::standin {

class StandIn;

// Registers every family's routes; StandIn::Start calls it.
void RegisterFamilies(StandIn& s);

// --- one line per family ---
void RegisterAccountRoutes(StandIn& s);  // accounts.h
void RegisterSetupRoutes(StandIn& s);    // setup.h
void RegisterFindingRoutes(StandIn& s);  // findings.h
void RegisterRepositoryRoutes(StandIn& s);       // repositories.h
void RegisterWorkspaceReviewRoutes(StandIn& s);  // workspace_reviews.h
void RegisterSubmissionRoutes(StandIn& s);       // submissions.h
void RegisterRegistryAuthRoutes(StandIn& s);     // registry_auth.h
void RegisterHealthRoutes(StandIn& s);           // health.h
void RegisterDownloadRoutes(StandIn& s);         // downloads.h
void RegisterMDMRoutes(StandIn& s);              // mdm.h

}  // namespace velmor::standin
