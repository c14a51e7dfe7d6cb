// What the project build runs its tools with: the programs found on the
// search path when the command was wired, the environment captured then,
// and the runner that starts each child and waits for it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::projectbuild {

// One child of the build.
struct BuildRun {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  // The child's whole environment.
  std::vector<std::string> env;
  // Null sends the stream to /dev/null.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Standard output goes to a bounded buffer instead of out.
  bool capture = false;
  // What the child reads (at most a pipe's buffer); /dev/null when empty.
  std::string stdinData;
};

struct RunOutcome {
  // The captured standard output, also when the run failed.
  std::string captured;
  // The context's error when it ended, else the program's: a start
  // failure, "exit status N", "signal: <name>" or the output limit.
  base::Status status;
};

using Runner = std::function<RunOutcome(const base::Context&, const BuildRun&)>;

// The tools on the machine, their lookup failures kept for when a build
// needs them. A tool is available when its path is set and its error is
// empty.
struct BuildEnvironment {
  std::string NPM, Node, Docker;
  base::Error NPMError, NodeError, DockerError;
  // KEY=value, as captured when the command was wired.
  std::vector<std::string> Environment;
  Runner Run;
};

// env with dir put first on the first PATH entry (compared
// case-sensitively), or with PATH=dir appended when there is none.
std::vector<std::string> WithPathPrefix(std::vector<std::string> env, std::string_view dir);

// env without the variables that carry our own credentials: project
// scripts and container builds are other people's code.
std::vector<std::string> WithoutCredentials(std::vector<std::string> env);

}  // namespace velmor::projectbuild
