// Browser approval of a managed task's uploads: a pending request kept in
// the store between processes, the service's page for it, the poll for
// the user's decision, and on approval the credential, the consent, the
// portable record and the reviewer policy it covers. Callers hold the
// task's lock throughout, the --wait polling included.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "ferrowick/setup.h"
#include "managed/credentials.h"
#include "managed/identity.h"
#include "managed/portable.h"
#include "managed/result.h"
#include "managed/result_output.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// The longest --wait a command may ask for.
inline constexpr std::chrono::seconds kMaxApprovalWait{45};

// "invalid repository approval URL".
const base::Error& ErrApprovalURL();

// approvals/<handle>.json; the request's field list is the wire's
// (ferrowick/setup_json.h, included where the record is read or written).
struct PendingApproval {
  ferrowick::ManagedSetupRequest input;
  std::string credential;
  std::string verifier;
  std::string url;
  bool install_policy = false;
  bool browser_opened = false;
  base::Time expires;
};

template <class V, base::RecordOf<PendingApproval> R>
void JSONFields(V& v, R& p) {
  v("input", p.input);
  v("credential", p.credential);
  v("verifier", p.verifier);
  v("url", p.url);
  v("install_policy", p.install_policy, base::kOmitEmpty);
  v("browser_opened", p.browser_opened, base::kOmitEmpty);
  v("expires", p.expires);
}

// What the approval reaches outside the store; the command layer fills
// it, tests replace parts.
struct ApprovalDeps {
  // The application clock: expiry, the wait budget.
  std::function<base::Time()> now;
  // Sleeps d on the application clock; the context's error when it ends.
  std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
  CredentialLookup lookup;
  CredentialStore credentials;
  // n bytes of the system's random source.
  std::function<base::Result<std::string>(std::size_t n)> random;
  // Whether a local desktop browser may be opened (no remote session).
  std::function<bool()> desktop;
  // Opens url in the local browser within its own short deadline.
  std::function<base::Status(const base::Context& ctx, std::string_view url)> open_browser;
  // The managed review instructions (without the paragraphs the approval
  // puts in front).
  std::function<std::string(const Task& task)> instructions;
  // Installs the Codex reviewer policy the approval covers for the
  // consent in force, unless the user declined exactly that policy
  // (InstallApprovedCodexPolicy). Empty: onboarding stays pending.
  std::function<base::Status(const base::Context& ctx, const Store& store, const ConsentEvidence& evidence)>
      install_codex_policy;
};

struct ApprovalCall {
  // The command's name ("prepare", "login"), its context, environment and
  // output: the result is printed through the finishing pass.
  OutputCall output;
  // The command's --wait when it defines one (only `task login`); whether
  // it was given on the command line.
  std::optional<std::chrono::nanoseconds> wait;
  bool wait_given = false;
  ApprovalDeps deps;
};

// Runs the approval for task and prints its result; saves the task.
base::Status ManagedApproval(const ApprovalCall& call, Task& task);

// Fills the approval fields of an "approval_required" result.
void PendingApprovalMessage(TaskResult& result, const PendingApproval& pending, const Task& task);

// The task's checkout first, then the other repositories of the same
// account, service and profile that already hold an approved consent.
base::Result<std::vector<ferrowick::ManagedSetupRepository>> ManagedApprovalRepositories(std::string_view root,
                                                                                        const Task& task);

// The host (with port) of the API URL; else the URL without a final "/api".
std::string DisplayManagedService(std::string_view api);

// The task instructions: the managed review text, behind the paragraphs of
// an anonymous and of a setup-only task.
std::string TaskInstructions(const Task& task, std::string_view review_instructions);

// Checks a page address the service returned against the task's API URL
// and the request identifier.
base::Status CheckApprovalURL(std::string_view url, std::string_view api, std::string_view request);

}  // namespace velmor::managed
