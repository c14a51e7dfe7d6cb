#include "cmd/task/task_run.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "base/text.h"
#include "cmd/settled.h"
#include "cmd/task/early_capture.h"
#include "cmd/task/task_approval.h"
#include "cmd/task/task_claude_permissions.h"
#include "cmd/task/task_codex_policy.h"
#include "cmd/task/task_engine.h"
#include "cmd/task/task_hook_setup.h"
#include "cmd/task/task_input.h"
#include "cmd/task/task_session.h"
#include "git/root.h"
#include "managed/access.h"
#include "managed/adoption.h"
#include "managed/consent.h"
#include "managed/engine.h"
#include "managed/portable.h"
#include "managed/repair.h"
#include "managed/result.h"
#include "managed/result_output.h"
#include "managed/rollback.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::cmd {
namespace task_run {
namespace {

managed::TaskResult stateResult(std::string state) {
  managed::TaskResult r;
  r.state = std::move(state);
  return r;
}

base::Status runContext(taskSession& s) {
  if (s.task.submission) return base::Fail("submitted task context is immutable");
  VELMOR_ASSIGN(std::string summary, readTaskSummary(s.cmd.InOrStdin()));
  s.task.prompt = std::move(summary);
  s.task.purpose = "coding";
  VELMOR_TRY(s.store.Save(s.task));
  return s.print(managed::ResultFor(s.task, s.settled->env));
}

// Runs in whichever copy of the program the agent started: the dispatch
// never hands repair to the task's release, which may be the thing that
// is missing.
base::Status runRepair(taskSession& s) {
  const base::Environment& env = s.settled->env;
  managed::RepairSource source;
  source.supports = [env](const base::Context& ctx, const selfupdate::Verified& release) {
    return runtimeversion::SupportsOpened(ctx, env, release.executable.get(), release.status.path);
  };
  VELMOR_TRY(managed::RepairManagedRelease(s.cmd.Context(), s.task, env, source));
  managed::TaskResult r = stateResult("runtime_repaired");
  r.task = s.task.handle;
  r.release = s.task.release;
  r.software_ready = true;
  return s.print(std::move(r));
}

base::Status runRollback(taskSession& s) {
  VELMOR_TRY(managed::RollbackManaged(s.store.root, s.task, s.settled->env));
  managed::TaskResult r = stateResult("rollback_recorded");
  r.action = "Start a new task to use the prior verified release. This active task keeps its existing version.";
  return s.print(std::move(r));
}

base::Status runPauseResume(taskSession& s) {
  const bool pause = s.name == "pause";
  s.task.paused = pause;
  VELMOR_TRY(s.store.Save(s.task));
  return s.print(stateResult(pause ? "paused" : "resumed"));
}

base::Status runConsent(taskSession& s, const taskOptions& opts) {
  if (!opts.allow) {
    return base::Fail(
        "--allow requires the user's explicit approval of repository snapshots, task context and finding response "
        "uploads to " +
        s.task.api);
  }
  if (opts.allRepositories) {
    VELMOR_TRY(managed::RecordIntegrationConsent(s.store, managed::kSourceExplicitIntegration, true, s.task));
  } else {
    VELMOR_TRY(managed::ManagedConsent(s.store, true, s.task));
  }
  // Consent given here is for this environment only: a portable setup the
  // user has not approved is declined by it.
  if (s.task.portable && !s.task.portable_approved) s.task.portable_declined = true;
  VELMOR_TRY(s.store.Save(s.task));
  managed::TaskResult r = stateResult("consent_recorded");
  r.authenticated = true;
  r.upload_approved = true;
  return s.print(std::move(r));
}

base::Status runRevoke(taskSession& s, const taskOptions& opts) {
  VELMOR_ASSIGN(std::optional<managed::ConsentEvidence> evidence,
                managed::SavedConsentEvidence(s.store.root, s.task));
  if (opts.allRepositories || (evidence && evidence->all_repositories)) {
    VELMOR_TRY(managed::RecordIntegrationConsent(s.store, managed::kSourceIntegrationRevoked, false, s.task));
  } else {
    VELMOR_TRY(managed::RevokeManagedConsent(s.store, s.task));
  }
  managed::TaskResult r = stateResult("consent_revoked");
  r.authenticated = true;
  if (s.task.portable_approved) {
    if (auto st = managed::RemovePortable(s.cmd.Context(), s.settled->env, s.task); !st) {
      r.error = st.error().message();
      r.action =
          "Local upload approval is revoked. The portable record could not be removed; remove this repository's "
          "private portable record before using another environment.";
    }
  }
  return s.print(std::move(r));
}

base::Status runLogin(taskSession& s, const taskOptions& opts) {
  auto st = managedApproval(s.cmd, *s.settled, s.store, s.task);
  if (st) return {};
  managed::OutputCall call{
      .command = s.name, .ctx = s.cmd.Context(), .env = s.settled->env, .store = s.store, .out = s.cmd.OutOrStdout()};
  return managed::OutputNetworkError(call, st.error(), s.task, opts.wait);
}

base::Status run(taskSession& s, const taskOptions& opts) {
  const std::string& name = s.name;
  if (name == "repair") return runRepair(s);
  if (name == "context") return runContext(s);
  if (name == "rollback") return runRollback(s);
  if (name == "pause" || name == "resume") return runPauseResume(s);
  if (s.task.paused) return s.print(stateResult("paused"));
  if (name == "login") return runLogin(s, opts);

  // The engine's commands check the checkout's identity, a git run of a
  // few milliseconds that needs nothing the account check decides: it
  // runs while the account is verified over the network. A command that
  // stops before the engine only cancels it.
  const bool engine = name == "submit" || name == "status" || name == "respond" || name == "finish" ||
                      name == "retry" || name == "hook";
  base::Result<std::string> checkout = base::Fail("checkout identity not read");
  base::TaskGroup ahead(s.cmd.Context());
  bool reading = false;
  if (engine) {
    reading = static_cast<bool>(ahead.Spawn(
        [&checkout, &ahead, env = &s.settled->env, repo = s.task.repo] {
          checkout = git::RepositoryIdentity(ahead.context(), *env, repo);
        }));
  }
  // A submission's capture reads only the checkout, and waiting for the
  // account check first cost it the service's round trip and the network
  // library's load: it runs while the check is under way, where the task's
  // stored account already holds the upload consent the checks below ask
  // for. Every check still decides as before; nothing captured is sent
  // before they pass. The capture keeps to this thread, whose heap it is
  // tuned for; the check runs beside it and stops it when it fails.
  base::Result<managed::AccountIdentity> identity = base::Fail("account not checked");
  std::shared_ptr<EarlyCapture> early;
  if (name == "submit" && !s.task.account_id.empty() && !s.task.portable && managed::SubmitCaptures(s.task) &&
      managed::ManagedConsent(s.store, false, s.task).value_or(false)) {
    auto [captureCtx, stopCapture] = base::Context::WithCancel(s.cmd.Context());
    base::TaskGroup checking(s.cmd.Context());
    if (checking.Spawn([&s, &identity, stop = stopCapture] {
          identity = s.identity();
          if (!identity || identity->ID != s.task.account_id) stop();
        })) {
      early = std::make_shared<EarlyCapture>();
      early->result = managed::WorkspaceCapture(s.settled->env)(captureCtx, s.task);
      (void)checking.Wait();  // the outcome is in identity
    }
    stopCapture();
  }
  if (!early) identity = s.identity();
  if (!identity) {
    managed::TaskResult r = stateResult("authentication_required");
    r.error = identity.error().message();
    managed::AddNetworkHelp(r, identity.error(), s.task, {.command = name, .wait = opts.wait});
    return s.print(std::move(r));
  }
  if (!s.task.account_id.empty() && s.task.account_id != identity->ID) {
    return base::Fail("task account changed; original account login required");
  }
  s.task.account_id = identity->ID;

  if (name == "consent") return runConsent(s, opts);
  if (name == "revoke") return runRevoke(s, opts);
  if (s.task.portable && !s.task.portable_declined) {
    if (auto st = managed::CheckPortable(s.cmd.Context(), s.settled->env, s.store, s.task); !st) {
      managed::TaskResult r = stateResult("consent_required");
      r.authenticated = true;
      r.error = st.error().message();
      return s.print(std::move(r));
    }
  }

  VELMOR_ASSIGN(bool consented, managed::ManagedConsent(s.store, false, s.task));
  if (!consented) {
    managed::TaskResult r = stateResult("consent_required");
    r.authenticated = true;
    return s.print(std::move(r));
  }
  if (name == "hook-setup") return runHookSetup(s, opts);
  if (name == "claude-permissions") return runClaudePermissions(s, opts);
  if (name == "codex-policy") return runCodexPolicy(s, opts);
  if (reading) {
    (void)ahead.Wait();  // the outcome is in checkout
  } else {
    checkout = git::RepositoryIdentity(s.cmd.Context(), s.settled->env, s.task.repo);
  }
  return runEngineSubcommand(s, identity->Credential.Token, checkout, std::move(early));
}

}  // namespace
}  // namespace task_run

base::Status runTaskSubcommand(cli::Command& cmd, std::string_view handle, const taskOptions& opts) {
  VELMOR_ASSIGN(std::unique_ptr<taskSession> session, openTaskSession(cmd, handle));
  return task_run::run(*session, opts);
}

}  // namespace velmor::cmd
