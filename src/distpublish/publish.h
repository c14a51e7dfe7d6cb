// Replacing a project's dist directory with a build's output so that a
// crash at any point leaves the previous dist or the new one once the next
// build has recovered, never a mixture and never no dist where there was
// one. A journal in the project's private build-state directory names the
// stage and backup directories the publication made inside the project and
// how far it got; recovery acts on it.
//
// The caller holds the project's build lock for the whole publication and
// for recovery: one journal per project is ever in use.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::distpublish {

// Copies the built output at built_dist into a fresh stage directory in
// the project and swaps it in for the project's dist. state is the
// project's build-state directory, project the project directory, each
// opened confined. On failure the previous dist is back in place, or a
// journal stays for RecoverDistPublication.
base::Status PublishDist(const base::Context& ctx, const base::ConfinedRoot& state, const base::ConfinedRoot& project,
                         const std::string& built_dist);

// Finishes or undoes an interrupted publication from its journal. Success
// means no journal is left; on failure the journal stays for the next try.
base::Status RecoverDistPublication(const base::ConfinedRoot& state, const base::ConfinedRoot& project);

// Payload of the error of a directory flush that failed three times:
// "publication durability failed during <Phase>: <Err>", with Err its
// cause. Phase names the step: "state-" plus the journal state being
// written, "project-backup-rename", "project-published-rename" or
// "project-recovery".
struct PublicationDurabilityError {
  std::string Phase;
  base::Error Err;
};

}  // namespace velmor::distpublish
