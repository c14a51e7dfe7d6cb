/*
 * Gets the user's decision on repository uploads through a browser page and turns it into a stored
 * credential, a recorded consent and finished setup. ManagedApproval drives it: saved consent ends
 * the call early, otherwise it creates or resumes a pending approval, polls the service and prints
 * either the page to open or the ready result. The pending approval is kept in a file under the
 * task's handle, so a later command can go on with the same request. Order matters at the end: the
 * credential is stored first, then the consent, then the policy, whose installation reads that
 * consent back.
 */
#include "managed/approval.h"

#include <algorithm>
#include <filesystem>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/url.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "ferrowick/setup_json.h"
#include "managed/consent.h"
#include "managed/engine.h"
#include "sourcesnapshot/manifest.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace approval_cpp {
namespace {

constexpr std::string_view kRepositoryApproval = "repository_approval";
constexpr std::chrono::minutes kPendingLifetime{30};
constexpr std::chrono::seconds kPollInterval{2};

std::string pendingPath(std::string_view root, std::string_view handle) {
  return std::string(root) + "/approvals/" + std::string(handle) + ".json";
}

// The file holds the verifier and the credential, hence a directory for the owner alone.
// ManagedApproval calls this after each step that changes the request, so an interrupted command
// can be taken up from there.
base::Status writePending(std::string_view root, std::string_view handle, const PendingApproval& p) {
  const std::string dir = std::string(root) + "/approvals";
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  return watch::Write(pendingPath(root, handle), p);
}

// URL-safe Base64 without padding: 32 bytes become 43 characters that need no escaping in a URL
// fragment.
std::string rawURL(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Variant::kRawURL); }

// A checkout named by its Git directory shows as the directory holding it.
std::string checkoutOf(const std::string& path) {
  // "/work/a/.git" shows as "/work/a". A path ending in "x.git" stays whole, because the last
  // component must be exactly ".git".
  std::filesystem::path p(path);
  if (p.filename() == ".git") return p.parent_path().string();
  return path;
}

std::string scopeText(bool all) {
  return all ? "all current and future repositories used by this coding agent with the displayed Velmor account, "
               "service, and profile"
             : "this repository and its linked worktrees";
}

// The stage is saved before anything is printed, so a caller does not see a result the stored task
// lacks. If the save fails, nothing is printed.
base::Status printResult(const ApprovalCall& call, Task& task, TaskResult r) {
  task.stage = r.state;
  VELMOR_TRY(call.output.store.Save(task));
  return OutputManaged(call.output, task, std::move(r));
}

// Checks nothing itself: the caller must already have established the consent it announces.
// Without an instructions hook the text consists of the notes TaskInstructions adds.
TaskResult readyResult(const ApprovalCall& call, const Task& task) {
  TaskResult r;
  r.state = "ready";
  r.authenticated = true;
  r.upload_approved = true;
  r.instructions = TaskInstructions(task, call.deps.instructions ? call.deps.instructions(task) : std::string());
  return r;
}

PortableDeps portableDeps(const ApprovalCall& call) {
  return PortableDeps{.env = call.output.env,
                      .now = call.deps.now,
                      .lookup = call.deps.lookup,
                      .credentials = call.deps.credentials};
}

// The policy step: with apply false (a `task login --wait`), or without an
// installer in this build, onboarding stays pending for a later call.
base::Status finishPolicy(const ApprovalCall& call, Task& task, bool apply) {
  if (!task.onboarding_pending) return {};
  // Tested before apply, so a pending policy for another agent is an error even in a call that
  // would leave the policy for later.
  if (task.agent != "codex") return base::Fail("unsupported pending policy setup");
  if (!apply || !call.deps.install_codex_policy) return {};
  VELMOR_ASSIGN(auto evidence, SavedConsentEvidence(call.output.store.root, task));
  if (!evidence) return base::Fail("verified upload consent required before policy installation");
  VELMOR_TRY(call.deps.install_codex_policy(call.output.ctx, call.output.store, *evidence));
  // Cleared after the installer has succeeded. If it fails, the flag stays set and the next call,
  // finding the saved consent, tries the policy again.
  task.onboarding_pending = false;
  return call.output.store.Save(task);
}

// The service was given a hash of the verifier when the request was created; sending the verifier
// itself shows that the poll comes from the side that made the request.
base::Result<ferrowick::ManagedSetupResult> poll(const ApprovalCall& call, const ferrowick::Client& client,
                                                 const PendingApproval& p) {
  auto answer = ferrowick::PollManagedSetup(client, call.output.ctx, p.input.Request, p.verifier);
  if (!answer) return base::Fail(NetworkError(kRepositoryApproval, answer.error()));
  return answer;
}

