/*
 * Turns the settled application of a command into the function tables that the browser approval
 * and the portable records call. Both tables take their clock, credential lookup and credential
 * store from the same dependencies, so the two flows see the same accounts and time.
 * managedApproval adds the command's name, output and wait to the approval table and runs the
 * approval on the caller's task. The functions capture shared pointers or copies, so a table does
 * not depend on the Settled it was built from.
 */
#include "cmd/task/task_approval.h"

#include <chrono>
#include <memory>

#include "application/application.h"
#include "cmd/accounts/consent.h"
#include "cmd/root.h"
#include "managed/codex_policy.h"
#include "managed/instructions.h"

namespace velmor::cmd {
namespace task_approval {
namespace {

constexpr std::string_view kOS =
#if defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

// Without an auth store the result has empty functions, so a caller must test them before calling.
// Otherwise each function shares ownership of the store and keeps it alive. The swap passes the
// expected entry, and whether one is expected at all, on to the store's compare-and-set.
managed::CredentialStore credentialStore(const application::Dependencies& deps) {
  std::shared_ptr<application::AuthStore> auth = deps.Auth;
  if (!auth) return {};
  return managed::CredentialStore{
      .stored = [auth](const std::string& key) { return auth->StoredAuthE(key); },
      .swap = [auth](const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                     bool expectPresent,
                     const ferrowick::Auth& next) { return auth->SetAuthCAS(ctx, key, expected, expectPresent, next); },
  };
}

// Falls back to the system clock where the application supplies none, so the returned function can
// always be called.
std::function<base::Time()> wallClock(const application::Dependencies& deps) {
  std::shared_ptr<application::Clock> clock = deps.Clock;
  if (!clock) return [] { return base::Time::FromSys(std::chrono::system_clock::now()); };
  return [clock] { return application::WallNow(*clock); };
}

}  // namespace
}  // namespace task_approval

managed::ApprovalDeps managedApprovalDeps(const Settled& settled) {
  const application::Dependencies deps = settled.app.Dependencies();
  std::shared_ptr<application::Clock> clock = deps.Clock;
  const base::Environment env = settled.env;
  return managed::ApprovalDeps{
      .now = task_approval::wallClock(deps),
      .sleep = [clock](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
        // Without an application clock the context itself sleeps; the cast drops whatever is finer
        // than that clock's tick.
        if (!clock) return ctx.Sleep(std::chrono::duration_cast<base::Clock::duration>(d));
        return application::SleepOn(ctx, *clock, d);
      },
      .lookup = storedCredentials(deps),
      .credentials = task_approval::credentialStore(deps),
      .random = {},
      .desktop = [env] { return setupDesktop(task_approval::kOS, [&env](std::string_view k) { return env.Get(k); }); },
      .open_browser =
          [env](const base::Context& ctx, std::string_view url) {
            // An opener that hangs must not hold the task's lock.
            auto [bounded, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
            base::Status st = openBrowser(bounded, env, url);
            // The status is kept first so that the timeout can be released on success and failure
            // alike before returning.
            cancel();
            return st;
          },
      .instructions = [](const managed::Task&) { return managed::ManagedReviewInstructions(); },
      .install_codex_policy =
          [env](const base::Context& ctx, const managed::Store& store, const managed::ConsentEvidence& evidence) {
            return managed::InstallApprovedCodexPolicy(ctx, env, store.root, evidence);
          },
  };
}

managed::PortableDeps managedPortableDeps(const Settled& settled) {
  const application::Dependencies deps = settled.app.Dependencies();
  return managed::PortableDeps{.env = settled.env,
                               .now = task_approval::wallClock(deps),
                               .lookup = storedCredentials(deps),
                               .credentials = task_approval::credentialStore(deps)};
}

base::Status managedApproval(cli::Command& cmd, const Settled& settled, const managed::Store& store,
                             managed::Task& task) {
  // The call holds a view of the name, so the name must outlive the call.
  const std::string name = cmd.Name();
  managed::ApprovalCall call{
      .output = {.command = name,
                 .ctx = cmd.Context(),
                 .env = settled.env,
                 .store = store,
                 .out = cmd.OutOrStdout()},
      .deps = managedApprovalDeps(settled),
  };
  // A command that does not define the flag leaves the call's own default wait in place. Where it
  // is defined, its value is taken even if the user did not type it, and wait_given records the
  // difference: a default of the flag sets wait but leaves wait_given false.
  if (cmd.Flags().Has("wait")) {
    VELMOR_ASSIGN(std::chrono::nanoseconds wait, cmd.Flags().GetDuration("wait"));
    call.wait = wait;
    call.wait_given = cmd.Flags().Changed("wait");
  }
  return managed::ManagedApproval(call, task);
}

}  // namespace velmor::cmd
