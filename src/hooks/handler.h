// The hook handler: one agent hook event in, one decision object out.
// Each event is its own short process; what lasts is in the state
// directory, shared with the other hook processes and the background
// watcher under named try-locks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/text.h"
#include "hooks/hook_input.h"
#include "watch/config.h"

namespace velmor::hooks {

struct HookOptions {
  watch::Config config;
  // Run the handler once per repository of the turn at Stop (off in those
  // runs themselves).
  bool fanOut = true;
  std::vector<std::string> agents;
  // Whether the service answers; asked before waiting for a review.
  std::function<bool(const base::Context&)> ready;
  // The environment git and the checks run over.
  base::Environment env;
  // The wall clock; the system's when empty.
  std::function<base::Time()> now;
  // The pause between two polls of a waiting hook; the context's Sleep
  // when empty. Tests that drive the clock step it here.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> sleep;
};

// The handler with the fan-out on and readiness bound to the cached probe
// of the state directory. input is the event as read (at most
// kMaxHookInput bytes are looked at); the result is the decision line.
std::string Hook(const base::Context& ctx, const std::string& dir, std::string_view input, HookOptions opts);

// The handler proper.
std::string hookWithRepositories(const base::Context& ctx, const std::string& dir, std::string_view input,
                                 const HookOptions& opts);

// Whether a tool's name says it writes files: "apply_patch", "write",
// "edit", "write_file", "edit_file" or "multiedit" as the whole lower-cased
// name or after "_", "-", "." or ":", and "NotebookEdit".
bool toolNameMutates(std::string_view tool);

// Whether the tool call may change files: by its name, else by the shell
// line or script its input carries.
bool mutates(const base::Context& ctx, const HookInput& in);

}  // namespace velmor::hooks