base::Result<PendingApproval> newPending(const ApprovalCall& call, const Task& task, const std::string& credential) {
  // One draw serves three values: bytes 0 to 31 become the verifier, 32 to 63 the request id and
  // 64 to 95 a capability token, which is used when there is no stored credential.
  VELMOR_ASSIGN(std::string bytes, call.deps.random ? call.deps.random(96) : base::RandomBytes(96));
  // With fewer bytes, the substr calls below would throw or quietly give shorter values.
  if (bytes.size() != 96) return base::Fail("random source gave too few bytes");
  PendingApproval p;
  p.verifier = rawURL(std::string_view(bytes).substr(0, 32));
  p.credential =
      credential.empty() ? std::string(velmor::build::kAnonymousTokenPrefix) + rawURL(std::string_view(bytes).substr(64, 32))
                         : credential;
  // Matches finishPolicy, which refuses a pending policy for any agent but this one.
  p.install_policy = task.agent == "codex";
  p.expires = call.deps.now().Add(kPendingLifetime);
  VELMOR_ASSIGN(auto repositories, ManagedApprovalRepositories(call.output.store.root, task));
  // The challenge hashes the verifier's encoded text, not its raw bytes, because the text is what
  // poll sends.
  p.input = ferrowick::ManagedSetupRequest{.Resumable = true,
                                           .PortableState = task.portable,
                                           .Request = rawURL(std::string_view(bytes).substr(32, 32)),
                                           .CodeChallenge = rawURL(base::Sha256(p.verifier)),
                                           .Callback = "",
                                           .Profile = task.profile,
                                           .API = task.api,
                                           .AllRepositories = true,
                                           .Repositories = std::move(repositories),
                                           .Agents = {task.agent}};
  return p;
}

}  // namespace
}  // namespace approval_cpp

// The one error CheckApprovalURL fails with, whichever part of the URL is wrong.
const base::Error& ErrApprovalURL() {
  static const base::Error e = base::Error::Sentinel("invalid repository approval URL");
  return e;
}

// Falls back to the text itself when there is no host to show, less a trailing "/api": "local/api"
// shows as "local".
std::string DisplayManagedService(std::string_view api) {
  auto u = base::ParseURL(api);
  if (u && !u->Host.empty()) return u->Host;
  std::string s(api);
  if (s.ends_with("/api")) s.resize(s.size() - 4);
  return s;
}

// The notes go in front of the review text because they limit how it applies; the setup note even
// refers to the procedure "below". A task can get both notes, one or none.
std::string TaskInstructions(const Task& task, std::string_view review) {
  std::string out;
  if (task.account_id.starts_with("anonymous:")) {
    out +=
        "This task uses an installation capability token; no account is needed. authenticated=true confirms that "
        "credential, not an account sign-in. The saved repository upload consent applies to this installation. "
        "Continue through the same task commands without requiring sign-in. Reviews without an account are quick "
        "looks only.\n\n";
  }
  if (task.purpose == "setup") {
    out += "This is a setup-only task. Follow the returned readiness decisions for the active agent and verify "
           "readiness. Install optional hooks only after acceptance. If a hook asks for a session binding, resume "
           "this same setup using `velmor prepare --task " +
           task.handle +
           " --session ACTUAL_SESSION_ID` from the hook. Preserve native hook trust controls. Do not submit "
           "repository content or run a code review for this task. The coding review procedure below applies only "
           "to coding tasks.\n\n";
  }
  out += review;
  return out;
}

// Accepts a single form: the API's scheme and host, the path /cli/setup, no query, and a fragment
// naming this request.
base::Status CheckApprovalURL(std::string_view url, std::string_view api, std::string_view request) {
  auto page = base::ParseURL(url);
  auto base = base::ParseURL(api);
  if (!page || !base) return base::Fail(ErrApprovalURL());
  // The page must live on the API's own origin: a page elsewhere would
  // collect the user's decision for someone else.
  if (page->Scheme != base->Scheme || page->Host != base->Host || page->User || !page->Opaque.empty()) {
    return base::Fail(ErrApprovalURL());
  }
  if (page->Path != "/cli/setup" || !page->RawQuery.empty() || page->ForceQuery) return base::Fail(ErrApprovalURL());
  // A browser does not send the fragment to the server when it loads a page. Comparing it with our
  // own request id keeps a page for another request from being shown to the user.
  if (page->Fragment != "request=" + std::string(request)) return base::Fail(ErrApprovalURL());
  return {};
}

