/*
 * Hands one hook event from an agent to the installed releases that should see it and prints a
 * single merged decision. The dispatcher first checks state, input, pause and consent, then
 * records a submitted prompt, finds the checkout's pinned version and lists the runtime
 * directories. Selected releases run as parallel tasks, each filling its own slot, and the slots
 * are merged once all tasks have ended. A release that fails becomes a notice in the answer, so
 * the others still count. One deadline, taken at the start, bounds the waiting.
 */
#include "cmd/watch/runtime_dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <vector>

#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "cmd/settled.h"
#include "cmd/watch/hook_merge.h"
#include "cmd/watch/supervise_command.h"
#include "hooks/repository.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn.h"
#include "watch/turn_json.h"
#include "watch/watch_paths.h"

namespace velmor::cmd {
namespace runtime_dispatch {

// More runtimes than anyone installs; a directory filled beyond is refused.
constexpr std::size_t kMaxRuntimes = 4096;
// Bounds how many names the pruning reads from the prompt directory.
constexpr std::size_t kMaxPromptRecords = 100000;

base::Status answer(cli::Command& cmd, const base::JSON& decision) {
  std::ostream& out = cmd.OutOrStdout();
  out << hooks::encodeDecision(decision);
  // Flushing before the check brings out a write error that would otherwise stay hidden in the
  // stream's buffer.
  out.flush();
  if (!out) return base::Fail("write hook answer: output failed");
  return base::Ok();
}

base::Status answerEmpty(cli::Command& cmd) { return answer(cmd, base::JSON::object()); }

// Prefers the application's own clock when one is set, so the prompt record and the runtime
// preparation share its time.
base::Time wallNow(const Settled& settled) {
  if (auto clock = settled.app.Dependencies().Clock) return base::Time::FromSys(clock->Now());
  return base::Time::FromSys(std::chrono::system_clock::now());
}

// Records of other sessions are removed once no release would replay
// them any more: the record holds the user's prompt as typed.
void pruneRuntimePrompts(const std::string& dir, const std::string& keep) {
  auto names = base::ReadDirNames(dir, kMaxPromptRecords);
  // Pruning is best effort: an unreadable directory is left for a later prompt and does not fail
  // the hook.
  if (!names) return;
  const auto oldest = std::chrono::system_clock::now() - kRuntimePromptKept;
  for (const std::string& name : *names) {
    const std::string path = paths::Join({dir, name});
    if (path == keep || !name.ends_with(".json")) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped and not judged by its target's
    // age.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Age comes from the file's modification time, not the "At" inside it. The result is ignored,
    // as another hook may have removed the file first.
    if (mtime < oldest) ::unlink(path.c_str());
  }
}

// The prompt submission as the releases that have not seen it replay it:
// {"Input": the event with the record's keys, "At": when it came}.
base::Status recordPrompt(const std::string& watchDir, const hooks::HookInput& event, const base::Time& at) {
  // The path depends on the session, so a session has one record and a newer prompt replaces the
  // older.
  const std::string path = watch::RecordPath(watchDir, "runtime-prompts", event.Session);
  std::string record = "{\"Input\":" + hooks::encodeHookInput(event) + ",\"At\":";
  base::AppendQuoted(record, base::FormatRFC3339Nano(at));
  record += "}";
  VELMOR_TRY(watch::WriteBytes(path, record));
  pruneRuntimePrompts(paths::Join({watchDir, "runtime-prompts"}), path);
  return base::Ok();
}

// The runtime state directories below W/runtimes, in name order: real
// directories named by a stable release version.
base::Result<std::optional<std::vector<std::string>>> runtimeVersions(const std::string& runtimes) {
  auto names = base::ReadDirNames(runtimes, kMaxRuntimes);
  if (!names) {
    // A missing directory gives an empty optional, which the dispatcher answers with its notices
    // alone; other read errors are failures.
    if (base::IsNotExist(names.error())) return std::optional<std::vector<std::string>>();
    return base::Fail(names.error());
  }
  std::vector<std::string> versions;
  for (const std::string& name : *names) {
    if (!runtimeversion::IsStableVersion(name)) continue;
    struct stat st {};
    if (::lstat(paths::Join({runtimes, name}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    versions.push_back(name);
  }
  return std::optional(std::move(versions));
}

std::string releaseFailed(const std::string& version) { return "Velmor " + version + " hook failed. Check its runtime log."; }

}  // namespace runtime_dispatch

bool hookRuntimeSelected(const std::string& runtimeState, const std::string& version, const std::string& pin,
                         const hooks::HookInput& event) {
  // These two cases need no turn record, so they are settled before the disk is read.
  if (event.Event == "UserPromptSubmit" || version == pin) return true;
  watch::Turn turn;
  if (!watch::Read(watch::TurnPath(runtimeState, event.Session), turn)) return false;
  if (turn.Owner.Session != event.Session) return false;
  // An event that names no turn passes on its session alone. With a record for t1, an event of t1
  // or of no turn goes on, while one of t2 is refused.
  if (!event.Turn.empty() && turn.Owner.Turn != event.Turn) return false;
  return !turn.Repositories.empty();
}

base::Status dispatchRuntimeHooks(cli::Command& cmd, const std::string& state, const std::string& agent) {
  namespace rd = runtime_dispatch;
  // One deadline for everything the dispatch waits for.
  const auto overall = base::Clock::now() + kDispatchBudget;
  // Resolving the settings already counts against the budget, because the deadline was taken
  // before it.
  VELMOR_ASSIGN(auto settled, settledFor(cmd));
  const base::Environment& env = settled->env;
  auto where = watch::consentPaths(env, settled->apiURL, settled->profile);
  // Hooks installed for another state directory than this profile's get an empty decision, not an
  // error.
  if (!where || state != where->dir) return rd::answerEmpty(cmd);
  const std::string& watchDir = where->dir;

  // One byte more than allowed is requested, so input of exactly the limit is told apart from
  // input that exceeds it.
  auto input = readBoundedInput(cmd.InOrStdin(), hooks::kMaxHookInput + 1);
  if (!input || input->size() > hooks::kMaxHookInput) return base::Fail("invalid hook input");
  auto event = hooks::decodeHookInput(*input);
  if (!event || event->Session.empty()) return rd::answerEmpty(cmd);
  // This returns before the prompt is recorded, so a prompt sent while the profile is paused is
  // not saved for replay.
  if (watch::paused(watchDir)) return rd::answerEmpty(cmd);
  struct stat consent {};
  if (::stat(where->file.c_str(), &consent) != 0) {
    // Without a consent file the hook stays silent; any other stat error is reported.
    if (errno == ENOENT) return rd::answerEmpty(cmd);
    return base::Fail(base::Error::Errno("stat", where->file, errno));
  }

  auto [ctx, cancel] = base::Context::WithDeadline(cmd.Context(), overall);
  std::vector<std::optional<base::JSON>> notices;
  // A supervisor that cannot be ensured adds a notice, and the event is still forwarded.
  if (auto supervised = ensureWatchSupervisor(ctx, env, watchDir, settled->apiURL, settled->profile); !supervised) {
    notices.push_back(hookNotice("Velmor watcher supervision is unavailable: " + supervised.error().message()));
  }
  const base::Time now = rd::wallNow(*settled);
  // The record must exist before any release runs: runtimeHookOutput reads it back to write the
  // release's receipt. If saving fails, the dispatch ends here.
  if (event->Event == "UserPromptSubmit") VELMOR_TRY(rd::recordPrompt(watchDir, *event, now));

  // Stays empty when no repository is found or its pin cannot be read; the selection below is then
  // skipped and the event is offered to all listed runtimes.
  std::string pin;
  if (auto repo = hooks::hookRepository(ctx, env, "", event->Input, event->CWD)) {
    auto pinned = runtimeversion::Pin(*repo);
    if (!pinned) {
      notices.push_back(hookNotice("Velmor could not select a checkout runtime: " + pinned.error().message()));
    } else {
      pin = pinned->version;
    }
  }

  const std::string runtimes = paths::Join({watchDir, "runtimes"});
  VELMOR_ASSIGN(auto versions, rd::runtimeVersions(runtimes));
  if (!versions) return rd::answer(cmd, mergeHookOutputs(notices));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));

  // The earlier limit wins. If the steps so far took 1 s of the 30, the releases get 28 s; if they
  // took 5 s, they get the 25 s left.
  auto [hooksCtx, cancelHooks] =
      base::Context::WithDeadline(ctx, std::min(base::Clock::now() + kReleaseHooksLimit, overall));
  std::vector<std::optional<base::JSON>> slots(versions->size());
  // Each task reads its release and writes only its own slot.
  std::vector<std::unique_ptr<OpenedRelease>> releases(versions->size());
  // Each run points into releases, and the tasks refer to both vectors, so these are declared
  // outside the block that waits for the tasks.
  std::vector<std::unique_ptr<ReleaseHookRun>> runs(versions->size());
  {
    base::TaskGroup tasks(hooksCtx);
    for (std::size_t i = 0; i < versions->size(); ++i) {
      const std::string& version = (*versions)[i];
      const std::string runtimeState = paths::Join({runtimes, version});
      // A release passed over leaves its slot without a value, so it adds no decision to the
      // merge.
      if (!pin.empty() && !hookRuntimeSelected(runtimeState, version, pin, *event)) continue;
      if (auto prepared = prepareHookRuntime(hooksCtx, runtimeState, version == pin, *event, now); !prepared) {
        slots[i] = hookNotice("Velmor watcher lifecycle: " + prepared.error().message());
        continue;
      }
      auto release = openRelease(hooksCtx, env, home, version, false);
      if (!release) {
        slots[i] = hookNotice("Velmor " + version + " could not be verified. Rerun this checkout's setup.");
        continue;
      }
      releases[i] = std::make_unique<OpenedRelease>(std::move(*release));
      // The run borrows the release, the event and the raw input; they live in this function until
      // the tasks have been waited for.
      runs[i] = std::make_unique<ReleaseHookRun>(ReleaseHookRun{.release = releases[i].get(),
                                                                .apiURL = settled->apiURL,
                                                                .profile = settled->profile,
                                                                .runtimeState = runtimeState,
                                                                .watchDir = watchDir,
                                                                .agent = agent,
                                                                .event = &*event,
                                                                .rawInput = *input,
                                                                .env = env,
                                                                .now = now});
      // version may be captured by reference because it names an element of versions, which
      // outlives the tasks; i changes with the loop and is copied.
      auto work = [&slots, &runs, &version, i](const base::Context& c) {
        auto out = runtimeHookOutput(c, *runs[i]);
        slots[i] = out ? std::move(*out) : hookNotice(rd::releaseFailed(version));
        return base::Ok();
      };
      // Without a thread to give, the hook runs here.
      if (!tasks.Spawn(base::TaskGroup::Task(work))) (void)work(hooksCtx);
    }
    (void)tasks.Wait();  // every task reports through its slot
  }
  cancelHooks();
  // The dispatcher's own notices follow the releases' answers, which stand in the order of
  // versions whichever task finished first.
  slots.insert(slots.end(), notices.begin(), notices.end());
  base::Status written = rd::answer(cmd, mergeHookOutputs(slots));
  cancel();
  return written;
}

}  // namespace velmor::cmd
