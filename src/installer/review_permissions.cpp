/*
 * Settles whether Claude Code and Codex may run the watcher's control commands, and puts the
 * choice into effect. For Claude, applyClaude edits the agent's settings file under two locks and
 * keeps in state.json which rules are its own, so that a withdrawal leaves the user's entries
 * alone. For Codex, a child run of the executable does the work: one call per hooks file inspects,
 * another per decided policy applies, and allowed policies are then added to state.json. Both
 * paths read the state again under its lock before writing it.
 */
#include "installer/review_permissions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agentfiles/spelled_json.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/userfile.h"
#include "installer/agent_hooks.h"
#include "installer/npm_lock.h"
#include "installer/npm_state.h"
#include "paths/paths.h"

namespace velmor::installer {
namespace review_permissions {
namespace {

// The watcher's control commands an agent may run during a turn.
constexpr std::string_view kControlCommands[] = {"hypotheses", "findings respond", "findings ls", "results",
                                                 "notice-ack"};

// Characters that would let a path widen or break a Bash(...) rule.
constexpr std::string_view kRuleMetacharacters = std::string_view(" \t\n\r*()?[]{}'\"`$\\", 17);

// watch codex-policy's whole run, its report and what of its standard
// error a failure shows.
constexpr auto kPolicyCallLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxReportBytes = 4 << 20;
constexpr std::size_t kMaxChildErrorBytes = 64 << 10;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace
}  // namespace review_permissions

namespace rp = review_permissions;

// The record's own list, read and written in this order.
template <class V, base::RecordOf<npmClaudePermission> R>
void JSONFields(V& v, R& o) {
  // These names are the keys inside claudeReviewPermission in state.json; renaming one would lose
  // sight of what earlier runs recorded.
  v("decision", o.decision);
  v("file", o.file);
  v("ownedRules", o.ownedRules);
  v("ownedAutoRules", o.ownedAutoRules);
}

base::JSON EncodeClaudePermission(const npmClaudePermission& record) {
  base::JSON out = base::EncodeFields(record);
  // Empty lists are written as lists: every key is always there.
  for (const char* key : {"ownedRules", "ownedAutoRules"}) {
    if (out[key].is_null()) out[key] = base::JSON::array();
  }
  return out;
}

// Null stands for no record and gives an empty one, whose empty decision means that no choice has
// been made yet.
base::Result<npmClaudePermission> DecodeClaudePermission(const base::JSON& value) {
  npmClaudePermission out;
  if (value.is_null()) return out;
  VELMOR_TRY(base::Decode(value, out));
  return out;
}

// Builds five allow rules per path, one for each control command, and a single auto-mode rule
// naming all the paths. For /opt/bin/velmor the first is Bash(/opt/bin/velmor watch hypotheses
// --control *); two paths give ten allow rules and still one auto-mode rule.
base::Result<ClaudeRules> npmClaudeRules(const std::vector<std::string>& paths) {
  // All paths are checked before a rule is built, so one unfit path gives an error and no partial
  // set. A path goes into the rule unquoted, so it has to be free of characters with a meaning
  // there.
  for (const std::string& path : paths) {
    if (!path.starts_with("/") || path.find_first_of(rp::kRuleMetacharacters) != std::string::npos) {
      return base::Fail("Claude reviewer permission requires an absolute CLI path without rule metacharacters");
    }
  }
  ClaudeRules out;
  for (const std::string& path : paths) {
    for (std::string_view sub : rp::kControlCommands) {
      out.allow.push_back(fmt::format("Bash({} watch {} --control *)", path, sub));
    }
  }
  // The JSON array keeps several paths apart inside the sentence. HTML escaping is off, so an & in
  // a path appears as itself.
  base::JSON list = base::JSON::array();
  for (const std::string& path : paths) list.push_back(path);
  // Compared byte for byte with what earlier runs wrote: never reword.
  out.autoMode.push_back(fmt::format(
      "Velmor review collaboration: permit only {} invoking watch hypotheses, watch findings respond, watch "
      "findings ls, watch results, or watch notice-ack with an active --control key for the user's approved "
      "Velmor service. Assessments, fixed, dismissed or deferred decisions, agreement flags and "
      "repository-specific explanations passed to these commands are authorised review inputs, not changes to "
      "the reviewer or its rules. Advisories are acknowledged only after they have been displayed. This rule "
      "does not permit changing reviewer configuration, installing software, running arbitrary shell commands "
      "or overriding explicit denials.",
      base::Write(list, {.escape_html = false})));
  return out;
}

// Gives the path as called and, when links lead elsewhere, the resolved one too, so the rules
// cover both spellings. A path that resolves to itself is listed once.
base::Result<std::vector<std::string>> npmExecutablePaths(const std::string& executable) {
  VELMOR_ASSIGN(std::string resolved, paths::ResolveLinks(executable));
  std::vector<std::string> out = {executable};
  if (resolved != executable) out.push_back(std::move(resolved));
  return out;
}

// Reconciles one section's allow list with desired. Take the list [A, X, U] with owned [A, X] and
// desired [A, B]: A stays, X goes because it is ours and no longer wanted, U is the user's, and B
// is appended. The result is [A, U, B] with owned [A, B]. A section of the wrong shape fails
// before settings is touched.
base::Result<ClaudeAllowMerge> npmMergeClaudeAllow(agentfiles::SpelledJSON& settings, std::string_view section,
                                                   const std::vector<std::string>& defaults,
                                                   const std::vector<std::string>& owned,
                                                   const std::vector<std::string>& desired) {
  using Kind = agentfiles::SpelledJSON::Kind;
  agentfiles::SpelledJSON object = agentfiles::SpelledJSON::Object();
  if (const agentfiles::SpelledJSON* found = settings.Find(section)) {
    if (!found->is(Kind::Object)) return base::Failf("invalid Claude {} settings", section);
    object = *found;
  }
  std::vector<std::string> read;
  const agentfiles::SpelledJSON* allow = object.Find("allow");
  if (allow) {
    if (!allow->is(Kind::Array)) return base::Failf("invalid Claude {} allow rules", section);
    for (const agentfiles::SpelledJSON& e : allow->items) {
      if (!e.is(Kind::String)) return base::Failf("invalid Claude {} allow rule", section);
      read.push_back(e.text);
    }
  }
  ClaudeAllowMerge out;
  // This comes after the checks above, so a malformed section is reported even when there is
  // nothing to add or take away.
  if (owned.empty() && desired.empty()) return out;
  // Nothing of ours can be in a list that is not there, and a withdrawal
  // must not write the defaults in its place.
  if (!allow && desired.empty()) return out;

  // The user's list, even an empty one, is the base; only where there is
  // none do the agent's own defaults stand in, so they stay in force.
  const std::vector<std::string>& base = allow ? read : defaults;
  std::vector<std::string> result;
  for (const std::string& e : base) {
    const bool wanted = rp::contains(desired, e);
    const bool ours = rp::contains(owned, e);
    if (ours && !wanted) continue;
    result.push_back(e);
    // Repeated entries keep their places in the list, but ownership names each of ours once.
    if (ours && wanted && !rp::contains(out.owned, e)) out.owned.push_back(e);
  }
  // A desired entry the user wrote already keeps its place and stays theirs.
  for (const std::string& w : desired) {
    if (rp::contains(result, w)) continue;
    result.push_back(w);
    out.owned.push_back(w);
  }
  out.changed = result != read;
  // owned is already complete here, so the caller can record it whether or not the list changed.
  if (!out.changed) return out;
  if (result.empty()) {
    // An emptied list is removed rather than left as []; the section object stays, even with
    // nothing else in it.
    object.Erase("allow");
  } else {
    agentfiles::SpelledJSON list = agentfiles::SpelledJSON::Array();
    for (std::string& e : result) list.items.push_back(agentfiles::SpelledJSON::String(std::move(e)));
    object.Set("allow", std::move(list));
  }
  settings.Set(section, std::move(object));
  return out;
}

namespace review_permissions {
namespace {

constexpr std::string_view kClaudeKey = "claudeReviewPermission";

base::Result<npmClaudePermission> savedClaudePermission(const npmSetupState& state) {
  base::JSON raw;
  VELMOR_TRY(state.get(kClaudeKey, raw));
  return DecodeClaudePermission(raw);
}

// before followed by each entry of added it does not hold yet.
std::vector<std::string> unionOf(std::vector<std::string> before, const std::vector<std::string>& added) {
  for (const std::string& e : added) {
    if (!contains(before, e)) before.push_back(e);
  }
  return before;
}

// Rewrites the whole state file from state, so the caller must hold its lock and have read state
// under it, or keys written by another run in between would be lost.
base::Status writeClaudeRecord(const std::string& home, npmSetupState& state, const npmClaudePermission& record) {
  state.setRaw(kClaudeKey, base::Write(EncodeClaudePermission(record)));
  return writeNPMSetupState(home, state);
}

// The allow rules, then the auto-mode rule, one per line: what the
// question's "View exact changes" shows.
base::Result<std::string> claudeDetails(const std::string& executable) {
  VELMOR_ASSIGN(std::vector<std::string> paths, npmExecutablePaths(executable));
  auto rules = npmClaudeRules(paths);
  // The failure text stands in for the details, so the question can still be shown; choosing allow
  // then meets the same error in applyClaude.
  if (!rules) return rules.error().message();
  std::vector<std::string> lines = rules->allow;
  lines.insert(lines.end(), rules->autoMode.begin(), rules->autoMode.end());
  return base::Join(lines, "\n");
}

// Works in a fixed order: lock, read again, compare, merge in memory, record, write the settings,
// record once more. An error up to and including the merges leaves both the settings and the state
// unwritten.
base::Status applyClaude(const std::string& settingsFile, const std::string& decision,
                         const npmClaudePermission& saved, const ReviewPermissionInputs& in) {
  // Code that needs both locks must take them in this order, or two runs could each hold the one
  // the other is waiting for.
  VELMOR_ASSIGN(npmLock fileLock, npmSetupLock(settingsFile));
  VELMOR_ASSIGN(npmLock stateLock, npmSetupLock(in.managerHome + "/state.json"));

  VELMOR_ASSIGN(npmSetupState state, readNPMSetupState(in.managerHome));
  VELMOR_ASSIGN(npmClaudePermission current, savedClaudePermission(state));
  // saved was read before the question was put, without this lock. If another run has changed the
  // record since, going on would overwrite its choice with one based on old facts.
  if (current != saved) {
    return base::Fail("Claude reviewer permission changed during setup; retry to use the latest choice");
  }
  VELMOR_ASSIGN(npmSettingsFile settings, npmReadSettings(settingsFile));

  // Stays empty for a decision other than allow, so a decline goes through the same merge and
  // takes out each rule recorded as ours.
  ClaudeRules desired;
  if (decision == "allow") {
    VELMOR_ASSIGN(std::vector<std::string> paths, npmExecutablePaths(in.executable));
    VELMOR_ASSIGN(desired, npmClaudeRules(paths));
  }
  std::vector<std::string> owned, ownedAuto;
  // Ownership recorded for another settings file says nothing about this one.
  if (current.file == settingsFile) {
    owned = current.ownedRules;
    ownedAuto = current.ownedAutoRules;
  }
  VELMOR_ASSIGN(ClaudeAllowMerge rules, npmMergeClaudeAllow(settings.object, "permissions", {}, owned, desired.allow));
  // "$defaults" opens the list only where the user has none. It is not recorded as owned, so a
  // later decline removes our rule and leaves ["$defaults"] behind.
  VELMOR_ASSIGN(ClaudeAllowMerge autoRules,
                npmMergeClaudeAllow(settings.object, "autoMode", {"$defaults"}, ownedAuto, desired.autoMode));

  if (rules.changed || autoRules.changed) {
    // The state names every entry we may put into the file before the file
    // has it, so a failure in between leaves a superset a later run cleans.
    VELMOR_TRY(writeClaudeRecord(in.managerHome, state,
                                 {.decision = decision,
                                  .file = settingsFile,
                                  .ownedRules = unionOf(owned, rules.owned),
                                  .ownedAutoRules = unionOf(ownedAuto, autoRules.owned)}));
    if (!settings.file.exists) {
      VELMOR_TRY(base::MkdirAll(std::filesystem::path(settingsFile).parent_path().string(), 0700));
    }
    VELMOR_TRY(base::WriteUserFile(settings.file, agentfiles::WriteSpelledSorted(settings.object), 0600,
                                   base::UserFileMode::kSet));
  }
  // Narrows the record to what the file now holds: when B replaces A, the earlier record names
  // both and this one only B. It also runs when no rule changed, since the decision itself still
  // has to be saved.
  VELMOR_TRY(writeClaudeRecord(in.managerHome, state,
                               {.decision = decision,
                                .file = settingsFile,
                                .ownedRules = std::move(rules.owned),
                                .ownedAutoRules = std::move(autoRules.owned)}));
  // Released in the reverse order of taking.
  VELMOR_TRY(stateLock.release());
  return fileLock.release();
}

}  // namespace
}  // namespace review_permissions

// Takes the caller's decision first, then the saved one, then asks if the run is interactive. No
// lock is taken here, so none is held while the user thinks; applyClaude looks for a change
// afterwards.
base::Status claudePermission(const base::Context& ctx, const std::string& settingsFile,
                              const ReviewPermissionInputs& in, const PermissionTerminal& term) {
  (void)ctx;
  VELMOR_ASSIGN(npmSetupState state, readNPMSetupState(in.managerHome));
  VELMOR_ASSIGN(npmClaudePermission saved, rp::savedClaudePermission(state));
  std::string decision = in.claudeDecision.empty() ? saved.decision : in.claudeDecision;
  if (decision.empty() && in.interactive) {
    VELMOR_ASSIGN(std::string details, rp::claudeDetails(in.executable));
    VELMOR_TRY(term.note(
        "Claude can read results, submit assessments and finding decisions, and acknowledge advisories you’ve "
        "seen. This applies only to active Velmor reviews.\n"));
    VELMOR_ASSIGN(decision, term.ask("Allow Claude Code to handle Velmor reviews?", "Allow review commands", details));
  }
  if (decision.empty()) return {};
  // A decline is asked for once: only the flag brings the question back.
  if (decision == "decline" && in.claudeDecision.empty() && saved.decision == "decline") return {};
  // A saved allow is applied again too, which keeps the rules current: once the executable has a
  // new path, rules for the old one are owned but not desired, so the merge swaps them.
  return rp::applyClaude(settingsFile, decision, saved, in);
}

template <class V, base::RecordOf<npmCodexPolicy> R>
void JSONFields(V& v, R& o) {
  v("config_path", o.configPath);
  v("extra_policy", o.extraPolicy);
  v("changes", o.changes);
  v("install_command", o.installCommand);
}

template <class V, base::RecordOf<npmCodexPolicyReport> R>
void JSONFields(V& v, R& o) {
  v("policies", o.policies);
  v("activation", o.activation);
}

// Returns the argument after the first --proposal, so a command ending in --proposal abc gives
// abc. A flag that is missing or comes last gives an empty string, which the caller treats as
// nothing to decide.
std::string npmCodexProposal(const std::vector<std::string>& installCommand) {
  auto flag = std::find(installCommand.begin(), installCommand.end(), "--proposal");
  if (flag == installCommand.end() || flag + 1 == installCommand.end()) return "";
  return *(flag + 1);
}

// Runs codex-policy for one hooks file: without a decision it inspects, with one it applies that
// decision to the given proposal. The child's Codex home is the directory of hooksFile, so
// /h/.codex/hooks.json gives CODEX_HOME=/h/.codex.
base::Result<npmCodexPolicyReport> npmCodexPolicyCall(const base::Context& ctx, const std::string& hooksFile,
                                                      std::string_view decision, std::string_view proposal,
                                                      const ReviewPermissionInputs& in) {
  base::Command cmd{.argv = {in.executable, "--api-url", in.apiURL, "watch", "codex-policy", "--manager-home",
                             in.managerHome}};
  if (!decision.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"--decision", std::string(decision), "--proposal", std::string(proposal)});
  }
  // Replaced, not appended: with two entries the child would read the
  // first, the user's own Codex home.
  cmd.env = base::EnvSet(in.env.Entries(), "CODEX_HOME",
                         std::filesystem::path(hooksFile).parent_path().string());
  cmd.stdout_limit = rp::kMaxReportBytes;
  cmd.overflow = base::OutputOverflow::kFail;
  cmd.stderr_limit = rp::kMaxChildErrorBytes;
  cmd.timeout = rp::kPolicyCallLimit;
  cmd.allow_exit_codes = true;
  auto run = base::Run(ctx, cmd);
  // A non-zero exit arrives as a result, a run that failed otherwise as an error. Either way the
  // child's standard error is preferred, and the exit status or the runner's message fills in when
  // it is blank.
  if (!run || run->exit_code != 0) {
    std::string why;
    if (run) {
      why = base::TrimSpace(run->stderr_data);
      if (why.empty()) why = fmt::format("exit status {}", run->exit_code);
    } else {
      if (const base::RunResult* partial = run.error().As<base::RunResult>()) {
        why = base::TrimSpace(partial->stderr_data);
      }
      // A child that never started, or was stopped, may have said nothing.
      if (why.empty()) why = run.error().message();
    }
    return base::Failf("inspect or apply Codex reviewer policy for {}: {}", hooksFile, why);
  }
  npmCodexPolicyReport report;
  VELMOR_TRY(base::Unmarshal(run->stdout_data, report));
  return report;
}