// Needs pending.url to be filled in already, and leaves state and authenticated to the caller. The
// action speaks to the agent, the markdown to the user, and both must describe the same scope.
void PendingApprovalMessage(TaskResult& r, const PendingApproval& pending, const Task& task) {
  const std::string service = DisplayManagedService(task.api);
  const std::string scope = approval_cpp::scopeText(pending.input.AllRepositories);
  const std::string sends =
      ". It sends repository snapshots, task context and review responses to " + service + ".";
  r.url = pending.url;
  r.browser_opened = pending.browser_opened;
  r.action = "Show the complete approval URL, including #request, and say: Allow Velmor to review " + scope + sends;
  r.display_markdown = "Velmor needs your approval. Open this link and choose Allow or Cancel:\n\n[" + pending.url +
                       "](" + pending.url + ")\n\nAllow lets Velmor review " + scope + sends;
  // Allow also leads to the policy installation, so both texts have to say so before the user
  // chooses.
  if (pending.install_policy) {
    r.action +=
        " Choosing Allow also remembers this same permission in Codex by installing its scoped reviewer policy, "
        "preserving unrelated settings. Hook installation and trust are separate.";
    r.display_markdown +=
        " Choosing Allow also remembers this permission in Codex through its scoped reviewer policy. Hook "
        "installation and trust are separate.";
  }
  r.action +=
      " Keep this chat waiting with wait_command while the user chooses on the page; after Allow, the CLI completes "
      "setup automatically.";
}

base::Result<std::vector<ferrowick::ManagedSetupRepository>> ManagedApprovalRepositories(std::string_view root,
                                                                                        const Task& task) {
  std::vector<ferrowick::ManagedSetupRepository> out;
  // The task's own repository is always the first entry. For a linked worktree "/work/b" of
  // "/work/a/.git", the main checkout is "/work/a" and the checkout "/work/b".
  out.push_back({.MainCheckout = std::filesystem::path(task.repository_id).filename() == ".git"
                                     ? std::filesystem::path(task.repository_id).parent_path().string()
                                     : task.repo,
                 .Checkout = task.repo});
  const std::string dir = std::string(root) + "/consents";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // No directory means that no consent has been recorded yet, so the task's own repository is
    // the whole list.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::Error::Errno("list", dir, ec.value()));
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json")) names.push_back(name);
  }
  // Directory order is unspecified; sorting gives the same list for the same files.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Consent c;
    // A consent that cannot be read fails the whole list instead of being left out of it.
    VELMOR_TRY(watch::Read(dir + "/" + name, c));
    if (!c.Approved || c.Account != task.account_id || c.API != task.api || c.Profile != task.profile) continue;
    // This repository already stands in front, so it is marked as granted there and not listed
    // twice.
    if (c.Repository == task.repository_id) {
      out.front().AlreadyGranted = true;
      continue;
    }
    const std::string shown = approval_cpp::checkoutOf(c.Repository);
    out.push_back({.MainCheckout = shown, .Checkout = shown, .AlreadyGranted = true});
  }
  return out;
}

