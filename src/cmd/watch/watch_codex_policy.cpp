/*
 * Reports, decides or removes the Codex reviewer policies that match the upload approvals in an
 * installer's state file. The run function reads that state first and branches to removal, which
 * needs neither token nor account. Otherwise it settles service, credentials and account, then
 * inspects one policy per approved directory. Each policy gets a digest, and a decision takes
 * effect only where the caller's digest equals one computed afresh in this run. Removal works
 * under the Codex lock and replaces the config only if it still holds the text that was read.
 */
#include "cmd/watch/watch_codex_policy.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "cmd/watch/watch_credentials.h"
#include "ferrowick/accounts.h"
#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "git/root.h"
#include "managed/codex_policy.h"
#include "managed/consent.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "watch/watch_env.h"

namespace velmor::cmd {
namespace watch_codex_policy {
namespace {

// Bounds the one identity request, so an unresponsive service cannot hold up the installer that
// waits for this command.
constexpr auto kWhoamiLimit = std::chrono::seconds(15);

// Shared by the three modes: remove excludes decision and proposal, while preserve is read by
// removal alone.
struct flags {
  std::string managerHome;
  std::string decision;
  std::string proposal;
  bool remove = false;
  std::vector<std::string> preserve;
};

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The text with every occurrence of what removed.
std::string withoutEvery(std::string text, std::string_view what) {
  // The search goes on from the place of the cut, since the following text has moved there. The
  // argument must not be empty: find would match at once, erase nothing and loop forever.
  // removeNodeCodexPolicies skips empty records for that reason.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// An unset flag yields an empty string, whatever its default, so that the caller can tell an
// explicit choice from none and fall back to the directory settings or the recorded state.
base::Result<std::string> globalFlag(cli::Command& cmd, std::string_view name) {
  if (!cmd.ParsedFlags().Changed(std::string(name))) return std::string();
  return cmd.ParsedFlags().GetString(std::string(name));
}

// The account a decline and a block are keyed by: an anonymous token
// stands for itself, any other is asked of the service.
base::Result<std::string> accountOf(const base::Context& ctx, const std::string& api, const std::string& token) {
  // The account is the token's hash behind a prefix, so the token itself does not enter the policy
  // scope and no request is made.
  if (ferrowick::IsAnonymousToken(token)) return "anonymous:" + base::Sha256Hex(token);
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kWhoamiLimit);
  auto who = ferrowick::Whoami(ferrowick::NewClientWithBaseURL(api), limited, token);
  // Cancelled before the result is looked at, so that the timer is released on the failing path as
  // well.
  cancel();
  if (!who) return base::Fail(who.error());
  // An empty ID would key decisions to no account at all, so it counts as a failure.
  if (who->ID.empty()) return base::Fail("account identity missing");
  return who->ID;
}

// What one approval's proposal became in this run.
struct proposal {
  managed::CodexReviewPolicy policy;
  std::string digest;
};

// Hashes the decision path derived from store and policy, giving 64 hex digits. A proposal
// therefore stops matching as soon as anything that enters this path changes.
std::string digestOf(const std::string& store, const managed::CodexReviewPolicy& policy) {
  return base::Sha256Hex(managed::CodexReviewPolicyDecisionPath(store, policy));
}

// Takes the evidence by value because the second look clears its credential directory; the caller
// goes on using the full scope.
base::Result<bool> declined(const base::Environment& env, const std::string& store, managed::ConsentEvidence evidence,
                            const managed::CodexReviewPolicy& policy) {
  VELMOR_ASSIGN(bool now, managed::CodexReviewPolicyDeclined(store, &policy));
  if (now) return true;
  // Declines recorded before the credential directory was part of the
  // scope still count.
  evidence.credential_directory.clear();
  // The older scope needs an inspection of its own, as the policy built from it differs from the
  // one passed in. Both are looked up in the same store.
  VELMOR_ASSIGN(managed::CodexConfigInspection earlier, managed::InspectCodexReviewPolicy(env, evidence));
  return managed::CodexReviewPolicyDeclined(store, &earlier.policy);
}

base::Status runRemove(cli::Command& cmd, const base::Environment& env, const flags& f,
                       const watch::agentHookState& state) {
  if (!f.decision.empty() || !f.proposal.empty()) return base::Fail("remove cannot be combined with a policy decision");
  VELMOR_ASSIGN(nodeCodexPolicyRemoval removal, removeNodeCodexPolicies(cmd.Context(), env, f.preserve, state));
  base::JSON out = base::JSON::object();
  out["changed"] = removal.changed;
  out["config_path"] = removal.config_path;
  out["preserved_policy"] = removal.preserved_policy;
  out["removed"] = true;
  return base::WriteAll(cmd.OutOrStdout(), base::Write(out, {.newline = true}));
}

base::Status run(cli::Command& cmd, const base::Environment& env, const flags& f) {
  const base::Context& ctx = cmd.Context();
  // These argument checks come before the state is read, so a wrong call fails the same way
  // whether or not a state file exists.
  if (!f.managerHome.starts_with("/")) return base::Fail("absolute manager home required");
  if (!f.decision.empty() && f.decision != "allow" && f.decision != "decline") {
    return base::Fail("invalid policy decision");
  }
  VELMOR_ASSIGN(watch::agentHookState state, watch::readAgentHookState(f.managerHome));
  // Removal leaves here, before tokens and the account are settled, which is what lets it work
  // offline.
  if (f.remove) return runRemove(cmd, env, f, state);

  VELMOR_ASSIGN(watch::watchEnvironment file, watch::directoryWatchEnvironment(ctx, env, "."));
  VELMOR_ASSIGN(std::string flagAPI, globalFlag(cmd, "api-url"));
  auto [api, checked] = watch::agentHookAPI(flagAPI, watch::watchEnvironmentValue(file, env, "VELMOR_API_URL"), state.API);
  VELMOR_TRY(checked);
  VELMOR_ASSIGN(watch::Config consent, watch::agentHookConsent(api, "codex", "", state));
  VELMOR_ASSIGN(std::string token, watchToken(cmd, env, api, file, state));
  VELMOR_ASSIGN(watchCredentials credentials, watchCredentialProfile(cmd, env, api, file, state));
  // Made absolute because the directory becomes part of the policy scope and of the store path; a
  // relative one would change meaning with the working directory.
  VELMOR_ASSIGN(credentials.directory, paths::Absolute(credentials.directory));
  VELMOR_ASSIGN(std::string account, accountOf(ctx, api, token));
  const std::string store = paths::Join({credentials.directory, "managed"});

  std::vector<std::string> directories = consent.Directories;
  // Consent for all repositories becomes a single empty entry: the loop runs once, skips the
  // repository lookup and inspects one policy with all_repositories set.
  if (consent.AllRepositories) directories = {""};
  std::vector<proposal> proposals;
  bool applied = false;
  std::string self;
  for (const std::string& dir : directories) {
    std::string repository;
    if (!dir.empty()) {
      VELMOR_ASSIGN(repository, git::RepositoryIdentity(ctx, env, dir));
    }
    const managed::ConsentEvidence evidence{.credential_directory = credentials.directory,
                                            .account = account,
                                            .repository = repository,
                                            .service = api,
                                            .profile = credentials.profile,
                                            .all_repositories = consent.AllRepositories,
                                            .agent = "codex"};
    VELMOR_ASSIGN(managed::CodexConfigInspection inspected, managed::InspectCodexReviewPolicy(env, evidence));
    proposal p{.policy = std::move(inspected.policy)};
    p.digest = digestOf(store, p.policy);
    VELMOR_ASSIGN(bool isDeclined, declined(env, store, evidence, p.policy));
    // Without a decision the proposal flag has no effect and the run only inspects. With one, a
    // directory whose digest differs is still listed but not touched.
    if (!f.decision.empty() && f.proposal == p.digest) {
      if (f.decision == "decline") {
        VELMOR_TRY(managed::DeclineCodexReviewPolicy(store, &p.policy));
        isDeclined = true;
      } else if (isDeclined) {
        // A recorded decline outranks a later allow, even for the exact digest; declining again is
        // accepted.
        return base::Fail("explicit policy decline is preserved; revisit the decision before allowing it");
      } else {
        VELMOR_TRY(managed::InstallCodexReviewPolicy(ctx, env, evidence));
      }
      // Inspected again so that the output shows the state after the decision. The digest stays
      // the one the caller approved.
      VELMOR_ASSIGN(managed::CodexConfigInspection again, managed::InspectCodexReviewPolicy(env, evidence));
      p.policy = std::move(again.policy);
      applied = true;
    }
    // The inspected state does not reflect declines, so it is overwritten here; otherwise the
    // policy would be offered again below.
    if (isDeclined) p.policy.state = "declined";
    if (p.policy.state != "configured" && p.policy.state != "declined") {
      // The executable path is looked up at most once, and not at all when no policy is open for a
      // decision.
      if (self.empty()) {
        VELMOR_ASSIGN(self, runtimeversion::executablePath(env));
      }
      // The eleven words both commands share; the digest is the last, at index 10. Adding the
      // decision and its value makes thirteen.
      std::vector<std::string> base = {self,          "--api-url",      api,          "--profile",
                                       credentials.profile, "watch", "codex-policy", "--manager-home",
                                       f.managerHome, "--proposal",     p.digest};
      p.policy.install_command = base;
      p.policy.install_command.insert(p.policy.install_command.end(), {"--decision", "allow"});
      // The install command has already copied the list, so it can be moved from now; the other
      // order would leave install empty.
      p.policy.decline_command = std::move(base);
      p.policy.decline_command.insert(p.policy.decline_command.end(), {"--decision", "decline"});
    }
    proposals.push_back(std::move(p));
  }
  // No digest matched, so nothing was installed or declined. Failing here keeps the caller from
  // taking the plain listing for a success.
  if (!f.decision.empty() && !applied) {
    return base::Fail("policy scope or configuration changed; inspect and approve the new proposal");
  }
  base::JSON out = base::JSON::object();
  out["activation"] = "unverified";
  out["policies"] = base::JSON::array();
  for (const proposal& p : proposals) out["policies"].push_back(base::EncodeValue(p.policy));
  return base::WriteAll(cmd.OutOrStdout(), base::Write(out, {.newline = true}));
}

}  // namespace
}  // namespace watch_codex_policy

std::string stripNodeCodexPolicies(std::string_view text, const std::vector<std::string>& preserved,
                                   const watch::agentHookState& state) {
  // The callback returns true for a block to drop. A scope without a credential directory cannot
  // be tied to this installation and stays, as does one whose service has no recorded directory or
  // a different one. A missing agent counts as codex.
  return managed::RemoveCodexPolicyBlocks(text, [&](const managed::CodexPolicyScope& scope, std::string_view) {
    if (scope.credential_directory.empty()) return false;
    auto recorded = state.CredentialDirs.find(scope.service);
    if (recorded == state.CredentialDirs.end() || recorded->second != scope.credential_directory) return false;
    if (!scope.agent.empty() && scope.agent != "codex") return false;
    return !watch_codex_policy::contains(preserved, scope.service);
  });
}

base::Result<nodeCodexPolicyRemoval> removeNodeCodexPolicies(const base::Context& ctx, const base::Environment& env,
                                                             const std::vector<std::string>& preserved,
                                                             const watch::agentHookState& state) {
  nodeCodexPolicyRemoval out;
  VELMOR_ASSIGN(std::string home, managed::CodexHome(env));
  VELMOR_ASSIGN(out.config_path, managed::CodexConfigPath(env));
  // Taken before the config is read, so that reading, editing and replacing fall under one lock.
  VELMOR_ASSIGN(publock::Lock lock, managed::LockCodexPolicy(ctx, home));
  // Kept unchanged until the replacement, which compares it with the file to notice an edit made
  // by a program that does not take the lock.
  VELMOR_ASSIGN(std::string read, managed::ReadCodexConfig(out.config_path));
  VELMOR_ASSIGN(std::string current, managed::CodexExtraPolicy(read));
  std::string text = stripNodeCodexPolicies(current, preserved, state);
  for (const watch::agentCodexPolicy& recorded : state.CodexPolicies) {
    if (recorded.ConfigPath != out.config_path || recorded.ExtraPolicy.empty()) continue;
    // A recorded text goes whole in two cases. Either stripping leaves nothing of it, so it held
    // only blocks of this installation, or it starts with the policy heading and no service is to
    // be preserved. The second case catches blocks whose credential directory no longer matches
    // the state.
    const bool ownWhole = stripNodeCodexPolicies(recorded.ExtraPolicy, preserved, state).empty();
    const bool headed = recorded.ExtraPolicy.starts_with(std::string(managed::kCodexPolicyHeading) + "\n");
    if (ownWhole || (preserved.empty() && headed)) {
      text = watch_codex_policy::withoutEvery(std::move(text), recorded.ExtraPolicy);
    }
  }
  // Set before the early return, so the result also tells when nothing changed that policy blocks
  // remain.
  out.preserved_policy = text.find(std::string(managed::kCodexPolicyHeading) + "\n") != std::string::npos;
  // An unchanged policy means no write at all, so a missing config file is not created.
  if (text == current) return out;
  VELMOR_ASSIGN(std::string patched, managed::PatchCodexAutoReviewString(read, "extra_policy", text));
  VELMOR_TRY(managed::ReplaceCodexConfig(home, out.config_path, read, patched,
                                         {.temp_prefix = ".velmor-uninstall-",
                                          .changed_message = "Codex config changed during removal; retry",
                                          .backup = false}));
  out.changed = true;
  // Closed explicitly so that a failure to release the lock is reported rather than lost.
  VELMOR_TRY(lock.Close());
  return out;
}

std::unique_ptr<cli::Command> newWatchCodexPolicyCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("codex-policy",
                                            "Inspect or decide the Node installer's scoped Codex reviewer policy");
  // Held by the run closure too, because the parser writes through raw pointers after this
  // function has returned.
  auto f = std::make_shared<watch_codex_policy::flags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->managerHome, "manager-home", "", "", "Node installer state directory");
  fl.StringVar(&f->decision, "decision", "", "", "explicit allow or decline decision");
  fl.StringVar(&f->proposal, "proposal", "", "", "exact proposal digest returned by inspection");
  fl.BoolVar(&f->remove, "remove", "", false, "Remove recognized permissions owned by this installation offline");
  fl.StringSliceVar(&f->preserve, "preserve-service", "", {}, "Keep permissions shared with another installation");
  cmd->args = cli::NoArgs;
  // The installer runs it as a child and reads its JSON alone: neither the
  // settings and profile resolution nor the notices of the root run.
  cmd->persistent_pre_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->persistent_post_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->run = [env, f](cli::Command& c, const cli::Args&) { return watch_codex_policy::run(c, env, *f); };
  return cmd;
}

}  // namespace velmor::cmd
