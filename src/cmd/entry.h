#pragma once

namespace velmor::cmd {

// The program's entry: dispatch, command tree, exit status.
int Main(int argc, char** argv);

}  // namespace velmor::cmd
