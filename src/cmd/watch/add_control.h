// `watch add <directory> --control <key>`: the agent registers a
// repository with the running session watcher of its turn, so that the
// edit baseline is taken before the edits start. Without --control the
// profile watcher's own add runs unchanged.
#pragma once

#include "cli/command.h"

namespace velmor::cmd {

// Adds --control to add and routes the command to the watcher of that key
// whenever the flag is given.
void attachWatchAddControl(cli::Command& add);

}  // namespace velmor::cmd