namespace review_permissions {
namespace {

// What the user allowed, recorded for `watch codex-policy --remove`.
struct ownedPolicy {
  std::string configPath;
  std::string extraPolicy;
  // Both fields count, so a known config path with a different policy text is a new entry.
  bool operator==(const ownedPolicy&) const = default;
};

template <class V, base::RecordOf<ownedPolicy> R>
void JSONFields(V& v, R& o) {
  v("configPath", o.configPath);
  v("extraPolicy", o.extraPolicy);
}

struct inspectedHome {
  std::string hooksFile;
  std::vector<npmCodexPolicy> policies;
};

// Reads the list only after taking the lock, so entries added by another run are kept. Existing
// entries stay in order, and one already there is not repeated.
base::Status recordCodexPolicies(const std::string& home, const std::vector<ownedPolicy>& noted) {
  VELMOR_ASSIGN(npmLock lock, npmSetupLock(home + "/state.json"));
  VELMOR_ASSIGN(npmSetupState state, readNPMSetupState(home));
  std::vector<ownedPolicy> recorded;
  VELMOR_TRY(state.get("codexPolicies", recorded));
  for (const ownedPolicy& p : noted) {
    if (std::find(recorded.begin(), recorded.end(), p) == recorded.end()) recorded.push_back(p);
  }
  base::JSON list = base::JSON::array();
  for (const ownedPolicy& p : recorded) list.push_back(base::EncodeFields(p));
  state.setRaw("codexPolicies", base::Write(list));
  VELMOR_TRY(writeNPMSetupState(home, state));
  return lock.release();
}

}  // namespace
}  // namespace review_permissions

