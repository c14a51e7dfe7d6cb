/*
 * Answers whether the upload approval holds at the moment of the call, and for which account: the
 * result is either full evidence or nothing. The local checks come first and the account question
 * last, so a withdrawn grant starts no lookup. Entries per token live in a block shared with the
 * background tasks and guarded by its mutex. The first call for an unknown token yields nothing,
 * and a later one picks up what the task stored.
 */
#include "cmd/watch/watch_consent.h"

#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "sessionwatch/records.h"
#include "watch/agent_hook_state.h"

namespace velmor::cmd {
namespace watch_consent {

constexpr auto kWhoamiLimit = std::chrono::seconds(5);

}  // namespace watch_consent

watchAccounts::watchAccounts(base::TaskGroup& group, Lookup lookup)
    : group_(group), known_(std::make_shared<known>()) {
  known_->lookup = std::move(lookup);
}

void watchAccounts::Prefetch(const std::string& token) {
  {
    std::lock_guard lock(known_->mu);
    entry& e = known_->entries[token];
    if (e.account || e.running) return;
    // After a failure at second 100, a call at 109 returns here and one at 110 asks again.
    if (e.failed && base::Clock::now() - e.failedAt < kRetryAfter) return;
    // Set under the same lock as the checks above, so two callers cannot both start a lookup for
    // one token.
    e.running = true;
  }
  base::Status started = group_.Spawn([k = known_, token](const base::Context& ctx) -> base::Status {
    // Runs before the lock is taken; otherwise a slow answer would block Account for as long.
    base::Result<std::string> account = k->lookup(ctx, token);
    std::lock_guard lock(k->mu);
    entry& e = k->entries[token];
    e.running = false;
    // An empty id counts as a failure, so it is retried rather than cached as an account.
    if (account && !account->empty()) {
      e.account = std::move(*account);
    } else {
      e.failed = true;
      e.failedAt = base::Clock::now();
    }
    return base::Ok();
  });
  if (!started) {
    // No thread now, or the watcher is ending: a later reply asks again.
    std::lock_guard lock(known_->mu);
    // failed stays as it was: no lookup ran, so this adds no waiting time before the next attempt.
    known_->entries[token].running = false;
  }
}

std::optional<std::string> watchAccounts::Account(const std::string& token) {
  {
    std::lock_guard lock(known_->mu);
    auto it = known_->entries.find(token);
    if (it != known_->entries.end() && it->second.account) return it->second.account;
  }
  Prefetch(token);
  return std::nullopt;
}

watchAccounts::Lookup serviceAccountLookup(const std::string& apiURL) {
  return [client = ferrowick::NewClientWithBaseURL(apiURL)](const base::Context& ctx,
                                                             const std::string& token) -> base::Result<std::string> {
    auto [limited, cancel] = base::Context::WithTimeout(ctx, watch_consent::kWhoamiLimit);
    base::Result<ferrowick::WhoamiResponse> who = ferrowick::Whoami(client, limited, token);
    cancel();
    if (!who) return std::unexpected(who.error());
    return who->ID;
  };
}

std::optional<sessionwatch::ConsentEvidence> currentWatchConsent(cli::Command& cmd, const base::Environment& env,
                                                                 const watch::watchEnvironment& file,
                                                                 const watchCredentials& credentials,
                                                                 const watchConfiguration& cfg,
                                                                 watchAccounts& accounts) {
  const sessionwatch::Config& w = cfg.Watch;
  auto uninstalling = watch::installerUninstalling(cfg.ManagerHome);
  // Failing to find out counts the same as uninstalling: no evidence.
  if (!uninstalling || *uninstalling) return std::nullopt;
  auto state = watch::readAgentHookState(cfg.ManagerHome);
  if (!state) return std::nullopt;
  auto consent = watch::agentHookConsent(w.API, w.Agent, "", *state);
  if (!consent) return std::nullopt;
  auto token = watchToken(cmd, env, w.API, file, *state);
  // The token is resolved afresh and must equal the configured one, or the evidence would describe
  // another login than the watcher's.
  if (!token || *token != w.Token) return std::nullopt;
  std::string account;
  // Anonymous tokens get an account name derived locally, so their evidence does not wait for a
  // lookup.
  if (ferrowick::IsAnonymousToken(w.Token)) {
    account = "anonymous:" + sessionwatch::Key(w.Token);
  } else {
    std::optional<std::string> known = accounts.Account(w.Token);
    if (!known) return std::nullopt;
    account = std::move(*known);
  }
  return sessionwatch::ConsentEvidence{
      .Account = std::move(account),
      .Service = w.API,
      .Profile = credentials.profile,
      .CredentialDirectory = credentials.directory,
      .Agent = w.Agent,
      .AllRepositories = consent->AllRepositories,
      .Repositories = consent->Directories,
      .Includes = {"repository_snapshots", "task_context", "finding_responses"},
  };
}

}  // namespace velmor::cmd
