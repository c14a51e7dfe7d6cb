/*
 * Gives placeholder definitions that ignore their arguments and touch no file: those returning a
 * Status or Result fail with "not yet", PathWithin answers false and ProjectKey returns an empty
 * string.
 */
#include "buildstate/stage.h"
#include "buildstate/state_dir.h"
#include "buildstate/tree_copy.h"

namespace velmor::buildstate {
base::Result<std::string> EnsureBuildStateRoot(std::string_view, const base::Environment&) { return base::Fail("not yet"); }
base::Result<JournalLookup> FindExistingJournalBase(const std::string&, const std::string&) { return base::Fail("not yet"); }
base::Result<base::ConfinedRoot> OpenProjectBuildState(const std::string&, const std::string&) { return base::Fail("not yet"); }
base::Result<base::ConfinedRoot> OpenExistingProjectBuildState(const std::string&, const std::string&) { return base::Fail("not yet"); }
base::Status ValidateBuildStateOwner(const struct stat&) { return base::Fail("not yet"); }
bool PathWithin(std::string_view, std::string_view) { return false; }
std::string ProjectKey(std::string_view) { return {}; }
// CopyRootTree and RemoveTree are also defined in tree_copy.cpp with the same signatures, so a
// program can link only one of the two definitions.
base::Status CopyRootTree(const base::Context&, const base::ConfinedRoot&, const base::ConfinedRoot&, const CopyLimits&) { return base::Fail("not yet"); }
base::Status RemoveTree(const std::string&) { return base::Fail("not yet"); }
base::Result<std::string> StageProject(const base::Context&, const base::ConfinedRoot&, const std::string&, const StageOptions&) { return base::Fail("not yet"); }
}  // namespace velmor::buildstate