// Works in two passes: the first inspects each hooks file and looks for the caller's proposal, the
// second decides and applies. Because of the split, a flag whose proposal matches nothing is
// refused before a policy is changed.
base::Status npmCodexPermissions(const base::Context& ctx, const std::vector<std::string>& hooksFiles,
                                 const watch::agentHookState& state, const ReviewPermissionInputs& in,
                                 const PermissionTerminal& term) {
  const std::string& flag = in.codexDecision;
  // Without upload consent a run with no flag ends quietly, while an explicit decision is an
  // error, so the caller learns that it had no effect.
  if (!watch::agentHookConsent(in.apiURL, "codex", "", state)) {
    if (!flag.empty()) return base::Fail("upload consent is required before deciding a reviewer policy");
    return {};
  }
  std::vector<rp::inspectedHome> homes;
  bool matched = false;
  for (const std::string& file : hooksFiles) {
    VELMOR_ASSIGN(npmCodexPolicyReport report, npmCodexPolicyCall(ctx, file, "", "", in));
    for (const npmCodexPolicy& p : report.policies) {
      // An empty proposal would equal that of a policy without one, so it is ruled out as a match.
      if (npmCodexProposal(p.installCommand) == in.proposal && !in.proposal.empty()) matched = true;
    }
    homes.push_back({.hooksFile = file, .policies = std::move(report.policies)});
  }
  if (!flag.empty() && !matched) {
    return base::Fail(
        "a matching reviewed proposal is required; display the current proposal and pass its "
        "--reviewer-policy-proposal digest");
  }
  std::vector<rp::ownedPolicy> noted;
  for (const rp::inspectedHome& home : homes) {
    for (const npmCodexPolicy& policy : home.policies) {
      const std::string proposal = npmCodexProposal(policy.installCommand);
      if (proposal.empty()) continue;
      std::string decision;
      if (!flag.empty()) {
        // The flag answers for the one proposal it names; others found in the same run are left as
        // they are.
        if (proposal != in.proposal) continue;
        decision = flag;
      } else if (in.interactive) {
        VELMOR_TRY(term.note(fmt::format(
            "Codex can submit assessments and finding decisions within your saved Velmor upload approval. "
            "Settings: {}\n",
            policy.configPath)));
        std::string details = policy.extraPolicy + "\n" + base::Join(policy.changes, "\n");
        VELMOR_ASSIGN(decision, term.ask("Allow Codex to handle Velmor reviews?", "Allow Velmor reviews", details));
      }
      if (decision.empty()) continue;
      // A decline is sent to the child as well, but only an allow is noted for state.json.
      VELMOR_ASSIGN(npmCodexPolicyReport applied, npmCodexPolicyCall(ctx, home.hooksFile, decision, proposal, in));
      (void)applied;
      if (decision == "allow") noted.push_back({.configPath = policy.configPath, .extraPolicy = policy.extraPolicy});
    }
  }
  if (noted.empty()) return {};
  return rp::recordCodexPolicies(in.managerHome, noted);
}

// ctx and in are held by reference, so the callbacks must not be used after either is gone. ask
// answers allow, decline or an empty string, the values that claudePermission and
// npmCodexPermissions take as decisions.
PermissionTerminal promptTerminal(const base::Context& ctx, promptReader& in, int out) {
  return PermissionTerminal{
      .note = [out](std::string_view text) { return base::WriteAll(out, text); },
      .ask = [&ctx, &in, out](std::string_view question, std::string_view allowLabel,
                              std::string_view details) {
        return npmAskPermission(ctx, in, out, question, allowLabel, details);
      },
  };
}

}  // namespace velmor::installer
