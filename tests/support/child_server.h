// Children of a test child executable started by fork instead of exec. Under
// the sanitizers most of what a new process costs is the sanitizer's set-up
// of the executable's globals, which every exec pays again and a fork
// inherits. So the first such child of a test process starts the test child
// executable once as a server, before any body has run in it; each later
// child is a fork of that clean process, which runs its body with the
// environment, working directory and standard streams it was sent, and ends
// as its own process would (exit status or signal). Runs that need an exec
// (under strace, as another user) start the executable as before.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace velmor::testing {

// The server's loop, for the test child executable started with --serve
// and a SOCK_SEQPACKET socket as its standard input. run takes the body's
// name and arguments and returns its exit status. Returns when the test
// process closes its end.
void ServeChildren(int (*run)(const std::vector<std::string>& name_and_args));

struct ServedRun {
  base::ChildExit exit;
  std::string out;
};

// Runs the child opts describes as a fork of the server when opts starts
// the test child executable itself (no prefix, no working directory of its
// own, standard input from /dev/null, standard output a pipe whose first
// MiB is returned, standard error inherited or /dev/null). nullopt when it
// does not, or when the server cannot start or has gone: then the caller
// starts the child itself.
std::optional<ServedRun> RunServed(const base::ChildOptions& opts);

}  // namespace velmor::testing