// Meant to be called repeatedly for one task: a pending or cancelled approval is a printed result,
// not an error, and a later call finds the request in its file.
base::Status ManagedApproval(const ApprovalCall& call, Task& task) {
  const base::Context& ctx = call.output.ctx;
  const Store& store = call.output.store;
  const ApprovalDeps& deps = call.deps;
  if (!deps.credentials.stored || !deps.credentials.swap || !deps.now) {
    return base::Fail("credential store unavailable");
  }
  const bool applyPolicy = !(call.output.command == "login" && call.wait_given);
  const std::string key = ferrowick::AuthKey(task.api, task.profile);

  // 1-2: the stored credential as it stands (the compare-and-swap's
  // expectation) and the account it names.
  VELMOR_ASSIGN(ferrowick::AuthLookup before, deps.credentials.stored(key));
  auto identity = ManagedIdentity(ctx, deps.lookup, task);
  // A missing login is the one failure that may go on: the credential stays empty and newPending
  // makes a capability token. Anything else, such as a network error, must not be mistaken for
  // being signed out.
  if (!identity && !identity.error().Is(ErrAccountLoginRequired())) return base::Fail(identity.error());
  std::string credential;
  if (identity) {
    if (!task.account_id.empty() && task.account_id != identity->ID) {
      return base::Fail("task belongs to another account");
    }
    task.account_id = identity->ID;
    credential = identity->Credential.Token;
    VELMOR_ASSIGN(auto evidence, SavedConsentEvidence(store.root, task));
    // Saved consent is enough unless the task is portable and that choice is still open; then the
    // user has to see the page even though uploads are already approved.
    if (evidence && (!task.portable || task.portable_approved || task.portable_declined)) {
      if (task.portable_approved) {
        VELMOR_TRY(SavePortable(ctx, approval_cpp::portableDeps(call), store, false, task));
      }
      VELMOR_TRY(approval_cpp::finishPolicy(call, task, applyPolicy));
      return approval_cpp::printResult(call, task, approval_cpp::readyResult(call, task));
    }
  }

  // 3-5: the pending approval, reused until it expires or the portable
  // choice changes.
  const ferrowick::Client client = ferrowick::NewClientWithBaseURL(task.api);
  PendingApproval pending;
  if (auto st = watch::Read(approval_cpp::pendingPath(store.root, task.handle), pending); !st) {
    // A missing file means a fresh start. Other read errors stop here, so that a request the user
    // may have open is not replaced unnoticed.
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    pending = PendingApproval{};
  }
  const base::Time now = deps.now();
  // The expiry time itself still counts as valid: a request can be used at exactly 30 minutes and
  // is replaced after that.
  const bool expired = now > pending.expires;
  // A request made with a capability token starts without AnonymousAllowed, and a later call turns
  // it on. The poll comes first because a decision already made must stand. Only while it is
  // pending is the URL cleared, which makes the step below register the same request again with
  // the flag set.
  if (!pending.input.Request.empty() && !expired && !pending.input.AnonymousAllowed &&
      ferrowick::IsAnonymousToken(pending.credential)) {
    VELMOR_ASSIGN(auto answer, approval_cpp::poll(call, client, pending));
    if (answer.State == "pending") {
      pending.input.AnonymousAllowed = true;
      pending.url.clear();
      VELMOR_TRY(approval_cpp::writePending(store.root, task.handle, pending));
    }
  }
  if (pending.input.Request.empty() || expired || pending.input.PortableState != task.portable) {
    VELMOR_ASSIGN(pending, approval_cpp::newPending(call, task, credential));
    // Saved before the service hears of it, so if creating the page fails, the next call repeats
    // the same request id and verifier.
    VELMOR_TRY(approval_cpp::writePending(store.root, task.handle, pending));
  }

  // 6: the page, on the API's own origin only.
  if (pending.url.empty()) {
    auto created = ferrowick::CreateManagedSetup(client, ctx, pending.credential, pending.input);
    if (!created) return base::Fail(NetworkError(approval_cpp::kRepositoryApproval, created.error()));
    VELMOR_TRY(CheckApprovalURL(created->URL, task.api, pending.input.Request));
    pending.url = created->URL;
    VELMOR_TRY(approval_cpp::writePending(store.root, task.handle, pending));
  }

  // 7-9: poll, open the browser once, wait within the budget.
  VELMOR_ASSIGN(auto answer, approval_cpp::poll(call, client, pending));
  if (answer.State == "pending" && task.agent == "claude" && !pending.browser_opened && deps.desktop &&
      deps.open_browser && deps.desktop()) {
    // Failing to open a browser is no error: the URL is printed anyway, and the unset flag lets
    // the next call try again.
    if (deps.open_browser(ctx, pending.url)) {
      pending.browser_opened = true;
      VELMOR_TRY(approval_cpp::writePending(store.root, task.handle, pending));
    }
  }
  if (call.wait) {
    const std::chrono::nanoseconds wait = *call.wait;
    if (wait < std::chrono::nanoseconds(0) || wait > kMaxApprovalWait) {
      return base::Fail("--wait must be between 0 and 45s");
    }
    // Counts from the time read before the page was created and polled, so those requests use up
    // part of the wait.
    const base::Time until = now.Add(wait);
    while (answer.State == "pending") {
      const std::chrono::nanoseconds left = until.Sub(deps.now());
      if (left <= std::chrono::nanoseconds(0)) break;
      // The last step is cut to what is left. A wait of 5 seconds, leaving aside the time of the
      // requests, sleeps 2, 2 and 1 and polls after each.
      const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(approval_cpp::kPollInterval, left);
      if (deps.sleep) {
        VELMOR_TRY(deps.sleep(ctx, step));
      } else {
        VELMOR_TRY(ctx.Sleep(step));
      }
      VELMOR_ASSIGN(answer, approval_cpp::poll(call, client, pending));
    }
  }

  // 10: the decision.
  if (answer.State == "cancelled") {
    TaskResult r;
    r.state = "approval_declined";
    r.authenticated = identity.has_value();
    r.action = "Repository approval was cancelled. Velmor uploads remain disabled.";
    return approval_cpp::printResult(call, task, std::move(r));
  }
  if (answer.State == "pending") {
    TaskResult r;
    r.state = "approval_required";
    r.authenticated = identity.has_value();
    PendingApprovalMessage(r, pending, task);
    return approval_cpp::printResult(call, task, std::move(r));
  }
  // An unknown state stops here, before any credential or consent is written.
  if (answer.State != "approved") return base::Fail("invalid repository approval state");

  // 11: whose approval it is.
  std::string approvedID;
  ferrowick::Auth stored;
  if (!answer.Anonymous) {
    if (answer.Token.empty() || answer.AccountID.empty() || ferrowick::IsAnonymousToken(answer.Token)) {
      return base::Fail("repository approval has no authenticated account");
    }
    // The token is tried out before it is stored: the account it really belongs to must be the one
    // named in the answer.
    auto who = ferrowick::Whoami(client, ctx, answer.Token);
    if (!who) return base::Fail(NetworkError(operation::kAccountVerification, who.error()));
    if (who->ID != answer.AccountID) return base::Fail("repository approval account mismatch");
    approvedID = answer.AccountID;
    stored.Token = answer.Token;
  } else {
    // Accepted only if this request allowed it and was made with a capability token. The answer
    // must bring no token or account of its own, because the credential kept is the one from the
    // pending file.
    if (!pending.input.AnonymousAllowed || !ferrowick::IsAnonymousToken(pending.credential) ||
        !answer.Token.empty() || !answer.AccountID.empty()) {
      return base::Fail("invalid anonymous repository approval");
    }
    approvedID = "anonymous:" + sourcesnapshot::Digest(pending.credential);
    stored.Token = pending.credential;
  }
  if (!task.account_id.empty() && task.account_id != approvedID) {
    // One change of account is allowed: a task begun under this request's capability token may
    // move to the account the user signed in with.
    const bool movesToAccount = !answer.Anonymous && ferrowick::IsAnonymousToken(pending.credential) &&
                                task.account_id == "anonymous:" + sourcesnapshot::Digest(pending.credential);
    if (!movesToAccount) return base::Fail("repository approval belongs to another account");
  }

  // 12: every credential field the answer carries, so that the namespace
  // and team of the login it replaces are not lost.
  stored.ClientID = answer.ClientID;
  stored.ExpiresAt = answer.ExpiresAt;
  stored.RegistryNamespace = answer.RegistryNamespace;
  stored.Namespace = answer.Namespace;
  stored.Team = answer.Team;
  // The expected value was read before the page and the wait, so a login changed by another
  // process meanwhile does not match it. Consent follows only when the swap has succeeded.
  VELMOR_TRY(deps.credentials.swap(ctx, key, before.auth, before.found, stored));
  task.account_id = approvedID;

  // 13: the consent.
  if (pending.install_policy) {
    // Saved before the consent. If the command stops between the two steps or later, a call that
    // finds the consent still knows that the policy is due.
    task.onboarding_pending = true;
    VELMOR_TRY(store.Save(task));
  }
  // The recorded consent must be as wide as the scope the message showed, and both follow the same
  // field.
  if (pending.input.AllRepositories) {
    VELMOR_TRY(RecordIntegrationConsent(store, kSourceBrowserIntegration, true, task));
  } else {
    VELMOR_TRY(RecordManagedConsent(store, kSourceBrowserRepository, task));
  }

  // 14: portable setup and the policy.
  if (task.portable) {
    // Three answers are possible: a missing value is an error, false is a refusal that still
    // leaves the upload consent in force, and true saves the portable setup.
    if (!answer.PortableState) return base::Fail("the service did not confirm portable setup approval");
    if (*answer.PortableState) {
      VELMOR_TRY(SavePortable(ctx, approval_cpp::portableDeps(call), store, true, task));
    }
    // Exactly one of the two flags ends up true, which lets the next call return early on the
    // saved consent. They reach the disk with the next save of the task, at the latest in
    // printResult.
    task.portable_approved = *answer.PortableState;
    task.portable_declined = !*answer.PortableState;
  }
  VELMOR_TRY(approval_cpp::finishPolicy(call, task, applyPolicy));
  return approval_cpp::printResult(call, task, approval_cpp::readyResult(call, task));
}

}  // namespace velmor::managed
