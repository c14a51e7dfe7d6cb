// Removing a directory tree that other hands may have shaped: a symbolic
// link is unlinked itself, never followed, and a directory is entered only
// through a descriptor opened without following, so a planted link can
// neither steer the removal elsewhere nor delete what it points at.
#pragma once

#include <string>

#include "base/error.h"

namespace velmor::base {

// Removes name below the directory open at dirfd with everything under it.
// Each directory is made ours (0700) before it is emptied, so read-only
// directories, as builds and sealed trees leave them, go too. A missing
// name is an error that IsNotExist recognises; the first other failure
// stops the removal.
Status RemoveTreeAt(int dirfd, const std::string& name);

}  // namespace velmor::base
