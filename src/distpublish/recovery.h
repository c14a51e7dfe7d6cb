// Undoing or finishing a publication from its journal.
#pragma once

#include "base/error.h"
#include "base/files.h"
#include "distpublish/journal.h"

namespace velmor::distpublish {

// Rolls back a publication whose new dist is visible but not committed,
// from the journal the publication holds in memory (for when the journal
// on disk cannot be brought to say so).
base::Status rollbackKnownPublication(const base::ConfinedRoot& state, const base::ConfinedRoot& project,
                                      const BuildJournal& journal);

}  // namespace velmor::distpublish
