// Failures an agent's sandbox causes, turned into results it can act on:
// a store the program may not write (state_access_required, printed
// beside the failure) and a service host it may not reach
// (network_unavailable, printed instead of it).
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "managed/result.h"
#include "managed/result_output.h"
#include "managed/task.h"

namespace velmor::managed {

// The printed record of a store the program could not access.
struct StateAccess {
  std::string state;
  std::string error;
  std::string operation;
  std::string path;
  std::string task;
  std::vector<std::string> retry_command;
  std::string retry_command_display;
  std::string retry_cwd;
  std::map<std::string, std::string> retry_env;
  bool requires_original_stdin = false;
  std::string action;
};

template <class V, base::RecordOf<StateAccess> R>
void JSONFields(V& v, R& s) {
  v("state", s.state);
  v("error", s.error);
  v("operation", s.operation);
  v("path", s.path);
  v("task", s.task, base::kOmitEmpty);
  v("retry_command", s.retry_command);
  v("retry_command_display", s.retry_command_display);
  v("retry_cwd", s.retry_cwd);
  v("retry_env", s.retry_env, base::kOmitEmpty);
  v("requires_original_stdin", s.requires_original_stdin, base::kOmitEmpty);
  v("action", s.action);
}

// The payload of the error prepare returns once a task exists: the task's
// handle (empty when no record of it is stored) and base commit. The
// error reads as the wrapped one.
struct TaskFailure {
  std::string handle;
  std::string base;
};
base::Error WrapTaskFailure(base::Error err, std::string handle, std::string base);

// A command to run again after the sandbox allows it.
struct RetryCommand {
  std::vector<std::string> args;  // the executable first
  std::string handle;
  bool needs_stdin = false;
};

// args as one shell line, each argument single-quoted, preceded by
// env 'VELMOR_CONFIG_DIR=...' when env sets that variable.
std::string RetryDisplay(const std::vector<std::string>& args, const base::Environment& env);

// Writes the state-access record for err to out when err is a permission
// error on a path inside the store at store_root; whether it wrote one.
bool WriteStateAccess(std::ostream& out, const base::Error& err, const std::string& store_root,
                      const RetryCommand& retry, const std::string& cwd, const base::Environment& env);

// For the dispatch that could not open the store or load the task: writes
// the record when err qualifies, the retry being the running executable
// and args as given, and returns err (with the executable lookup's failure
// in its text when that failed).
base::Error DispatchStateError(std::ostream& out, base::Error err, const std::string& store_root,
                               const std::vector<std::string>& args, std::string_view handle,
                               const base::Environment& env);

// What the network help needs of the command that failed.
struct NetworkCommand {
  // "prepare", or the task subcommand's name.
  std::string_view command;
  // task login's --wait.
  std::chrono::nanoseconds wait{0};
};

// Adds network_access and the action for err to result when err is a
// connection failure of the task engine; whether it did.
bool AddNetworkHelp(TaskResult& result, const base::Error& err, const Task& task, const NetworkCommand& command);

// A connection failure printed as the task's network_unavailable result
// (success); any other error returned unchanged.
base::Status OutputNetworkError(const OutputCall& call, const base::Error& err, const Task& task,
                                std::chrono::nanoseconds wait = std::chrono::nanoseconds{0});

}  // namespace velmor::managed
