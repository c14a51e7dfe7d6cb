// The finishing pass every printed task result goes through: the consent
// in force and the settings offers it allows, the base result merged in,
// the readiness decision of prepare, the browser wait, the observation
// and status report, and the notices due.
#pragma once

#include <iosfwd>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "managed/result.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// What the command that prints a result hands the pass.
struct OutputCall {
  // "prepare", or the task subcommand's name ("finish", "login", ...).
  std::string_view command;
  // The command's context: its cancellation and its notice collector.
  const base::Context& ctx;
  const base::Environment& env;
  const Store& store;
  std::ostream& out;
};

// Finishes result for task and prints it on call.out. The caller's state,
// action, error and instructions stay unless a step replaces them. Fails,
// printing nothing, when the consent evidence cannot be read, the running
// executable is needed and cannot be found ("cannot find executable
// path") or the observation cannot be written; else the write's error.
base::Status OutputManaged(const OutputCall& call, const Task& task, TaskResult result);

// The readiness decision of a ready prepare result: the first pending
// settings decision becomes the result's action, in place. Other results
// are left alone.
void PrepareAttention(TaskResult& result);

}  // namespace velmor::managed
