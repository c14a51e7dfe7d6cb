// The hook fan-out: when a profile's hooks belong to side-by-side
// releases, the agents run the global command with `watch hook
// --dispatch`, and it hands the one event to every installed release that
// should see it and answers with their merged decisions.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cmd/runtime_release.h"
#include "cmd/standard_input.h"
#include "hooks/hook_input.h"

namespace velmor::cmd {

// The whole dispatch stays below the agents' 32 s hook limit; the release
// hooks share what is left of it after the dispatcher's own steps, at most
// 28 s, and each release is told to answer a second before it is killed.
inline constexpr std::chrono::seconds kDispatchBudget{30};
inline constexpr std::chrono::seconds kReleaseHooksLimit{28};
inline constexpr std::chrono::seconds kReleaseAnswerMargin{1};
// The most a release's hook may answer.
inline constexpr std::size_t kMaxReleaseHookAnswer = 1024 * 1024;
// How long a prompt submission is kept for the releases that have not
// seen it yet; older records are removed when a new prompt is recorded.
inline constexpr std::chrono::hours kRuntimePromptKept{24};
// The variable by which a release's `watch hook` learns how many
// milliseconds it has before the dispatcher stops waiting for it.
inline constexpr std::string_view kHookBudgetVariable = "VELMOR_HOOK_BUDGET_MS";

// `watch hook --dispatch`: state and agent are its --state and --agent.
base::Status dispatchRuntimeHooks(cli::Command& cmd, const std::string& state, const std::string& agent);

// Whether the release of the runtime state directory should see the event:
// every prompt submission; everything in the pinned release; in another,
// only what belongs to a turn its turn record holds with a repository.
bool hookRuntimeSelected(const std::string& runtimeState, const std::string& version, const std::string& pin,
                         const hooks::HookInput& event);

// Readies the runtime for the event under its "watch-lifecycle" lock: an
// event that needs it (an edit in the checkout pinned to it, a completed
// review waiting) records activity and lifts an idle suspension; an idle
// runtime nothing needs is suspended at once. A runtime the user paused is
// left alone. now is the application's wall time.
base::Status prepareHookRuntime(const base::Context& ctx, const std::string& runtimeState, bool pinned,
                                const hooks::HookInput& event, const base::Time& now);

// One release's answer to the event: {} while the runtime is paused, else,
// under the session's lock in the runtime, the session's saved prompt
// replayed first when the runtime has not seen it (younger than a day, of
// the event's turn), then its own `watch hook` run on the event; each
// answer a JSON object of at most 1 MiB, merged replay first.
struct ReleaseHookRun {
  const OpenedRelease* release = nullptr;
  std::string apiURL, profile;
  std::string runtimeState;  // W/runtimes/<version>
  std::string watchDir;      // W, where the saved prompts are
  std::string agent;
  const hooks::HookInput* event = nullptr;
  std::string_view rawInput;
  base::Environment env;
  base::Time now;  // the application's wall time at the event
};
base::Result<base::JSON> runtimeHookOutput(const base::Context& ctx, const ReleaseHookRun& run);


}  // namespace velmor::cmd
