// Forwarding one hook event into a side-by-side runtime: its own `watch
// hook` runs on the event, after the session's latest prompt when the
// runtime was paused while the prompt came and so has not seen it.
#include <algorithm>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/process.h"
#include "cmd/watch/hook_merge.h"
#include "cmd/watch/runtime_dispatch.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace runtime_forward {

// A prompt the dispatcher saved for the session: the event re-encoded
// with the hook record's keys, and when it came.
struct savedPrompt {
  std::string input;
  std::string turn;
  base::Time at;
};

// The session's saved prompt; absent when missing or unreadable, which
// only means nothing is replayed.
std::optional<savedPrompt> readSavedPrompt(const std::string& watchDir, const std::string& session) {
  auto bytes = watch::ReadBytes(watch::RecordPath(watchDir, "runtime-prompts", session));
  if (!bytes) return std::nullopt;
  auto doc = base::Parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto input = doc->find("Input");
  auto at = doc->find("At");
  if (input == doc->end() || !input->is_object() || at == doc->end() || !at->is_string()) return std::nullopt;
  auto event = hooks::decodeHookInput(base::Write(*input));
  auto when = base::ParseRFC3339(at->get<std::string>());
  if (!event || !when) return std::nullopt;
  return savedPrompt{.input = hooks::encodeHookInput(*event), .turn = event->Turn, .at = *when};
}

// Whether the runtime still owes the saved prompt to an event of this
// session: newer than what it was given, younger than a day, and of the
// event's turn when both name one.
bool replayDue(const savedPrompt& prompt, const base::Time& receipt, const hooks::HookInput& event,
               const base::Time& now) {
  if (prompt.at <= receipt) return false;
  if (now.Sub(prompt.at) >= kRuntimePromptKept) return false;
  return event.Turn.empty() || prompt.turn.empty() || event.Turn == prompt.turn;
}

// The runtime's own hook on input, bound to ctx; its answer must be one
// JSON object.
base::Result<base::JSON> runReleaseHook(const base::Context& ctx, const ReleaseHookRun& run, std::string input) {
  // The release's own handler ends before the dispatcher stops waiting:
  // it is given the time that is left, less a margin to answer in.
  base::Environment env = run.env;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now() - kReleaseAnswerMargin);
    env = env.With(std::string(kHookBudgetVariable), std::to_string(std::max<long long>(0, left.count())));
  }
  base::Command c{.argv = releaseArgv(*run.release, {"--api-url", run.apiURL, "--profile", run.profile, "watch", "hook",
                                                     "--state", run.runtimeState, "--agent", run.agent}),
                  .env = env.Entries(),
                  .stdin_data = std::move(input),
                  .stdout_limit = kMaxReleaseHookAnswer,
                  .overflow = base::OutputOverflow::kFail,
                  .discard_stderr = true};
  c.exec_fd = run.release->fd.get();
  VELMOR_ASSIGN(auto ran, base::Run(ctx, c));
  auto doc = base::Parse(ran.stdout_data);
  if (!doc || !doc->is_object()) return base::Fail("release hook answered no JSON object");
  return std::move(*doc);
}

base::Result<base::JSON> forward(const base::Context& ctx, const ReleaseHookRun& run) {
  const hooks::HookInput& event = *run.event;
  const std::string receiptPath = watch::RecordPath(run.runtimeState, "prompt-receipts", event.Session);
  base::Time receipt;
  if (!watch::Read(receiptPath, receipt)) receipt = base::Time();

  std::optional<base::JSON> replayed;
  if (event.Event != "UserPromptSubmit") {
    if (auto prompt = readSavedPrompt(run.watchDir, event.Session); prompt && replayDue(*prompt, receipt, event, run.now)) {
      // A failed replay holds the event back and leaves the receipt, so
      // the next event tries the prompt again.
      VELMOR_ASSIGN(replayed, runReleaseHook(ctx, run, prompt->input));
      VELMOR_TRY(watch::Write(receiptPath, prompt->at));
    }
  }
  VELMOR_ASSIGN(base::JSON answered, runReleaseHook(ctx, run, std::string(run.rawInput)));
  if (event.Event == "UserPromptSubmit") {
    if (auto prompt = readSavedPrompt(run.watchDir, event.Session)) VELMOR_TRY(watch::Write(receiptPath, prompt->at));
  }
  return mergeHookOutputs({std::move(replayed), std::move(answered)});
}

}  // namespace runtime_forward

base::Result<base::JSON> runtimeHookOutput(const base::Context& ctx, const ReleaseHookRun& run) {
  if (watch::paused(run.runtimeState)) return base::JSON::object();
  // One event of a session at a time in each runtime, across processes,
  // so that a replayed prompt and the event behind it arrive in order. The
  // wait ends with ctx, the dispatch's one deadline.
  const std::string sessionDir = paths::Join({run.runtimeState, "hook-sessions", base::Sha256Hex(run.event->Session)});
  VELMOR_ASSIGN(publock::Lock lock, watch::lifecycleLock(ctx, sessionDir));
  auto out = runtime_forward::forward(ctx, run);
  (void)lock.Close();  // the lock goes with its descriptor in any case
  return out;
}

}  // namespace velmor::cmd
